// What the firmware tests share: the fixture, raw access to the line, and
// images and targets to drive the firmware with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware_rig.h"
#include "os/unique_fd.h"
#include "support/catalogue_chips.h"

namespace tolvenar::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t k1MHz = 1'000'000;
inline constexpr std::uint32_t k16MHz = 16'000'000;

// Bytes that tell every address apart from its neighbours and from the same
// offset of other pages.
inline Bytes Pattern(std::size_t size, unsigned seed = 1) {
  Bytes bytes(size);
  for (std::size_t a = 0; a < size; ++a) {
    bytes[a] = static_cast<std::uint8_t>(a * 31 + (a >> 7) * 7 + seed);
  }
  return bytes;
}

inline avrsim::TargetOptions Target(std::optional<std::string_view> chip,
                                    std::uint32_t clockHz = k1MHz,
                                    avrsim::TargetFault fault = avrsim::TargetFault::None) {
  return {chip, clockHz, fault};
}

// The target as a test expects to find it after the firmware refused
// something: every byte of it as it was.
inline void ExpectUnchanged(const FirmwareRig& rig, const sim::ChipState& before) {
  const sim::ChipState now = *rig.harness.Target().chip;
  EXPECT_EQ(now.lowFuse, before.lowFuse);
  EXPECT_EQ(now.highFuse, before.highFuse);
  EXPECT_EQ(now.extendedFuse, before.extendedFuse);
  EXPECT_EQ(now.lock, before.lock);
  EXPECT_TRUE(now.flash == before.flash) << "the flash changed";
}

class Firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = FirmwareMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  // Whatever the firmware did, it left the target alone and never broke a
  // datasheet rule on the way.
  static void ExpectCleanIsp(const FirmwareRig& rig) {
    const avrsim::TargetReport target = rig.harness.Target();
    EXPECT_TRUE(rig.harness.IspPinsReleased());
    EXPECT_FALSE(target.inProgrammingMode);
    EXPECT_EQ(target.tooFastInProgramming, 0u);
    EXPECT_EQ(target.busyViolations, 0u);
  }
};

// The slave side as a plain serial port, for what the tool never sends.
class RawPort {
 public:
  explicit RawPort(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios tio{};
    ::tcgetattr(fd_.Get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_.Get(), TCSANOW, &tio);
  }

  void Send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::write(fd_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to count bytes, as many as arrive within the wait.
  Bytes Receive(std::size_t count, std::chrono::milliseconds wait) {
    Bytes got;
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
