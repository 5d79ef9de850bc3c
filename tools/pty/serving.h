// The command-line side that the simulated devices' programs share: signals
// that end the program, a symbolic link to the port, and the wait until told
// to stop.
#pragma once

#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace tolvenar::pty {

// SIGINT, SIGTERM and SIGHUP, blocked for the whole process and readable from
// a descriptor. Made before any thread, so that every thread inherits the
// mask and the signals reach only the descriptor. Throws std::system_error.
class StopSignals {
 public:
  StopSignals();
  int Fd() const { return fd_.Get(); }

 private:
  os::UniqueFd fd_;
};

// A symbolic link to the port that goes away with the program, unless
// somebody has pointed it elsewhere in the meantime.
class PortLink {
 public:
  // Replaces a stale link from an earlier run; anything else at that path is
  // not ours to delete. Throws std::system_error.
  PortLink(std::string link, std::string target);
  ~PortLink();
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

 private:
  std::string link_;
  std::string target_;
};

// Returns on a stop signal, or when standard input ends if it is a pipe (a
// parent that wants an end through EOF). every: call onTick that often meanwhile.
void ServeUntilTold(const StopSignals& signals,
                    std::optional<std::chrono::milliseconds> every = std::nullopt,
                    const std::function<void()>& onTick = {});

// A whole decimal number, nothing before or after it.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace tolvenar::pty
