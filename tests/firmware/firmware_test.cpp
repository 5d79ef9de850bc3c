// The programmer firmware in simavr, met through the tool's own link, chip
// commands and flash runs, with a model of the target chip on its ISP pins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "firmware/firmware_rig.h"
#include "os/unique_fd.h"

namespace tolvenar::testing {
namespace {

using avrsim::TargetFault;
using avrsim::TargetOptions;
using devices::BitByte;
using devices::BitStates;
using devices::BoxIndex;
using devices::CommandOutcome;
using link::CommandCode;
using link::ToByte;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint32_t k1MHz = 1'000'000;
constexpr std::uint32_t k16MHz = 16'000'000;

// Bytes that tell every address apart from its neighbours and from the same
// offset of other pages.
Bytes Pattern(std::size_t size, unsigned seed = 1) {
  Bytes bytes(size);
  for (std::size_t a = 0; a < size; ++a) {
    bytes[a] = static_cast<std::uint8_t>(a * 31 + (a >> 7) * 7 + seed);
  }
  return bytes;
}

TargetOptions Target(std::optional<std::string_view> chip, std::uint32_t clockHz = k1MHz,
                     TargetFault fault = TargetFault::None) {
  return {chip, clockHz, fault};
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

// ---- Read Chip ----

class ReadChipOf : public Firmware, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadChipOf, IdentifiesTheChipWithItsFactoryFusesAndReleasesIt) {
  const std::string_view name = GetParam();
  FirmwareRig rig(Target(name));

  const devices::ChipReading reading = rig.ReadChip();

