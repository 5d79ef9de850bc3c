// The programmer firmware in simavr, met through the tool's own link, chip
// commands and flash runs, with a model of the target chip on its ISP pins:
// what it does for the tool. What it refuses is in line_faults_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/firmware_fixture.h"
#include "simulator/datasheet.h"

namespace tolvenar::testing {
namespace {

using avrsim::TargetFault;
using avrsim::TargetOptions;
using devices::BitByte;
using devices::CommandOutcome;
using link::CommandCode;
using link::ToByte;

// ---- every chip of the catalogue and the datasheet data ----

class EachChip : public Firmware, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(EachChip, ReadChipIdentifiesItWithItsFactoryBytesAndReleasesIt) {
  const std::string_view name = GetParam();
  FirmwareRig rig(Target(name));

  ASSERT_TRUE(ReadChipNamed(rig, name));

  const sim::ChipState factory = *sim::FactoryChip(name);
  const link::CommandFrame& frame = rig.link.Frame();
  EXPECT_EQ(frame[4], factory.lowFuse);
  EXPECT_EQ(frame[5], factory.highFuse);
  EXPECT_EQ(frame[6], factory.extendedFuse);
  EXPECT_EQ(frame[7], factory.lock);
  EXPECT_EQ(rig.link.Sizes().pageSize, sim::FindDatasheet(name)->pageBytes);
  ExpectCleanIsp(rig);
}

// A bit of the byte whose change the programmer does not feel: no clock
// selection, not SPIEN, nothing that takes RESET away; 0 where the byte has
// none (or the chip no such byte).
std::uint8_t HarmlessBit(const devices::DeviceInfo& chip, devices::BitByte byte) {
  for (int bit = 0; bit < 8; ++bit) {
    const std::string_view name = chip.BitName(byte, bit);
    const bool clock = name.starts_with("CKSEL") || name.starts_with("CKDIV") ||
                       name.starts_with("OSCSEL") || name == "PLLCK" || name == "CKOPT";
    if (name.empty() || clock || name == "SPIEN" || name == "RSTDISBL" || name == "DWEN") continue;
    return static_cast<std::uint8_t>(1U << bit);
  }
  return 0;
}

// Every write the window offers, on every chip, read back: a chip missing
// from the firmware's table, or one whose bits or page it has wrong, fails
// here. The frames carry the bits a chip does not have as 0, as the window
// sends an unticked box, and the chip reads them back as 1; a bit it has
// without a box (the Mega328PB's CFD, extended bit 3) goes out as the chip
// held it, and SPIEN as it is.
TEST_P(EachChip, WritesFusesLockBitsAndFlashAndErasesThem) {
  const std::string_view name = GetParam();
  FirmwareRig rig(Target(name, k16MHz));
  ASSERT_TRUE(ReadChipNamed(rig, name));
  const sim::Datasheet& sheet = *sim::FindDatasheet(name);
  const auto& factory = sheet.factoryFuses;
  const devices::DeviceInfo& chip = *devices::DeviceCatalogue::FindByName(name);
  const auto low = static_cast<std::uint8_t>(factory[0] ^ HarmlessBit(chip, BitByte::Low));
  const auto high = static_cast<std::uint8_t>(factory[1] ^ HarmlessBit(chip, BitByte::High));
  // The window's three boxes unticked, bits above them as the chip holds them.
  const auto extended = static_cast<std::uint8_t>(factory[2] & 0xF8);
  constexpr std::uint8_t kLock = 0xC0;  // bits 6 and 7 always go out as 1
  const auto asRead = [&](sim::FuseByte byte, std::uint8_t written) {
    return static_cast<std::uint8_t>(written | ~sheet.Bits(byte));
  };

  EXPECT_EQ(rig.WriteFuses(BitsOf(low, high, extended, 0xFF)), CommandOutcome::Completed);
  // The reply echoes the frame: the extended byte as the tool composed it.
  const std::uint8_t sentExtended = rig.link.Frame()[link::kExtendedFuseByte];
  EXPECT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, kLock)), CommandOutcome::Completed);
  ASSERT_TRUE(ReadChipNamed(rig, name));
  const link::CommandFrame& frame = rig.link.Frame();
  EXPECT_EQ(frame[4], asRead(sim::FuseByte::Low, low));
  EXPECT_EQ(frame[5], asRead(sim::FuseByte::High, high));
  EXPECT_EQ(frame[6], sheet.Bits(sim::FuseByte::Extended) != 0
                          ? asRead(sim::FuseByte::Extended, sentExtended)
                          : 0xFF);
  EXPECT_EQ(frame[7], asRead(sim::FuseByte::Lock, kLock));

  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  const Bytes image = Pattern(2u * sheet.pageBytes + 5);  // across a page boundary
  rig.WriteFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
  const Bytes flash = rig.harness.Target().chip->flash;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  rig.VerifyFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kVerifiedText);

  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  EXPECT_EQ(rig.harness.Target().chip->flash, Bytes(sheet.flashBytes, 0xFF));
  EXPECT_EQ(rig.harness.Target().chip->lock, 0xFF);
  EXPECT_TRUE(rig.ui.boxes.empty());
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EachChip, ::testing::ValuesIn(CatalogueChipNames()),
                         ChipTestName);

