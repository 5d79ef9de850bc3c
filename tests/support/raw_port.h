// The slave side of a pseudo-terminal as a plain serial port, for the tests
// that put on the line what the tool never would and read what comes back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace tolvenar::testing {

class RawPort {
 public:
  explicit RawPort(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!fd_.Valid()) return;
    termios tio{};
    ::tcgetattr(fd_.Get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_.Get(), TCSANOW, &tio);
  }

  bool Valid() const { return fd_.Valid(); }

  void Send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::write(fd_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to count bytes, as many as arrive before the wait runs out.
  std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{fd_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<std::uint8_t, 256> chunk{};
      const ssize_t n = ::read(fd_.Get(), chunk.data(), std::min(chunk.size(), count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
  }

 private:
  os::UniqueFd fd_;
};

}  // namespace tolvenar::testing
