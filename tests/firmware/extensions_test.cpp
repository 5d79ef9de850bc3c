// The project's own firmware beyond the commands every programmer device
// answers: IDENTIFY tells the tool what it offers, and the EEPROM runs read and
// write the chip's EEPROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/firmware_fixture.h"
#include "protocol/wire_codes.h"

namespace tolvenar::testing {
namespace {

using devices::CommandOutcome;

// A run of the given code's exchanges closed by FinishTransfer, as the tool's
// flash runs are; false when an exchange or the closing one came short.
bool FinishRun(FirmwareRig& rig) {
  rig.link.Frame()[link::kCodeByte] = CODE_FINISH_TRANSFER;
  rig.link.Frame()[link::kPageLengthByte] = 0;
  return rig.link.Exchange().replyBytes == link::kFrameSize;
}

bool WriteEeprom(FirmwareRig& rig, const Bytes& bytes) {
  link::CommandFrame& frame = rig.link.Frame();
  bool done = true;
  for (std::size_t at = 0; done && at < bytes.size(); at += WIRE_EEPROM_CHUNK) {
    frame[link::kCodeByte] = CODE_WRITE_EEPROM;
    frame[link::kPageLengthByte] = WIRE_EEPROM_CHUNK;
    std::fill(rig.link.Block().begin(), rig.link.Block().end(), 0xFF);
    const std::size_t count = std::min<std::size_t>(WIRE_EEPROM_CHUNK, bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, rig.link.Block().begin());
    const link::ExchangeResult result = rig.link.Exchange();
    done = result.firstAck && result.secondAck;
  }
  return FinishRun(rig) && done;
}

Bytes ReadEeprom(FirmwareRig& rig, std::size_t size) {
  Bytes bytes;
  rig.link.Frame()[link::kCodeByte] = CODE_READ_EEPROM;
  while (bytes.size() < size) {
    if (rig.link.Exchange().replyBytes != link::kBlockSize) break;
    const std::size_t count = std::min(link::kBlockSize, size - bytes.size());
    bytes.insert(bytes.end(), rig.link.Block().begin(),
                 rig.link.Block().begin() + static_cast<std::ptrdiff_t>(count));
  }
  return FinishRun(rig) ? bytes : Bytes{};
}

TEST_F(Firmware, IdentifyNamesWhatTheFirmwareOffersAndKeepsTheSession) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  link::CommandFrame& frame = rig.link.Frame();
  const auto token = std::array{frame[2], frame[3]};
  frame[link::kCodeByte] = CODE_IDENTIFY;

  ASSERT_EQ(rig.link.Exchange().replyBytes, link::kFrameSize);

  EXPECT_EQ(frame[link::kCodeByte], 0);
  EXPECT_EQ(frame[IDENTIFY_AT_MARK], IDENTIFY_MARK);
  EXPECT_EQ(frame[IDENTIFY_AT_MARK2], IDENTIFY_MARK2);
  EXPECT_EQ(frame[IDENTIFY_AT_VERSION], IDENTIFY_VERSION);
  EXPECT_EQ(frame[IDENTIFY_AT_FEATURES] & FEATURE_EEPROM, FEATURE_EEPROM);
  // A 16 MHz board makes every rate exactly.
  EXPECT_EQ(frame[IDENTIFY_AT_RATES], (1 << RATE_COUNT) - 1);
  EXPECT_EQ((std::array{frame[2], frame[3]}), token);
  // The reply went over the frame as every 8-byte reply: the next command
  // carries the token back, and the firmware still takes writes.
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  ExpectCleanIsp(rig);
}

struct EepromCase {
  const char* chip;
  std::size_t bytes;  // written: the whole EEPROM, or enough of a slow one
};

void PrintTo(const EepromCase& c, std::ostream* os) { *os << c.chip; }

class Eeprom : public Firmware, public ::testing::WithParamInterface<EepromCase> {};

// On a chip with EEPROM pages, one without (a byte at a time, timed waits),
// one whose EEPROM is smaller than a block: the bytes land and read back, a
// byte already equal is not written again, and the flash and fuses stay as
// they were.
TEST_P(Eeprom, WrittenAndReadBackLeavingEqualBytesAlone) {
  const EepromCase& c = GetParam();
  FirmwareRig rig(Target(c.chip, k16MHz));
  sim::ChipState before = *rig.harness.Target().chip;
  before.flash = Pattern(before.flash.size(), 7);
  rig.harness.SetTargetChip(before);
  ASSERT_NE(rig.ReadChip().device, nullptr);
  Bytes image = Pattern(c.bytes, 3);

  ASSERT_TRUE(WriteEeprom(rig, image));
  sim::ChipState after = *rig.harness.Target().chip;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.eeprom.begin()));
  EXPECT_EQ(rig.harness.Target().eepromByteWrites,
            static_cast<std::uint64_t>(std::count_if(image.begin(), image.end(),
                                                     [](std::uint8_t b) { return b != 0xFF; })));
  EXPECT_EQ(ReadEeprom(rig, image.size()), image);

  image[0] ^= 0x10;
  image[image.size() - 1] ^= 0x01;
  const std::uint64_t writes = rig.harness.Target().eepromByteWrites;
  ASSERT_TRUE(WriteEeprom(rig, image));
  EXPECT_EQ(rig.harness.Target().eepromByteWrites, writes + 2);
  EXPECT_EQ(ReadEeprom(rig, image.size()), image);

  after = *rig.harness.Target().chip;
  EXPECT_EQ(after.flash, before.flash);
  EXPECT_EQ((std::array{after.lowFuse, after.highFuse, after.extendedFuse, after.lock}),
            (std::array{before.lowFuse, before.highFuse, before.extendedFuse, before.lock}));
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Chips, Eeprom,
                         ::testing::Values(EepromCase{"Mega328P", 1024}, EepromCase{"Mega16", 100},
                                           EepromCase{"Tiny13", 64}),
                         [](const auto& info) { return std::string(info.param.chip); });

// A locked chip (LB1 programmed) takes no EEPROM write, and the write is not
// acknowledged as done.
TEST_F(Firmware, ALockedChipTakesNoEepromWrite) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  ASSERT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, 0xFE)), CommandOutcome::Completed);
  ASSERT_NE(rig.ReadChip().device, nullptr);

  EXPECT_FALSE(WriteEeprom(rig, Pattern(64)));
  EXPECT_EQ(rig.harness.Target().chip->eeprom, Bytes(1024, 0xFF));
}

}  // namespace
}  // namespace tolvenar::testing
