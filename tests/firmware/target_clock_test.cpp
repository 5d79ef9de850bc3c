// Targets on the clocks their fuses select: a slow internal oscillator that
// only a software SCK reaches, and an external clock that is not there until
// the programmer's rescue clock is wired to XTAL1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "firmware/firmware_fixture.h"

namespace tolvenar::testing {
namespace {

using avrsim::LineByte;
using devices::CommandOutcome;
using std::chrono::milliseconds;

constexpr std::uint32_t k16kHz = 16'000;
// Read Chip's reply byte 0: SCK = 16 MHz >> code, 0x54 for 16 MHz / 80.
constexpr std::uint8_t k250kHzCode = 6;  // also the Tiny13's factory 1.2 MHz
constexpr std::uint8_t k200kHzCode = 0x54;
constexpr std::uint8_t k125kHzCode = 7;
constexpr std::uint8_t k62500HzCode = 8;
constexpr std::uint8_t k15600HzCode = 10;
constexpr std::uint8_t k3900HzCode = 12;

// From the last byte of the recorded line's first frame to the last byte the
// device sent after it.
milliseconds ReplyTime(const std::vector<LineByte>& line) {
  const FirstReply reply = FirstReplyOn(line);
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::nanoseconds(reply.last - reply.frameEnd));
}

bool StartsWith(const Bytes& flash, const Bytes& image) {
  return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

// The 128 kHz oscillator divided by 8, the slowest clock a chip here selects
// inside itself: only the slowest software SCK reaches it, and every
// operation whose answers fit the tool's windows at that rate works; the one
// that does not is done but not answered.
TEST_F(Firmware, AChipOnIts128kHzOscillatorDividedBy8IsReadWrittenAndVerified) {
  FirmwareRig rig(Target("Tiny2313", k1MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  // CKSEL 0110, the watchdog oscillator, with CKDIV8 as it was.
  ASSERT_EQ(rig.WriteFuses(BitsOf(0x66, 0xDF, 0xFF, 0xFF)), CommandOutcome::Completed);

  rig.harness.RecordLine();
  const devices::ChipReading reading = rig.ReadChip();
  ASSERT_NE(reading.device, nullptr);
  EXPECT_EQ(rig.harness.Target().clockHz, k16kHz);
  EXPECT_EQ(rig.link.Frame()[0], k3900HzCode);
  EXPECT_EQ(rig.link.Frame()[4], 0x66);
  EXPECT_LE(ReplyTime(rig.harness.RecordedLine()), milliseconds(90));

  const Bytes image = Pattern(200);
  rig.WriteFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
  EXPECT_TRUE(StartsWith(rig.harness.Target().chip->flash, image));
  rig.VerifyFlash(image);
  EXPECT_EQ(rig.ui.status, flash::kVerifiedText);
  EXPECT_EQ(rig.ReadFlash(), rig.harness.Target().chip->flash);
  EXPECT_EQ(rig.ui.status, flash::kReadText);

  // Lock bits and the erase fit the tool's 90 ms at 3.9 kHz.
  EXPECT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, 0xFE)), CommandOutcome::Completed);
  EXPECT_EQ(rig.harness.Target().chip->lock, 0xFE);
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  EXPECT_EQ(rig.harness.Target().chip->lock, 0xFF);
  EXPECT_TRUE(rig.ui.boxes.empty());

  // Three fuse bytes written, waited for and read back do not: the fuses are
  // written, and the answer that would come too late is never begun.
  EXPECT_EQ(rig.WriteFuses(BitsOf(0x64, 0xDF, 0xFF, 0xFF)), CommandOutcome::Aborted);
  EXPECT_EQ(rig.harness.Target().chip->lowFuse, 0x64);
  ASSERT_NE(rig.ReadChip().device, nullptr);
  EXPECT_EQ(rig.link.Frame()[0], k200kHzCode);
  ExpectCleanIsp(rig);
}

// Just above each rate's bound (a target clock of more than four times the
// SCK, six times from 12 MHz on) the search settles on that rate: every clock
// from 16 kHz up is reached, at the fastest rate it follows.
TEST_F(Firmware, EveryClockFrom16kHzUpIsReachedAtTheFastestRateItFollows) {
  struct Case {
    std::uint32_t targetHz;
    std::uint8_t code;
  };
  const Case cases[] = {
      {k16kHz, k3900HzCode},  {62'600, k15600HzCode}, {250'100, k62500HzCode},
      {500'100, k125kHzCode}, {800'100, k200kHzCode}, {1'000'100, k250kHzCode},
      {2'000'100, 5},         {4'000'100, 4},         {12'000'000, 4},
      {12'000'100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetHz);
    FirmwareRig rig(Target("Mega168", c.targetHz));
    rig.harness.RecordLine();
    ASSERT_NE(rig.ReadChip().device, nullptr);
    EXPECT_EQ(rig.link.Frame()[0], c.code);
    EXPECT_LE(ReplyTime(rig.harness.RecordedLine()), milliseconds(90));
    ExpectCleanIsp(rig);
  }
}

// The factory 1 MHz clock takes 200 kHz, an SCK that the board counts out by
// software between the hardware SPI's 250 and 125 kHz. A target too slow for
// it (four times 200 kHz or less, an RC oscillator far off) garbles what it
// hears there; the search's check notices and goes on to 125 kHz, and no byte
// of programming mode is ever sent too fast. Whatever rate was found carries a
// write and a verify.
TEST_F(Firmware, AFactoryClockTakes200kHzAndASlowerOneTheNextRateDown) {
  struct Case {
    std::uint32_t targetHz;
    std::uint8_t code;
    std::uint32_t sckHz;
  };
  const Case cases[] = {
      {1'100'000, k250kHzCode, 250'000},  // above four times the hardware's 250 kHz
      {k1MHz, k200kHzCode, 200'000},
      {820'000, k200kHzCode, 200'000},  // 18 % slow
      {800'000, k125kHzCode, 125'000},  // 20 % slow: at 200 kHz a phase is 2 of its cycles
  };
  const Bytes image = Pattern(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetHz);
    FirmwareRig rig(Target("Mega168", c.targetHz));
    ASSERT_NE(rig.ReadChip().device, nullptr);
    EXPECT_EQ(rig.link.Frame()[0], c.code);
    ASSERT_EQ(rig.EraseChip(), CommandOutcome::Completed);
    rig.WriteFlash(image);
    EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
    EXPECT_TRUE(StartsWith(rig.harness.Target().chip->flash, image));
    rig.VerifyFlash(image);
    EXPECT_EQ(rig.ui.status, flash::kVerifiedText);
    EXPECT_EQ(rig.harness.Target().programmingSckHz, c.sckHz);
    ExpectCleanIsp(rig);
  }
}

// A 128-byte page takes 128 loads of 8 ms each at the slowest rate, more than
// the tool's second second acknowledgement waits: the write is refused before
// its first page, never acknowledged late or in part.
TEST_F(Firmware, APageTooLongForASlowTargetIsRefusedBeforeItIsSent) {
  FirmwareRig rig(Target("Mega168", k1MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  ASSERT_EQ(rig.WriteFuses(BitsOf(0x63, 0xDF, 0xF9, 0xFF)), CommandOutcome::Completed);
  ASSERT_NE(rig.ReadChip().device, nullptr);
  const sim::ChipState before = *rig.harness.Target().chip;

  rig.WriteFlash(Pattern(300));

  EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
  EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
  ExpectUnchanged(rig, before);
  ExpectCleanIsp(rig);
}

// A fuse write that selects a crystal, resonator, external clock or external
// RC that the target board does not have stops the chip. Read Chip finds
// nothing, in time; with the rescue clock wired to XTAL1 the chip answers
// again, at the rate the rescue clock (and CKDIV8) allows, and its fuses can
// be written back. The clock then does the chip no harm.
TEST_F(Firmware, AChipWaitingForAnExternalClockIsRescuedByTheRescueClock) {
  struct Case {
    const char* chip;
    std::uint8_t lowFuse;  // selects an external source
    std::uint8_t highFuse;
    std::uint8_t extended;
    std::uint8_t factoryLow;
    std::uint8_t rescuedCode;                // the SCK for its clock on the rescue clock's 1 MHz
    std::uint8_t factoryCode = k200kHzCode;  // and back on its factory clock
  };
  const Case cases[] = {
      {"Mega32", 0xEF, 0x99, 0xFF, 0xE1, k200kHzCode},     // crystal
      {"Mega16", 0xE5, 0x99, 0xFF, 0xE1, k200kHzCode},     // external RC
      {"Mega88", 0x60, 0xDF, 0xF9, 0x62, k15600HzCode},    // external clock, CKDIV8
      {"Tiny2313", 0x6F, 0xDF, 0xFF, 0x64, k15600HzCode},  // crystal, CKDIV8
      // No crystal oscillator: an external clock on CLKI is all they take.
      {"Tiny13", 0x68, 0xFF, 0xFF, 0x6A, k15600HzCode, k250kHzCode},  // CKSEL1:0 00, CKDIV8
      {"Tiny88", 0x6C, 0xDF, 0xFF, 0x6E, k15600HzCode},               // CKSEL 1100, CKDIV8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    FirmwareRig rig(Target(c.chip, k1MHz));
    ASSERT_TRUE(ReadChipNamed(rig, c.chip));
    ASSERT_EQ(rig.WriteFuses(BitsOf(c.lowFuse, c.highFuse, c.extended, 0xFF)),
              CommandOutcome::Completed);

    rig.harness.RecordLine();
    EXPECT_EQ(rig.ReadChip().device, nullptr);
    EXPECT_LE(ReplyTime(rig.harness.RecordedLine()), milliseconds(90));
    EXPECT_EQ(rig.EraseChip(), CommandOutcome::Aborted);

    rig.harness.SetRescueClockWired(true);
    ASSERT_TRUE(ReadChipNamed(rig, c.chip));
    EXPECT_EQ(rig.link.Frame()[4], c.lowFuse);
    EXPECT_EQ(rig.link.Frame()[0], c.rescuedCode);
    ASSERT_EQ(rig.WriteFuses(BitsOf(c.factoryLow, c.highFuse, c.extended, 0xFF)),
              CommandOutcome::Completed);

    // Back on its own clock, with the rescue clock still wired.
    ASSERT_TRUE(ReadChipNamed(rig, c.chip));
    EXPECT_EQ(rig.harness.Target().chip->lowFuse, c.factoryLow);
    EXPECT_EQ(rig.link.Frame()[0], c.factoryCode);
    const Bytes image = Pattern(100);
    rig.WriteFlash(image);
    EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
    EXPECT_TRUE(StartsWith(rig.harness.Target().chip->flash, image));
    ExpectCleanIsp(rig);
  }
}

}  // namespace
}  // namespace tolvenar::testing