// One chip of each kind the firmware treats apart: its page size, whether its
// flash needs word addresses above 16 bits (past 128 KB) or bytes above 64 KB,
// whether it polls, how many fuse bytes it has. The first of each in the
// table's order.
std::vector<std::string_view> OneChipOfEachKind() {
  std::vector<std::string_view> names;
  std::vector<std::array<std::uint32_t, 5>> kinds;
  for (const devices::DeviceInfo& chip : devices::DeviceCatalogue::Entries()) {
    const std::uint32_t fuseBytes = (chip.HasByte(devices::BitByte::Low) ? 1 : 0) +
                                    (chip.HasByte(devices::BitByte::High) ? 1 : 0) +
                                    (chip.HasByte(devices::BitByte::Extended) ? 1 : 0);
    const std::array<std::uint32_t, 5> kind{chip.PageSize, chip.FlashSize > 0x10000,
                                            chip.FlashSize > 0x20000, chip.PollsReady, fuseBytes};
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) continue;
    kinds.push_back(kind);
    names.push_back(chip.DisplayName);
  }
  return names;
}

class EachKind : public EachChip {};

// The whole flash written and read back at a fast target clock: every page
// address, the highest word address bits and the extended address byte of
// the 256 KB chips included, each byte checked in the target.
TEST_P(EachKind, WholeFlashWrittenAndReadBack) {
  const std::string_view name = GetParam();
  FirmwareRig rig(Target(name, k16MHz));
  ASSERT_TRUE(ReadChipNamed(rig, name));
  ASSERT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  const Bytes image = Pattern(rig.link.Sizes().flashSize);

  rig.WriteFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
  EXPECT_EQ(rig.harness.Target().chip->flash, image);

  EXPECT_EQ(rig.ReadFlash(), image);
  EXPECT_EQ(rig.ui.status, flash::kReadText);
  EXPECT_TRUE(rig.ui.boxes.empty());
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Table, EachKind, ::testing::ValuesIn(OneChipOfEachKind()), ChipTestName);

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
    FirmwareRig rig(c.target);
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

