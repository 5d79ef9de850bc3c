// What the tests of the Windows packages need around Wine: Windows programs
// started on a private X server, Wine's server waited for (it writes the
// registry to its files when it ends), what a run leaves in the registry and
// on drive C:, keys and pasted text as a user enters them, and the simulated
// programmer's control port.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "x_session.h"

namespace tolvenar::wine_test {

namespace fs = std::filesystem;

// An environment variable that the test runner must set; throws when it is missing.
std::string Required(const char* name);

// The Wine prefix of WINEPREFIX and the Windows programs run in it.
class WinePrefix {
 public:
  WinePrefix();

  const fs::path& Root() const { return root_; }
  fs::path DriveC() const { return root_ / "drive_c"; }
  // The user's profile folder, C:\users\NAME.
  fs::path Profile() const;

  // A Windows program (by its Unix path) started in folder on display, with
  // the environment of the tests minus what would steer Qt, plus extra.
  xsession::ProcessOptions Program(
      const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder,
      const std::string& display,
      const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

  // Runs a program to its end; its exit code, or nothing when it outlasts the timeout.
  std::optional<int> Run(const fs::path& program, const std::vector<std::string>& arguments,
                         const std::string& display, std::chrono::seconds timeout) const;

  // Waits until every process of the prefix and Wine's server have ended,
  // so that the registry is on disk; false when they outlast the timeout.
  bool WaitForShutdown(std::chrono::seconds timeout) const;

 private:
  fs::path root_;
};

// What a run may change: the registry (system.reg, user.reg, userdef.reg),
// key by key, with the time each was last written, and every file and folder
// of drive C: with its size and modification time.
class Snapshot {
 public:
  static Snapshot Take(const WinePrefix& wine);

  // One line per difference: "registry + [key] value", "file - path", ...
  std::vector<std::string> ChangesTo(const Snapshot& later) const;

 private:
  std::map<std::string, std::set<std::string>> registry_;  // "file [key]" -> value lines
  std::map<std::string, std::string> written_;             // "file [key]" -> time written
  std::map<std::string, std::string> files_;               // path -> "size mtime" or "folder"
};

// Keys pressed through the XTEST extension, found in the display's keyboard map.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display);
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  ~Keyboard();

  // Presses the keys in turn and releases them in reverse: {XK_Control_L, 'v'}.
  void Chord(std::initializer_list<xcb_keysym_t> keysyms);

 private:
  xcb_connection_t* connection_ = nullptr;
  std::map<xcb_keysym_t, xcb_keycode_t> keycodes_;
};

// Text on the X clipboard, as a program that copied it holds it: the owner
// answers every request for it (as UTF-8) until it is dropped. Pasted, it
// enters any text, whatever the keyboard map has keys for.
class ClipboardText {
 public:
  ClipboardText(const std::string& display, std::string utf8);
  ClipboardText(const ClipboardText&) = delete;
  ClipboardText& operator=(const ClipboardText&) = delete;
  ~ClipboardText();

  // Whether a program has asked for the text (or what it offers) yet.
  bool Asked() const { return asked_; }

 private:
  void Serve();

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> asked_{false};
  std::thread server_;
};

// The simulated programmer's control port (tools/simulator/control_server.h).
class SimulatorControl {
 public:
  explicit SimulatorControl(const std::string& port);
  SimulatorControl(const SimulatorControl&) = delete;
  SimulatorControl& operator=(const SimulatorControl&) = delete;
  ~SimulatorControl();

  std::string Ask(std::string_view command);
  // The hex fields after "ok" as bytes.
  std::vector<std::vector<std::uint8_t>> Fields(std::string_view command);

 private:
  int socket_ = -1;
  std::string received_;
};

// The window's pixels as a PNG, to look at.
void SaveScreenshot(xsession::XConnection& x, xcb_window_t window, const fs::path& path);

std::string Utf8(std::u32string_view text);

}  // namespace tolvenar::wine_test
