// What the firmware tests share: the fixture, and the images, targets and bit
// boxes to drive the firmware with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware_rig.h"
#include "link/wire_format.h"
#include "os/unique_fd.h"
#include "simulator/datasheet.h"
#include "support/catalogue_chips.h"
#include "support/flash_pattern.h"

namespace tolvenar::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t k1MHz = 1'000'000;
inline constexpr std::uint32_t k16MHz = 16'000'000;

inline avrsim::TargetOptions Target(std::optional<std::string_view> chip,
                                    std::uint32_t clockHz = k1MHz,
                                    avrsim::TargetFault fault = avrsim::TargetFault::None) {
  return {chip, clockHz, fault};
}

// The window's bit boxes as these fuse and lock bytes set them.
inline devices::BitStates BitsOf(std::uint8_t low, std::uint8_t high, std::uint8_t extended,
                                 std::uint8_t lock) {
  link::CommandFrame frame{};
  frame[link::kLowFuseByte] = low;
  frame[link::kHighFuseByte] = high;
  frame[link::kExtendedFuseByte] = extended;
  frame[link::kLockByte] = lock;
  return devices::BitsFromFrame(frame);
}

// Read Chip on a chip of the simulated devices' datasheet data: true when the
// firmware found it. The tool's catalogue then gives the sizes of the flash
// runs; a chip it lacks fails the test and gets the datasheet's sizes, so
// that the rest of the test still shows what the firmware does with it.
inline bool ReadChipNamed(FirmwareRig& rig, std::string_view name) {
  const sim::Datasheet* sheet = sim::FindDatasheet(name);
  if (sheet == nullptr) {
    ADD_FAILURE() << name << " is not in the simulated devices' datasheet data";
    return false;
  }
  const devices::ChipReading reading = rig.ReadChip();
  const link::CommandFrame& frame = rig.link.Frame();
  if (std::array{frame[1], frame[2], frame[3]} != sheet->signature) {
    ADD_FAILURE() << "Read Chip answered " << ::testing::PrintToString(frame);
    return false;
  }
  if (reading.device == nullptr) {
    ADD_FAILURE() << name << " is not in the tool's catalogue";
    rig.link.Sizes() = {sheet->pageBytes, sheet->flashBytes};
  } else {
    EXPECT_EQ(reading.device->DisplayName, name);
  }
  return true;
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

// The first frame on a recorded line and the device's bytes after it, in
// simulated time.
struct FirstReply {
  avrsim::Nanos frameEnd = 0;          // the frame's last byte
  std::optional<avrsim::Nanos> first;  // the device's first byte after it
  avrsim::Nanos last = 0;              // and its last
};

inline FirstReply FirstReplyOn(std::vector<avrsim::LineByte> line) {
  std::stable_sort(
      line.begin(), line.end(),
      [](const avrsim::LineByte& a, const avrsim::LineByte& b) { return a.at < b.at; });
  std::size_t frameBytes = 0;
  FirstReply reply;
  for (const avrsim::LineByte& b : line) {
    if (!b.fromDevice && frameBytes < link::kFrameSize && ++frameBytes == link::kFrameSize) {
      reply.frameEnd = b.at;
    } else if (b.fromDevice && frameBytes == link::kFrameSize) {
      if (!reply.first) reply.first = b.at;
      reply.last = b.at;
    }
  }
  return reply;
}

// A port on the harness's line that is not the tool's, for the tests that put
// on the line what the tool never would and read what comes back. It goes
// through the harness's calls, on the tool's clock, as the tool's own port does.
class LinePort {
 public:
  explicit LinePort(avrsim::FirmwareHarness& harness, std::uint32_t baud = link::kBaudRate)
      : calls_(harness.Calls()),
        fd_(calls_->open(harness.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0),
            calls_) {
    termios settings{};
    EXPECT_EQ(calls_->tcgetattr(fd_.Get(), &settings), 0);
    ::cfmakeraw(&settings);
    EXPECT_EQ(calls_->tcsetattr(fd_.Get(), TCSANOW, &settings), 0);
    SetBaud(baud);
  }

  // As a program sets any rate: through termios2.
  void SetBaud(std::uint32_t baud) { EXPECT_TRUE(avrsim::SetTtyBaud(fd_.Get(), baud)); }

  void Send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(calls_->write(fd_.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // Up to count bytes, as many as arrive before the wait runs out.
  Bytes Receive(std::size_t count, std::chrono::milliseconds wait) {
    Bytes got;
    const auto deadline = calls_->now() + wait;
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - calls_->now());
      if (left.count() <= 0) break;
      const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
      pollfd p{fd_.Get(), POLLIN, 0};
      if (calls_->ppoll(&p, 1, &timeout, nullptr) <= 0) break;
      std::array<std::uint8_t, 256> chunk{};
      const ssize_t n =
          calls_->read(fd_.Get(), chunk.data(), std::min(chunk.size(), count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
  }

 private:
  std::shared_ptr<const os::PosixCalls> calls_;
  os::UniqueFd fd_;
};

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
    EXPECT_EQ(target.missingByteInstructions, 0u);
    EXPECT_EQ(target.unknownInstructions, 0u);
    EXPECT_EQ(target.pagesBeyondFlash, 0u);
  }
};

}  // namespace tolvenar::testing