  ASSERT_NE(reading.device, nullptr) << "frame " << ::testing::PrintToString(rig.link.Frame());
  EXPECT_EQ(reading.device->DisplayName, name);
  const sim::ChipState factory = *sim::FactoryChip(name);
  const link::CommandFrame& frame = rig.link.Frame();
  EXPECT_EQ(frame[4], factory.lowFuse);
  EXPECT_EQ(frame[5], factory.highFuse);
  EXPECT_EQ(frame[6], factory.extendedFuse);
  EXPECT_EQ(frame[7], factory.lock);
  EXPECT_EQ(rig.link.Sizes().pageSize, reading.device->PageSize);
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ReadChipOf,
                         ::testing::Values("Tiny2313", "Mega48", "Mega88", "Mega168", "Mega 8",
                                           "Mega16", "Mega32", "Mega8535", "Mega8515"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

// No chip, or one that cannot be programmed: the firmware still answers all
// eight bytes in time, with a signature the tool finds nowhere.
TEST_F(Firmware, ReadChipOfAnUnreachableTargetAnswersInTimeWithNoSignature) {
  struct Case {
    const char* name;
    TargetOptions target;
  };
  const Case cases[] = {
      {"no chip", Target(std::nullopt)},
      {"never enters programming mode", Target("Mega32", k1MHz, TargetFault::NeverSyncs)},
      {"RESET held high by its own circuit", Target("Mega32", k1MHz, TargetFault::ResetHeld)},
      {"noise on MISO", Target("Mega32", k1MHz, TargetFault::Garbage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareRig rig(c.target, avrsim::Timing::RealTime);
    rig.link.Frame() = {ToByte(CommandCode::ReadChip), 0, 0, 0, 0, 0, 0, 0};
    const link::ExchangeResult result = rig.link.Exchange();
    EXPECT_EQ(result.replyBytes, link::kFrameSize);
    EXPECT_EQ(devices::DeviceCatalogue::FindBySignature(rig.link.Frame()[1], rig.link.Frame()[2],
                                                        rig.link.Frame()[3]),
              nullptr);
    EXPECT_TRUE(rig.harness.IspPinsReleased());

    // A command that needs the target stays silent rather than claim success.
    EXPECT_EQ(rig.EraseChip(), CommandOutcome::Aborted);
    EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
    EXPECT_TRUE(rig.harness.Running());
  }
}

// Reply byte 0 of Read Chip names the SPI clock divider the firmware settled
// on: the fastest whose clock the target can follow.
TEST_F(Firmware, ReadChipPicksTheFastestClockTheTargetFollows) {
  struct Case {
    std::uint32_t targetHz;
    std::uint8_t divider;
  };
  const Case cases[] = {{k1MHz, 128}, {4'000'000, 32}, {8'000'000, 16}, {k16MHz, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetHz);
    FirmwareRig rig(Target("Mega16", c.targetHz));
    ASSERT_NE(rig.ReadChip().device, nullptr);
    EXPECT_EQ(rig.link.Frame()[0], c.divider);
    EXPECT_EQ(rig.harness.Target().programmingSckHz, 16'000'000u / c.divider);
    ExpectCleanIsp(rig);
  }
}

// ---- erase, fuses, lock bits ----

BitStates BitsOf(std::uint8_t low, std::uint8_t high, std::uint8_t extended, std::uint8_t lock) {
  link::CommandFrame frame{};
  frame[link::kLowFuseByte] = low;
  frame[link::kHighFuseByte] = high;
  frame[link::kExtendedFuseByte] = extended;
  frame[link::kLockByte] = lock;
  return devices::BitsFromFrame(frame);
}

TEST_F(Firmware, WrittenFusesAndLockBitsReadBack) {
  struct Case {
    const char* chip;  // one that polls for ready, one that is waited for
    std::uint8_t low, high, extended, lock;
  };
  const Case cases[] = {{"Mega88", 0xE2, 0xD7, 0xFB, 0xFC}, {"Mega16", 0x3F, 0xC9, 0xFF, 0xF0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    FirmwareRig rig(Target(c.chip));
    ASSERT_NE(rig.ReadChip().device, nullptr);

    EXPECT_EQ(rig.WriteFuses(BitsOf(c.low, c.high, c.extended, 0xFF)), CommandOutcome::Completed);
    EXPECT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, c.lock)), CommandOutcome::Completed);
    ExpectCleanIsp(rig);

    ASSERT_NE(rig.ReadChip().device, nullptr);
    const link::CommandFrame& frame = rig.link.Frame();
    EXPECT_EQ(frame[4], c.low);
    EXPECT_EQ(frame[5], c.high);
    EXPECT_EQ(frame[6], c.extended);
    EXPECT_EQ(frame[7], c.lock);
    EXPECT_TRUE(rig.ui.boxes.empty());
  }
}

TEST_F(Firmware, EraseClearsFlashAndLockBits) {
  FirmwareRig rig(Target("Mega48"));
  sim::ChipState chip = *sim::FactoryChip("Mega48");
  chip.flash = Pattern(chip.flash.size());
  chip.lock = 0xFC;
  rig.harness.SetTargetChip(chip);
  ASSERT_NE(rig.ReadChip().device, nullptr);

  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);

  const sim::ChipState erased = *rig.harness.Target().chip;
  EXPECT_EQ(erased.flash, Bytes(chip.flash.size(), 0xFF));
  EXPECT_EQ(erased.lock, 0xFF);
  EXPECT_EQ(erased.lowFuse, chip.lowFuse);
  ExpectCleanIsp(rig);
}

// ---- flash runs ----

struct RoundTrip {
  const char* chip;
  std::uint32_t targetHz;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.chip << " at " << c.targetHz / 1'000'000 << " MHz";
}

class WholeFlash : public Firmware, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(WholeFlash, WriteVerifyAndReadBackEveryByte) {
  const RoundTrip& c = GetParam();
  FirmwareRig rig(Target(c.chip, c.targetHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  ASSERT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  const Bytes image = Pattern(rig.link.Sizes().flashSize);

  rig.WriteFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
  EXPECT_EQ(rig.harness.Target().chip->flash, image);

  rig.VerifyFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kVerifiedText);

  EXPECT_EQ(rig.ReadFlash(), image);
  EXPECT_EQ(rig.ui.status, flash::kReadText);
  EXPECT_TRUE(rig.ui.boxes.empty());
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Chips, WholeFlash,
                         ::testing::Values(RoundTrip{"Tiny2313", k1MHz},
                                           RoundTrip{"Mega32", k16MHz}),
                         [](const auto& info) { return std::string(info.param.chip); });

TEST_F(Firmware, VerifyCountsTheBytesThatDiffer) {
  FirmwareRig rig(Target("Tiny2313", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  sim::ChipState chip = *rig.harness.Target().chip;
  const Bytes image = Pattern(1001);  // odd: the last word is half compared
  std::copy(image.begin(), image.end(), chip.flash.begin());
  chip.flash[0] ^= 0x01;
  chip.flash[1000] ^= 0x80;
  rig.harness.SetTargetChip(chip);

  rig.VerifyFlash(image);

  EXPECT_EQ(rig.ui.status, flash::VerifyFailedText(2));
}

// A page length other than the chip's own still puts every byte where the
// run's count says, across the chip's page boundaries.
TEST_F(Firmware, PagesOfAnotherSizeLandAtTheirAddresses) {
  struct Case {
    const char* chip;
    std::uint8_t pageSize;
  };
  const Case cases[] = {{"Mega32", 64}, {"Mega48", 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    FirmwareRig rig(Target(c.chip, k16MHz));
    ASSERT_NE(rig.ReadChip().device, nullptr);
    devices::DeviceInfo device = *rig.ReadChip().device;
    device.PageSize = c.pageSize;
    rig.Identify(device);
    const Bytes image = Pattern(1000, 5);

    rig.WriteFlash(image);

    EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
    const Bytes flash = rig.harness.Target().chip->flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 1000, flash.end(), [](auto b) { return b == 0xFF; }));
    ExpectCleanIsp(rig);
  }
}

TEST_F(Firmware, AWriteToAnUnreachableTargetGetsNoSecondAcknowledgement) {
  FirmwareRig rig(Target(std::nullopt));
  rig.Identify(*devices::DeviceCatalogue::FindByName("Mega32"));

  rig.WriteFlash(Pattern(300));

  EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
  EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
}

// ---- the line itself ----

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

constexpr std::array<std::uint8_t, 8> kReadChipFrame{1, 0, 0, 0, 0, 0, 0, 0};
// Longer than the firmware's 50 ms resynchronisation silence.
constexpr auto kPastResync = 120ms;
constexpr auto kPatience = 1000ms;

void ExpectMega32Reply(const Bytes& reply) {
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[1], 0x1E);
  EXPECT_EQ(reply[2], 0x95);
  EXPECT_EQ(reply[3], 0x02);
}

TEST_F(Firmware, AnUnknownCodeGetsAnEightByteReplyAndChangesNothing) {
  FirmwareRig rig(Target("Mega32"));
  RawPort port(rig.harness.Path());
  const std::array<std::uint8_t, 8> unknown{0x42, 1, 2, 3, 4, 5, 6, 7};

  port.Send(unknown);
  const Bytes reply = port.Receive(8, kPatience);

  EXPECT_EQ(reply, (Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7}));
  port.Send(kReadChipFrame);
  ExpectMega32Reply(port.Receive(8, kPatience));
}

TEST_F(Firmware, AFrameCutShortIsDroppedAfterSilence) {
  FirmwareRig rig(Target("Mega32"));
  RawPort port(rig.harness.Path());

  port.Send(std::array<std::uint8_t, 3>{4, 0, 0});  // the start of an erase
  std::this_thread::sleep_for(kPastResync);
  port.Send(kReadChipFrame);

  ExpectMega32Reply(port.Receive(9, kPatience));
  EXPECT_EQ(rig.harness.Target().chip->flash, sim::FactoryChip("Mega32")->flash);
}

TEST_F(Firmware, APageCutShortIsDroppedAfterSilenceWithoutProgramming) {
  FirmwareRig rig(Target("Tiny2313", k16MHz));
  RawPort port(rig.harness.Path());

  port.Send(std::array<std::uint8_t, 8>{5, 32, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(port.Receive(1, kPatience).size(), 1u);  // the frame is taken
  port.Send(Bytes(20, 0x00));                        // 12 bytes short
  EXPECT_TRUE(port.Receive(1, kPastResync).empty());
  std::this_thread::sleep_for(kPastResync);
  port.Send(kReadChipFrame);

  const Bytes reply = port.Receive(8, kPatience);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[2], 0x91);
  EXPECT_EQ(rig.harness.Target().chip->flash, sim::FactoryChip("Tiny2313")->flash);
  ExpectCleanIsp(rig);
}

// A busy PC may be slow to send the page after the first acknowledgement;
// the page must not be taken for frames meanwhile.
TEST_F(Firmware, APageThatStartsLateIsStillAPage) {
  FirmwareRig rig(Target("Tiny2313", k16MHz));
  RawPort port(rig.harness.Path());
  const Bytes page = Pattern(32);

  port.Send(std::array<std::uint8_t, 8>{5, 32, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(port.Receive(1, kPatience).size(), 1u);
  std::this_thread::sleep_for(300ms);
  port.Send(page);
  EXPECT_EQ(port.Receive(1, kPatience).size(), 1u);
  port.Send(std::array<std::uint8_t, 8>{});  // FinishTransfer
  EXPECT_EQ(port.Receive(8, kPatience).size(), 8u);

  const Bytes flash = rig.harness.Target().chip->flash;
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 32), page);
  ExpectCleanIsp(rig);
}

// A run the tool abandons (it sends no FinishTransfer after a failure) must
// neither hold the target in reset nor shift the addresses of the next run.
TEST_F(Firmware, AnAbandonedRunReleasesTheTargetAndTheNextStartsAtZero) {
  FirmwareRig rig(Target("Mega16", k16MHz));
  sim::ChipState chip = *sim::FactoryChip("Mega16");
  chip.flash = Pattern(chip.flash.size());
  rig.harness.SetTargetChip(chip);
  RawPort port(rig.harness.Path());
  const std::array<std::uint8_t, 8> readWord{7, 0, 0, 0, 0, 0, 0, 0};

  port.Send(readWord);
  EXPECT_EQ(port.Receive(2, kPatience), (Bytes{chip.flash[0], chip.flash[1]}));
  port.Send(readWord);
  EXPECT_EQ(port.Receive(2, kPatience), (Bytes{chip.flash[2], chip.flash[3]}));
  EXPECT_FALSE(rig.harness.IspPinsReleased());

  std::this_thread::sleep_for(2500ms);  // past the firmware's 2 s for an idle run
  EXPECT_TRUE(rig.harness.IspPinsReleased());
  port.Send(readWord);
  EXPECT_EQ(port.Receive(2, kPatience), (Bytes{chip.flash[0], chip.flash[1]}));
}

}  // namespace
}  // namespace tolvenar::testing