// Reply byte 0 of Read Chip names the SPI clock the firmware settled on (16 MHz
// shifted right by it, or 0x54: 16 MHz / 80): the fastest whose clock the
// target can follow.
TEST_F(Firmware, ReadChipPicksTheFastestClockTheTargetFollows) {
  struct Case {
    std::uint32_t targetHz;
    std::uint8_t code;
    std::uint32_t sckHz;
  };
  const Case cases[] = {{k1MHz, 0x54, 200'000},
                        {4'000'000, 5, 500'000},
                        {8'000'000, 4, 1'000'000},
                        {k16MHz, 3, 2'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetHz);
    FirmwareRig rig(Target("Mega16", c.targetHz));
    ASSERT_NE(rig.ReadChip().device, nullptr);
    EXPECT_EQ(rig.link.Frame()[0], c.code);
    EXPECT_EQ(rig.harness.Target().programmingSckHz, c.sckHz);
    ExpectCleanIsp(rig);
  }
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

// A page length that divides the chip's page puts every byte where the run's
// count says, a chip page gathering several (a 256-byte page takes two of the
// tool's 128, the last one, which the image ends in, when the run ends); one
// longer than the chip's page would have to program a chip page before the
// rest of its own page had arrived intact, and is refused.
TEST_F(Firmware, PagesThatDivideTheChipsPageLandAtTheirAddresses) {
  struct Case {
    const char* chip;
    std::uint16_t pageSize;
    bool written;
  };
  const Case cases[] = {{"Mega32", 64, true},
                        {"Mega168", 32, true},
                        {"Mega1284P", 256, true},
                        {"Mega1284P", 64, true},
                        {"Mega48", 128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " in pages of " + std::to_string(c.pageSize));
    FirmwareRig rig(Target(c.chip, k16MHz));
    ASSERT_NE(rig.ReadChip().device, nullptr);
    devices::DeviceInfo device = *rig.ReadChip().device;
    device.PageSize = c.pageSize;
    rig.Identify(device);
    const sim::ChipState before = *rig.harness.Target().chip;
    const Bytes image = Pattern(1000, 5);

    rig.WriteFlash(image);

    if (!c.written) {
      EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
      ExpectUnchanged(rig, before);
      continue;
    }
    EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
    const Bytes flash = rig.harness.Target().chip->flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 1000, flash.end(), [](auto b) { return b == 0xFF; }));
    // Each chip page is programmed once, when all of it is in.
    const std::uint32_t chipPage = sim::FindDatasheet(c.chip)->pageBytes;
    EXPECT_EQ(rig.harness.Target().pageWrites, (1000 + chipPage - 1) / chipPage);
    ExpectCleanIsp(rig);
  }
}

TEST_F(Firmware, AWriteToAnUnreachableTargetIsNotAcknowledged) {
  FirmwareRig rig(Target(std::nullopt));
  rig.Identify(*devices::DeviceCatalogue::FindByName("Mega32"));

  rig.WriteFlash(Pattern(300));

  EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
  EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
}

// The window's commands in the orders a user may click them, the declined and
// abandoned ones among them (they fill frame bytes and send nothing): the
// firmware takes every frame the tool sends.
TEST_F(Firmware, TakesEveryFrameOfTheToolInAnyOrderOfCommands) {
  FirmwareRig rig(Target("Tiny2313", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  const Bytes image = Pattern(100);

  devices::PrepareWriteFuses(rig.link.Frame(), BitsOf(0x00, 0x00, 0x00, 0x00));  // declined
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  devices::PrepareWriteLockBits(rig.link.Frame(), BitsOf(0, 0, 0, 0x00));  // declined
  rig.WriteFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
  flash::WriteFlash(rig.Context(), "missing.bin");  // a file that cannot be opened
  EXPECT_EQ(rig.ReadFlash().size(), 2048u);
  EXPECT_EQ(rig.ui.status, flash::kReadText);
  flash::VerifyFlash(rig.Context(), "missing.bin");
  EXPECT_EQ(rig.WriteFuses(BitsOf(0x64, 0xDF, 0xFF, 0xFF)), CommandOutcome::Completed);
  rig.VerifyFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kVerifiedText);
  EXPECT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, 0xFE)), CommandOutcome::Completed);
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  EXPECT_EQ(rig.ui.boxes,
            (std::vector<Box>{Error(flash::kCantOpenFileText), Error(flash::kCantOpenFileText)}));
  ExpectCleanIsp(rig);
}

// On a busy PC the tool may be slow to send a page after the first
// acknowledgement and slow between exchanges, within the device's timing
// contract: the run still writes, verifies and reads every byte.
TEST_F(Firmware, ABusyPcWithinTheTimingContractIsNeverRefused) {
  FirmwareRig rig(Target("Tiny2313", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  const Bytes image = Pattern(70);
  rig.pc.pageLate = std::chrono::milliseconds(DEVICE_PAGE_START_MS * 3 / 5);
  rig.pc.exchangeLate = std::chrono::milliseconds(DEVICE_RUN_IDLE_MS * 3 / 5);

  rig.WriteFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
  rig.pc.pageLate = {};
  rig.VerifyFlash(Bytes(image.begin(), image.begin() + 6));
  EXPECT_EQ(rig.ui.status, flash::kVerifiedText);
  const Bytes flash = rig.harness.Target().chip->flash;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(rig.ui.boxes.empty());
}

}  // namespace
}  // namespace tolvenar::testing
