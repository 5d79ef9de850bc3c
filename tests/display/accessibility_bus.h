// The accessibility bus (AT-SPI) as a screen reader reads it: a session bus of
// the test's own, on which the accessibility bus is switched on, and the tree
// of accessible objects that an application shows there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "x_session.h"

namespace tolvenar::xsession {

// One accessible object and those below it.
struct Accessible {
  std::string role;  // "push button", "check box", "text", "progress bar", ...
  std::string name;
  std::string description;
  std::vector<Accessible> children;

  // This object and every one below it, depth first.
  std::vector<const Accessible*> All() const;
};

// A dbus-daemon serving a session bus that can start the system's
// accessibility bus launcher (at-spi2-core) on demand, as a desktop's does.
// It keeps its own home and runtime folder in folder, and ends with the object.
class PrivateSessionBus {
 public:
  // listen: a D-Bus listen address, "unix:dir=..." or "unix:path=...".
  PrivateSessionBus(const std::filesystem::path& folder, const std::string& listen);
  const std::string& Address() const { return address_; }

  // Switches accessibility on, as a screen reader does, and returns the
  // accessibility bus's address. Throws std::runtime_error on failure.
  std::string EnableAccessibility();

 private:
  std::optional<Process> daemon_;
  std::string address_;
};

// The accessible tree of the application that process pid shows on the
// accessibility bus, or nothing while it has not appeared there.
std::optional<Accessible> ReadApplication(const std::string& accessibilityBus, pid_t pid);

}  // namespace tolvenar::xsession
