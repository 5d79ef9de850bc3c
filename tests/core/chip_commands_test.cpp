/*
 * Tests the chip commands. Write-fuse, write-lock and erase frames are built from tick-box states.
 * ReadChip sends a Read Chip frame and turns the reply into a catalogue entry and box states.
 * RunChipCommand and RunCheckedChipCommand report how one exchange ended. MemoryLink from the
 * fixture bundles a ProgrammerLink, an in-memory programmer and a recording UI. Faults set on that
 * programmer (silent, answerOnly) make the link see no reply or only a few bytes of one. Refusing
 * wraps the programmer's own port opener so that frames of a single command code go unanswered.
 */
#include "devices/chip_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "support/link_fixture.h"

namespace tolvenar::devices {
namespace {

using link::CommandFrame;
using testing::MemoryLink;

// Baseline box states for the cases: every box ticked, or every box unticked.
BitStates All(bool state) {
  BitStates bits;
  bits.fill(state);
  return bits;
}

// Takes the set by value, so the baseline passed in stays as it was for the other cases.
BitStates With(BitStates bits, BitByte byte, int bit, bool state) {
  bits[BoxIndex(byte, bit)] = state;
  return bits;
}

// One composition case: the box states and the four bytes they must produce.
struct CompositionCase {
  const char* name;
  BitStates bits;
  std::array<std::uint8_t, 4> expected;  // low, high, extended, lock
};

// A reply as a Read Chip leaves it: code 1, three signature bytes, then low, high and extended
// fuse and the lock byte, with only the lock varying.
CommandFrame FrameWithLock(std::uint8_t lock) {
  return {1, 0x1E, 0x91, 0x0A, 0x64, 0xDF, 0xFF, lock};
}

// Bits without a box go out as 1. For example, "extended bit 2 alone" gives 0xF8 | 0x04 = 0xFC,
// and "none ticked" still leaves extended bits 3 to 7 and lock bits 6 and 7 set.
TEST(Composition, BytesStartFromOnesAndFollowEveryBoxHiddenOrNot) {
  const CompositionCase cases[] = {
      {"all ticked", All(true), {0xFF, 0xFF, 0xFF, 0xFF}},
      {"none ticked", All(false), {0x00, 0x00, 0xF8, 0xC0}},
      {"only lock bit 0 unticked",
       With(All(true), BitByte::Lock, 0, false),
       {0xFF, 0xFF, 0xFF, 0xFE}},
      {"low bit 3 alone", With(All(false), BitByte::Low, 3, true), {0x08, 0x00, 0xF8, 0xC0}},
      {"high bit 7 alone", With(All(false), BitByte::High, 7, true), {0x00, 0x80, 0xF8, 0xC0}},
      {"extended bit 2 alone",
       With(All(false), BitByte::Extended, 2, true),
       {0x00, 0x00, 0xFC, 0xC0}},
      // What a read gave the hidden boxes goes back unchanged. With no read
      // to hold them, the fuse bits without a box go out as 1; lock bits 6
      // and 7 always do.
      {"lock read as 0xFC", BitsFromFrame(FrameWithLock(0xFC)), {0x64, 0xDF, 0xFF, 0xFC}},
      {"lock read as 0x3C", BitsFromFrame(FrameWithLock(0x3C)), {0x64, 0xDF, 0xFF, 0xFC}},
  };
  // Every case runs all three Prepare calls on the same filler frame. Because each byte of the
  // filler is distinct, the checks show that only the code and that command's own bytes change.
  for (const CompositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filler: code 9, then bytes that no composition produces, so untouched positions stay
    // recognisable.
    const CommandFrame before{9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

    CommandFrame fuses = before;
    PrepareWriteFuses(fuses, c.bits);
    // A fuse write sets code 2 and bytes 4 to 6, and keeps the signature and lock bytes as they
    // were.
    EXPECT_EQ(fuses, (CommandFrame{2, 0x11, 0x22, 0x33, c.expected[0], c.expected[1], c.expected[2],
                                   0x77}));

    CommandFrame lock = before;
    PrepareWriteLockBits(lock, c.bits);
    // A lock write sets code 3 and byte 7 only; an erase sets only code 4.
    EXPECT_EQ(lock, (CommandFrame{3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, c.expected[3]}));

    CommandFrame erase = before;
    PrepareEraseChip(erase);
    EXPECT_EQ(erase, (CommandFrame{4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  }
}

// A fuse bit without a box (the Mega328PB's CFD, extended bit 3, programmed
// as the chip leaves the factory) goes back as the chip holds it, whatever
// the boxes say.
TEST(Composition, AFuseBitWithoutABoxGoesBackAsTheChipHoldsIt) {
  // Extended 0xF7 has bit 3 at 0, the programmed CFD bit that has no box.
  const CommandFrame read{1, 0x1E, 0x95, 0x16, 0x62, 0xD9, 0xF7, 0xFF};
  // The fuse bytes as read, passed as the values for bits without a box.
  const FuseBytes held{0x62, 0xD9, 0xF7};
  const BitStates asRead = BitsFromFrame(read);
  // Traced for the extended byte: with no box ticked, the boxed bits 0 to 2 become 0 and the held
  // 0xF7 supplies bits 3 to 7, giving 0xF0; with BODLEVEL0 cleared, 0xF7 becomes 0xF6.
  const struct {
    const char* name;
    BitStates bits;
    std::uint8_t extended;
  } cases[] = {
      {"untouched", asRead, 0xF7},
      {"every box ticked", All(true), 0xF7},
      {"BODLEVEL0 programmed", With(asRead, BitByte::Extended, 0, false), 0xF6},
      {"no box ticked", All(false), 0xF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFrame frame = read;
    // PrepareWriteFuses and ComposeFuses must agree on the same inputs.
    PrepareWriteFuses(frame, c.bits, held);
    EXPECT_EQ(frame[link::kExtendedFuseByte], c.extended);
    EXPECT_EQ(ComposeFuses(c.bits, held).extended, c.extended);
  }
  // Low and high bytes have a box for every bit: the boxes alone decide them.
  CommandFrame frame = read;
  // With held bytes all zero, low and high still come out 0xFF from the boxes alone. Extended
  // becomes 0x07: boxed bits 0 to 2 ticked, bits 3 to 7 taken from the held zero.
  PrepareWriteFuses(frame, All(true), {0x00, 0x00, 0x00});
  EXPECT_EQ(frame, (CommandFrame{2, 0x1E, 0x95, 0x16, 0xFF, 0xFF, 0x07, 0xFF}));
}

// The request frame is pre-filled with 0xAA, so the check on the last frame proves that ReadChip
// overwrites all eight bytes with {1, 0, …}.
TEST(ReadChip, ShowsEveryBitOfTheReplyAndIdentifiesTheChip) {
  MemoryLink line("Tiny2313");
  auto chip = *sim::FactoryChip("Tiny2313");
  chip.lowFuse = 0xE4;
  chip.highFuse = 0xDF;
  chip.extendedFuse = 0xFF;
  chip.lock = 0xFE;
  line.simulator.SetChip(chip);
  line.link.Frame().fill(0xAA);

  const ChipReading reading = ReadChip(line.link);

  ASSERT_NE(reading.device, nullptr);
  EXPECT_EQ(reading.device->DisplayName, "Tiny2313");
  // A successful read also sets the link's sizes from the catalogue entry.
  EXPECT_EQ(line.link.Sizes(), (link::ChipSizes{32, 2048, 128}));
  EXPECT_EQ(line.simulator.Frames().back(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
  BitStates expected = All(true);
  // Low 0xE4 has bits 0, 1, 3 and 4 clear; high 0xDF has bit 5 clear; lock 0xFE has bit 0 clear.
  // Every other box is ticked.
  for (int bit : {0, 1, 3, 4}) expected[BoxIndex(BitByte::Low, bit)] = false;
  expected[BoxIndex(BitByte::High, 5)] = false;
  expected[BoxIndex(BitByte::Lock, 0)] = false;
  EXPECT_EQ(reading.bits, expected);
  EXPECT_TRUE(line.ui.boxes.empty());
}

// A first read must succeed, so the check below shows that the failed read clears the device and
// sizes left by it.
TEST(ReadChip, NoAnswerLeavesTheRequestAndForgetsThePreviousChip) {
  MemoryLink line("Mega32");
  ASSERT_NE(ReadChip(line.link).device, nullptr);
  line.simulator.SetFaults({.silent = true});

  const ChipReading reading = ReadChip(line.link);

  EXPECT_EQ(reading.device, nullptr);
  EXPECT_EQ(reading.bits, All(false));
  EXPECT_EQ(line.link.Sizes(), link::ChipSizes{});
  // With no reply, the frame still holds the request exactly as sent.
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ReadChip, APartialReplyMustStillMatchInFull) {
  MemoryLink line("Mega32");
  // Only the code and two signature bytes arrive; the remaining bytes keep the request's zeros, so
  // the signature lookup finds nothing.
  line.simulator.SetFaults({.answerOnly = 3});
  const ChipReading reading = ReadChip(line.link);
  EXPECT_EQ(reading.device, nullptr);
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0x1E, 0x95, 0, 0, 0, 0, 0}));
}

TEST(RunChipCommand, ReportsTheOutcomeOfTheExchange) {
  MemoryLink line("Mega8515");
  PrepareEraseChip(line.link.Frame());
  EXPECT_EQ(RunChipCommand(line.link, line.ui), CommandOutcome::Completed);
  EXPECT_TRUE(line.ui.boxes.empty());

  // One reply byte is an answer; its content is not examined.
  line.simulator.SetFaults({.answerOnly = 1});
  EXPECT_EQ(RunChipCommand(line.link, line.ui), CommandOutcome::Completed);
  EXPECT_TRUE(line.ui.boxes.empty());

  line.simulator.SetFaults({.silent = true});
  EXPECT_EQ(RunChipCommand(line.link, line.ui), CommandOutcome::Aborted);
  EXPECT_EQ(line.ui.boxes, std::vector{testing::Information("Programmer does not answer.")});
}

TEST(RunChipCommand, APortFailureIsShownOnceByTheLinkAndAborts) {
  testing::RecordingUi ui;
  // Opening this path fails. The link shows the message itself, and RunChipCommand must not add a
  // second box.
  const auto opener = link::MakeSystemPortOpener("/nonexistent/tolvenar-port");
  link::ProgrammerLink link(*opener, ui);
  PrepareWriteLockBits(link.Frame(), All(true));
  EXPECT_EQ(RunChipCommand(link, ui), CommandOutcome::Aborted);
  EXPECT_EQ(ui.boxes, std::vector{testing::Information("Can`t open COM1 port.")});
}

// A programmer that takes every frame but lets through no answer to those
// with one code, as the firmware stays silent on a fuse write it refuses.
class Refusing final : public link::PortOpener {
 public:
  // code is the command code whose whole frames get no answer.
  Refusing(sim::MemoryProgrammer& programmer, std::uint8_t code)
      : programmer_(programmer), opener_(programmer.Opener()), code_(code) {}
  link::OpenedPort Open() override {
    // Wraps the real port opened by the programmer's opener; the second member of OpenedPort is
    // left default.
    return {std::make_unique<Port>(opener_->Open().port, programmer_, code_), {}};
  }

 private:
  struct Port final : link::SerialPort {
    Port(std::unique_ptr<link::SerialPort> port, sim::MemoryProgrammer& programmer,
         std::uint8_t code)
        : port(std::move(port)), programmer(programmer), code(code) {}
    bool ReadSettings() override { return port->ReadSettings(); }
    bool ApplySettings() override { return port->ApplySettings(); }
    void Prepare() override { port->Prepare(); }
    void Purge() override { port->Purge(); }
    // The programmer is silenced only while a matching frame is written and cleared right after.
    // This relies on the simulator settling its reply during the write. Clearing with {} resets
    // every fault, including any set by the test.
    std::size_t Write(std::span<const std::uint8_t> bytes) override {
      // Only a full frame whose first byte is the code counts; partial writes pass through
      // answered.
      const bool refused = bytes.size() == link::kFrameSize && bytes[0] == code;
      if (refused) programmer.SetFaults({.silent = true});
      const std::size_t sent = port->Write(bytes);
      if (refused) programmer.SetFaults({});
      return sent;
    }
    std::size_t Read(std::span<std::uint8_t> target) override { return port->Read(target); }
    bool WaitForByte() override { return port->WaitForByte(); }
    std::unique_ptr<link::SerialPort> port;
    sim::MemoryProgrammer& programmer;
    std::uint8_t code;
  };
  sim::MemoryProgrammer& programmer_;
  std::unique_ptr<link::PortOpener> opener_;
  std::uint8_t code_;
};

// Silence after a write means a refusal when the programmer still answers a
// Read Chip, and a programmer gone when it does not; an answered write needs
// no Read Chip.
TEST(RunCheckedChipCommand, TellsARefusedWriteFromASilentProgrammer) {
  using Ending = CheckedCommand::Ending;
  constexpr auto kWriteFuses = link::ToByte(link::CommandCode::WriteFuses);
  constexpr auto kReadChip = link::ToByte(link::CommandCode::ReadChip);
  struct Case {
    const char* name;
    bool refuses;
    bool silent;
    Ending ending;
    std::vector<std::uint8_t> codes;  // of the frames that reached the programmer
  };
  // Refused and gone both send a follow-up Read Chip; they differ in whether that Read Chip is
  // answered. An answered write sends no Read Chip at all.
  const Case cases[] = {
      {"answered", false, false, Ending::Completed, {kWriteFuses}},
      {"refused", true, false, Ending::Refused, {kWriteFuses, kReadChip}},
      {"gone", false, true, Ending::Silent, {kWriteFuses, kReadChip}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh programmer per case, so Frames() holds only this case's frames.
    sim::MemoryProgrammer programmer(sim::FactoryChip("Mega328P"));
    Refusing opener(programmer, c.refuses ? kWriteFuses : 0xEE);
    testing::RecordingUi ui;
    link::ProgrammerLink link(opener, ui);
    // In "gone" the whole programmer is silent, so the follow-up Read Chip gets no answer either.
    programmer.SetFaults({.silent = c.silent});
    PrepareWriteFuseBytes(link.Frame(), {0xE2, 0xD9, 0xFF});

    const CheckedCommand checked = RunCheckedChipCommand(link);

    EXPECT_EQ(checked.ending, c.ending);
    std::vector<std::uint8_t> codes;
    // Frames() records frames even when the programmer does not answer them, as the "gone" case's
    // two codes show.
    for (const CommandFrame& frame : programmer.Frames()) codes.push_back(frame[0]);
    EXPECT_EQ(codes, c.codes);
    if (c.ending == Ending::Refused) {
      // After a refusal, the answering Read Chip has identified the chip again.
      EXPECT_EQ(checked.after.device, DeviceCatalogue::FindByName("Mega328P"));
    }
  }
}

}  // namespace
}  // namespace tolvenar::devices
