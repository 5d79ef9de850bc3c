// What the programmer firmware refuses. Bytes that the tool did not send as a
// command frame (noise, a wrong baud rate, a frame cut short, a page that
// starts late or pauses, anything but the tool's FinishTransfer during an
// answer) never act on the target and never bring an answer that the tool
// could take for a done write; a run never goes on at an old address; a run
// that the tool gave up on in the middle of an answer ends there, and the
// user's next attempt works at once; and no write is reported that did not
// happen. The tests of bytes that are not frames, of pages and of frames the
// tool would not send fail on the firmware before these rules
// (TOLVENAR_FIRMWARE_ELF runs them against another build). The retried runs
// fail with a tool that does not close a failed run, or a run whose closing
// FinishTransfer never left the PC, before the next; the answers given up on,
// but for the noise among them, fail on a firmware that takes the tool's
// FinishTransfer during an answer for noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "firmware/firmware_fixture.h"
#include "protocol/device_timing.h"

namespace tolvenar::testing {
namespace {

using avrsim::LineByte;
using avrsim::ReceivedByte;
using avrsim::TargetFault;
using devices::CommandOutcome;
using std::chrono::milliseconds;

constexpr milliseconds kPatience{1000};
// Longer than any silence that ends something on the line.
constexpr milliseconds kPastGap{4 * DEVICE_GAP_MS};

// The frames that erase the chip, write its fuses and lock it, as the tool
// sends them right after a Read Chip of this chip.
std::vector<link::CommandFrame> FramesThatAct(const sim::ChipState& chip) {
  const auto [s0, s1, s2] = chip.signature;
  return {{4, s0, s1, s2, 0xE1, 0x99, 0xFF, 0xFF},
          {2, s0, s1, s2, 0xE4, 0xC9, 0xFF, 0xFF},
          {3, s0, s1, s2, 0xE1, 0x99, 0xFF, 0xFC},
          {1, 0, 0, 0, 0, 0, 0, 0}};
}

// An image made of those frames: page data that a firmware took for frames
// would erase the chip, write its fuses and lock it.
Bytes FramesAsImage(const sim::ChipState& chip, std::size_t size) {
  Bytes image;
  while (image.size() < size) {
    for (const auto& frame : FramesThatAct(chip))
      image.insert(image.end(), frame.begin(), frame.end());
  }
  image.resize(size);
  return image;
}

// A target with a program in its flash, identified by the tool's Read Chip:
// anything that acted on it would show.
struct Loaded {
  explicit Loaded(const char* chip, std::uint32_t clockHz = k16MHz,
                  TargetFault fault = TargetFault::None)
      : rig(Target(chip, clockHz, fault)) {
    sim::ChipState state = *rig.harness.Target().chip;
    state.flash = Pattern(state.flash.size(), 3);
    rig.harness.SetTargetChip(state);
    before = state;
    found = rig.ReadChip().device != nullptr;
  }

  FirmwareRig rig;
  sim::ChipState before;
  bool found = false;
};

// The firmware has dropped whatever came and still serves the tool: a new
// Read Chip finds the chip, and a write goes through after it.
void ExpectServesTheToolAgain(FirmwareRig& rig) {
  rig.harness.Sleep(kPastGap);
  EXPECT_NE(rig.ReadChip().device, nullptr);
  EXPECT_TRUE(rig.harness.Running());
}

// ---- bytes that are not frames ----

struct NoiseCase {
  const char* what;
  std::uint32_t toolBaud;  // 0: the line's own
  std::size_t bytes;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.what; }

class RandomBytes : public Firmware, public ::testing::WithParamInterface<NoiseCase> {};

// Random bytes in random bursts, some closer together than a frame's bytes
// may be and some farther apart, at the line's rate and at wrong ones.
TEST_P(RandomBytes, NeverActOnTheTarget) {
  const NoiseCase& c = GetParam();
  Loaded target("Mega32");
  ASSERT_TRUE(target.found);
  FirmwareRig& rig = target.rig;
  rig.harness.SetToolBaud(c.toolBaud);
  LinePort port(rig.harness);
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> burst(1, 200);
  std::uniform_int_distribution<int> pause(0, 3 * DEVICE_GAP_MS);

  for (std::size_t sent = 0; sent < c.bytes;) {
    Bytes bytes(std::min(burst(random), c.bytes - sent));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    port.Send(bytes);
    sent += bytes.size();
    rig.harness.Sleep(milliseconds(pause(random)));
  }
  port.Receive(1 << 16, milliseconds(300));  // whatever the reads among them brought
  rig.harness.SetToolBaud(0);

  ExpectUnchanged(rig, target.before);
  ExpectServesTheToolAgain(rig);
}

INSTANTIATE_TEST_SUITE_P(Line, RandomBytes,
                         ::testing::Values(NoiseCase{"AtTheLinesRate", 0, 20000},
                                           NoiseCase{"AtTwiceTheRate", 230400, 6000},
                                           NoiseCase{"AtFourThirdsOfTheRate", 153600, 6000},
                                           NoiseCase{"AtTwoThirdsOfTheRate", 76800, 6000}),
                         [](const auto& info) { return std::string(info.param.what); });

// The tool's own frames at a wrong rate are noise too.
TEST_F(Firmware, TheToolsFramesAtAWrongRateNeverAct) {
  for (const std::uint32_t baud : {57600u, 230400u, 9600u}) {
    SCOPED_TRACE(baud);
    Loaded target("Mega16");
    ASSERT_TRUE(target.found);
    FirmwareRig& rig = target.rig;
    rig.harness.SetToolBaud(baud);

    EXPECT_EQ(rig.EraseChip(), CommandOutcome::Aborted);
    EXPECT_EQ(rig.WriteFuses(BitsOf(0xE4, 0xC9, 0xFF, 0xFF)), CommandOutcome::Aborted);
    rig.WriteFlash(Pattern(200));
    EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);

    rig.harness.SetToolBaud(0);
    ExpectUnchanged(rig, target.before);
    ExpectServesTheToolAgain(rig);
  }
}

// A frame that stops and goes on after a pause is two pieces of something,
// not a frame: the tool writes each frame in one go.
TEST_F(Firmware, AFrameCutShortNeverActs) {
  struct Case {
    std::size_t cut;
    milliseconds pause;
  };
  const Case cases[] = {{3, milliseconds(2 * DEVICE_GAP_MS)},
                        {5, milliseconds(3 * DEVICE_GAP_MS)},
                        {7, milliseconds(150)},
                        {1, milliseconds(1200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cut << " bytes, then " << c.pause.count() << " ms");
    Loaded target("Mega32");
    ASSERT_TRUE(target.found);
    LinePort port(target.rig.harness);
    const link::CommandFrame erase = FramesThatAct(target.before)[0];

    port.Send(std::span(erase).first(c.cut));
    target.rig.harness.Sleep(c.pause);
    port.Send(std::span(erase).subspan(c.cut));
    EXPECT_TRUE(port.Receive(1, kPastGap * 3).empty());

    ExpectUnchanged(target.rig, target.before);
    // The same frame whole, after a Read Chip, erases: it is one that acts.
    ASSERT_NE(target.rig.ReadChip().device, nullptr);
    port.Send(erase);
    EXPECT_EQ(port.Receive(8, kPatience).size(), 8u);
    EXPECT_EQ(target.rig.harness.Target().chip->flash, Bytes(32768, 0xFF));
  }
}

// A byte with a framing error may have been anything: the frame it is in is
// dropped, whichever byte it is.
TEST_F(Firmware, ABytesFramingErrorDropsItsFrame) {
  for (const std::size_t bad : {0u, 3u, 7u}) {
    SCOPED_TRACE(bad);
    Loaded target("Mega 8");
    ASSERT_TRUE(target.found);
    FirmwareRig& rig = target.rig;
    const link::CommandFrame frame = FramesThatAct(target.before)[0];
    std::vector<ReceivedByte> erase;
    for (const std::uint8_t b : frame) erase.push_back({b, false});
    erase[bad].framingError = true;

    rig.harness.InjectFromTool(erase);
    rig.harness.Sleep(kPastGap * 3);

    ExpectUnchanged(rig, target.before);
    ExpectServesTheToolAgain(rig);
    // Without the error the same bytes erase: they are a frame that acts.
    erase[bad].framingError = false;
    rig.harness.InjectFromTool(erase);
    rig.harness.Sleep(kPastGap * 5);
    EXPECT_EQ(rig.harness.Target().chip->flash, Bytes(8192, 0xFF));
  }
}

// ---- pages that are not the tool's page ----

struct PageCase {
  const char* what;
  milliseconds late;
  milliseconds pause;
  // At 1 MHz the page's loads are slower than the line: the pause comes
  // while earlier bytes still wait in the firmware's receive ring.
  std::uint32_t targetHz = k16MHz;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.what; }

class BrokenPage : public Firmware, public ::testing::WithParamInterface<PageCase> {};

// A page that starts late, or pauses halfway, is not programmed, none of its
// bytes are taken for frames (it is made of frames that would act), and the
// tool's own flash code reports the failure.
TEST_P(BrokenPage, IsNeitherProgrammedNorTakenForFramesAndTheWriteFails) {
  const PageCase& c = GetParam();
  Loaded target("Mega32", c.targetHz);
  ASSERT_TRUE(target.found);
  FirmwareRig& rig = target.rig;
  rig.pc.pageLate = c.late;
  rig.pc.pagePause = c.pause;

  rig.WriteFlash(FramesAsImage(target.before, 300));

  EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
  EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
  ExpectUnchanged(rig, target.before);
  rig.pc = {};
  ExpectServesTheToolAgain(rig);
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed) << "after Read Chip again";
}

INSTANTIATE_TEST_SUITE_P(
    Page, BrokenPage,
    ::testing::Values(
        PageCase{"JustPastTheStartWindow", milliseconds(DEVICE_PAGE_START_MS + 100), {}},
        PageCase{"ASecondLate", milliseconds(1200), {}},
        PageCase{"TwoSecondsLate", milliseconds(2000), {}},
        PageCase{"PausingJustPastTheGap", {}, milliseconds(3 * DEVICE_GAP_MS)},
        PageCase{"PausingJustPastTheGapAt1MHz", {}, milliseconds(3 * DEVICE_GAP_MS), k1MHz},
        PageCase{"PausingForLong", {}, milliseconds(150)},
        PageCase{"PausingForASecond", {}, milliseconds(1000)}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- runs ----

enum class Op { Read, Verify, Write };

const char* NameOf(Op op) {
  switch (op) {
    case Op::Read:
      return "Read FLASH";
    case Op::Verify:
      return "Verify FLASH";
    case Op::Write:
      return "Write FLASH";
  }
  return "";
}

// The image a run works with on a Loaded target: the target's own program to
// verify, another one to write. A read takes the whole flash.
Bytes ImageFor(Op op, const Loaded& target, std::size_t size) {
  if (op == Op::Verify) {
    return Bytes(target.before.flash.begin(), target.before.flash.begin() + size);
  }
  return Pattern(size, 9);
}

// One of the tool's flash runs with that image: the read-out, or an empty one.
Bytes RunOnce(Op op, FirmwareRig& rig, const Bytes& image) {
  switch (op) {
    case Op::Read:
      return rig.ReadFlash();
    case Op::Verify:
      rig.VerifyFlash(image);
      return {};
    case Op::Write:
      rig.WriteFlash(image);
      return {};
  }
  return {};
}

// The run did what the user asked, from address 0 on, as if nothing had gone
// before it. A write went to an erased chip.
void ExpectCompleted(Op op, const Loaded& target, const Bytes& image, const Bytes& readOut) {
  const FirmwareRig& rig = target.rig;
  EXPECT_TRUE(rig.ui.boxes.empty());
  switch (op) {
    case Op::Read:
      EXPECT_EQ(rig.ui.status, flash::kReadText);
      EXPECT_TRUE(readOut == target.before.flash) << "the read-out is shifted";
      break;
    case Op::Verify:
      EXPECT_EQ(rig.ui.status, flash::kVerifiedText);
      break;
    case Op::Write: {
      EXPECT_EQ(rig.ui.status, flash::kProgrammedText);
      Bytes written(target.before.flash.size(), 0xFF);
      std::copy(image.begin(), image.end(), written.begin());
      EXPECT_TRUE(rig.harness.Target().chip->flash == written) << "not written from address 0";
      break;
    }
  }
}

// A run that failed halfway and is tried again at once must start at address
// 0 again: the tool closes the failed run with a FinishTransfer. When the
// FinishTransfer that closes a run never leaves the PC (the port would not
// open for it), the device still counts that run's addresses on for its idle
// time: the tool's next run, well within it, closes that run first.
TEST_F(Firmware, ARunTriedAgainAfterAFailureStartsAtZero) {
  for (const bool closingFails : {false, true}) {
    for (const Op op : {Op::Read, Op::Verify, Op::Write}) {
      SCOPED_TRACE(::testing::Message()
                   << NameOf(op) << ", failing at "
                   << (closingFails ? "its closing FinishTransfer" : "its fifth exchange"));
      Loaded target("Mega16");
      ASSERT_TRUE(target.found);
      FirmwareRig& rig = target.rig;
      const Bytes image = ImageFor(op, target, 1000);
      if (op == Op::Write) {
        ASSERT_EQ(rig.EraseChip(), CommandOutcome::Completed);
      }
      int failing = 4;
      if (closingFails) {
        const int start = rig.pc.opens;
        RunOnce(op, rig, image);
        failing = rig.pc.opens - start - 1;  // the run's last opening
      }
      rig.pc.failingOpen = rig.pc.opens + failing;

      RunOnce(op, rig, image);
      EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
      rig.ui.boxes.clear();
      const Bytes readOut = RunOnce(op, rig, image);

      ExpectCompleted(op, target, image, readOut);
    }
  }
}

// A run that the tool left (it stopped, or its PC stalled) lets the target go
// after a while; its next exchange is refused rather than served from an old
// address or from 0, and the tool's FinishTransfer starts afresh.
TEST_F(Firmware, AnAbandonedRunReleasesTheTargetAndRefusesItsNextExchange) {
  Loaded target("Mega16");
  ASSERT_TRUE(target.found);
  FirmwareRig& rig = target.rig;
  const Bytes& flash = target.before.flash;
  LinePort port(rig.harness);
  link::CommandFrame readWord = rig.link.Frame();  // carries the Read Chip reply
  readWord[0] = link::ToByte(link::CommandCode::ReadWord);
  link::CommandFrame finish = readWord;
  finish[0] = link::ToByte(link::CommandCode::FinishTransfer);

  port.Send(readWord);
  EXPECT_EQ(port.Receive(2, kPatience), (Bytes{flash[0], flash[1]}));
  port.Send(readWord);
  EXPECT_EQ(port.Receive(2, kPatience), (Bytes{flash[2], flash[3]}));
  EXPECT_FALSE(rig.harness.IspPinsReleased());

  rig.harness.Sleep(milliseconds(DEVICE_RUN_IDLE_MS + 500));
  EXPECT_TRUE(rig.harness.IspPinsReleased());
  port.Send(readWord);
  EXPECT_TRUE(port.Receive(2, kPastGap * 3).empty());
  port.Send(finish);
  EXPECT_EQ(port.Receive(8, kPatience).size(), 8u);
  port.Send(readWord);
  EXPECT_EQ(port.Receive(2, kPatience), (Bytes{flash[0], flash[1]}));
}

// ---- answers the tool gave up on ----

struct PauseCase {
  const char* what;
  Op op;
  int exchange;       // of the run, counted from 0
  std::size_t after;  // bytes of the answer that reach the tool before the pause
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.what; }

class PausedAnswer : public Firmware, public ::testing::WithParamInterface<PauseCase> {};

// The PC sees a pause inside an answer (a USB adapter holding bytes back, a
// busy PC) and gives up on it: the tool closes the run with its FinishTransfer
// while the device is still answering. That run is over; the user's next
// attempt works at once, from address 0, and so does a write after it with
// no new Read Chip.
TEST_P(PausedAnswer, EndsTheRunAndTheNextAttemptWorksAtOnce) {
  const PauseCase& c = GetParam();
  Loaded target("Tiny2313");
  ASSERT_TRUE(target.found);
  FirmwareRig& rig = target.rig;
  const Bytes image = ImageFor(c.op, target, 300);
  if (c.op == Op::Write) {
    ASSERT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  }
  rig.pc.answerPause = BusyPc::AnswerPause{rig.pc.opens + c.exchange, c.after};

  RunOnce(c.op, rig, image);
  EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
  EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
  rig.ui.boxes.clear();
  const Bytes readOut = RunOnce(c.op, rig, image);

  ExpectCompleted(c.op, target, image, readOut);
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
}

// Tiny2313: 16 blocks of flash, pages of 32 bytes; 300 bytes verified or
// written. The last block's last byte is the end of its answer.
INSTANTIATE_TEST_SUITE_P(
    Answer, PausedAnswer,
    ::testing::Values(PauseCase{"ReadBlockBeforeItsFirstByte", Op::Read, 0, 0},
                      PauseCase{"ReadBlockAtItsNinthByte", Op::Read, 3, 8},
                      PauseCase{"ReadBlockHalfway", Op::Read, 6, 64},
                      PauseCase{"LastReadBlockAtItsLastByte", Op::Read, 15, 127},
                      PauseCase{"ReadWordBeforeItsFirstByte", Op::Verify, 0, 0},
                      PauseCase{"ReadWordAtItsSecondByte", Op::Verify, 40, 1},
                      PauseCase{"WritePageAtItsFirstAcknowledgement", Op::Write, 0, 0},
                      PauseCase{"WritePageAtItsSecondAcknowledgement", Op::Write, 4, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// Anything else that comes while the device answers is noise, as ever: it
// never acts, and writes wait for the next Read Chip. A FinishTransfer is the
// tool's only as the frame rules take it: with the Read Chip reply's bytes,
// and alone on the line.
TEST_F(Firmware, NoiseDuringAnAnswerIsAFault) {
  struct Case {
    const char* what;
    Bytes (*bytes)(Bytes finish, const Bytes& erase);  // from the tool's frames
  };
  const Case cases[] = {
      {"a stray byte", [](Bytes, const Bytes&) { return Bytes{0x5A}; }},
      {"an erase frame", [](Bytes, const Bytes& erase) { return erase; }},
      {"a FinishTransfer with other bytes 2 and 3",
       [](Bytes finish, const Bytes&) {
         finish[3] ^= 0x01;
         return finish;
       }},
      {"a FinishTransfer and a byte after it",
       [](Bytes finish, const Bytes&) {
         finish.push_back(0x00);
         return finish;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded target("Tiny2313");
    ASSERT_TRUE(target.found);
    FirmwareRig& rig = target.rig;
    LinePort port(rig.harness);
    link::CommandFrame readBlock = rig.link.Frame();  // carries the Read Chip reply
    readBlock[0] = link::ToByte(link::CommandCode::ReadBlock);
    link::CommandFrame finish = readBlock;
    finish[0] = link::ToByte(link::CommandCode::FinishTransfer);
    const link::CommandFrame erase = FramesThatAct(target.before)[0];

    rig.harness.HoldAnswerAfter(8);
    port.Send(readBlock);
    // Eight bytes, then the pause.
    ASSERT_EQ(port.Receive(9, kPatience).size(), 8u);
    port.Send(c.bytes(Bytes(finish.begin(), finish.end()), Bytes(erase.begin(), erase.end())));
    rig.harness.Sleep(kPastGap);

    EXPECT_EQ(rig.EraseChip(), CommandOutcome::Aborted);
    ExpectUnchanged(rig, target.before);
    ExpectServesTheToolAgain(rig);
    EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  }
}

// ---- frames the tool would not send ----

// The tool writes only to a chip its Read Chip identified, and sends back the
// bytes of that reply in every frame byte it does not set. A programmer that
// restarted meanwhile still reads; it writes only after a Read Chip again.
TEST_F(Firmware, WritesWaitForAReadChipAndCarryItsReply) {
  Loaded target("Mega168");
  ASSERT_TRUE(target.found);
  const link::CommandFrame identified = target.rig.link.Frame();
  FirmwareRig restarted(Target("Mega168", k16MHz));
  restarted.harness.SetTargetChip(target.before);
  restarted.link.Frame() = identified;
  restarted.Identify(*devices::DeviceCatalogue::FindByName("Mega168"));

  EXPECT_EQ(restarted.EraseChip(), CommandOutcome::Aborted);
  restarted.VerifyFlash(Bytes(target.before.flash.begin(), target.before.flash.begin() + 64));
  EXPECT_EQ(restarted.ui.status, flash::kVerifiedText);
  ExpectUnchanged(restarted, target.before);

  // Bytes 2 and 3 other than those of the last Read Chip reply.
  ASSERT_NE(restarted.ReadChip().device, nullptr);
  LinePort port(restarted.harness);
  link::CommandFrame erase = FramesThatAct(target.before)[0];
  erase[3] ^= 0x01;
  port.Send(erase);
  EXPECT_TRUE(port.Receive(8, kPastGap * 3).empty());
  ExpectUnchanged(restarted, target.before);

  ASSERT_NE(restarted.ReadChip().device, nullptr);
  EXPECT_EQ(restarted.EraseChip(), CommandOutcome::Completed);
}

TEST_F(Firmware, CodesAndReadChipFramesTheToolNeverSendsGoUnanswered) {
  Loaded target("Mega32");
  ASSERT_TRUE(target.found);
  LinePort port(target.rig.harness);
  const link::CommandFrame frames[] = {{0x0C, 0x1E, 0x95, 0x02, 0, 0, 0, 0},
                                       {0xFF, 0x1E, 0x95, 0x02, 0, 0, 0, 0},
                                       {0x01, 0, 0, 0, 0, 0, 0, 0x01},
                                       {0x01, 0x1E, 0x95, 0x02, 0, 0, 0, 0}};
  for (const auto& frame : frames) {
    SCOPED_TRACE(::testing::PrintToString(frame));
    port.Send(frame);
    EXPECT_TRUE(port.Receive(8, kPastGap * 3).empty());
  }
  ExpectUnchanged(target.rig, target.before);
  ExpectServesTheToolAgain(target.rig);
}

// ---- timing ----

// From the last byte of a run's first ReadWord frame to the first byte of its
// reply, in simulated time: what the firmware itself took.
milliseconds FirstWordLatency(const std::vector<LineByte>& line) {
  const FirstReply reply = FirstReplyOn(line);
  if (!reply.first) return milliseconds::max();
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::nanoseconds(*reply.first - reply.frameEnd));
}

// The first reply of a run leaves room in the tool's 30 ms for a ReadWord
// reply, whatever the firmware knew of the target before: nothing (it has
// just started), the rate it found at Read Chip, or a rate that a fuse write
// has made too fast for the target since.
TEST_F(Firmware, TheFirstWordOfARunComesWithinTheContract) {
  struct Case {
    const char* what;
    std::uint32_t targetHz;
    bool readChip;
    std::uint8_t lowFuseWritten = 0;  // 0: none
    std::uint32_t clockAfterWrite = 0;
  };
  const Case cases[] = {
      {"just started, 1 MHz target", k1MHz, false},
      {"just started, 16 MHz target", k16MHz, false},
      {"after Read Chip", k1MHz, true},
      {"after a fuse write that divides an 8 MHz clock by 8", 8'000'000, true, 0x62, k1MHz},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FirmwareRig rig(Target("Mega88", c.targetHz));
    if (c.targetHz == 8'000'000) {
      sim::ChipState chip = *rig.harness.Target().chip;
      chip.lowFuse = 0xE2;  // CKDIV8 unprogrammed: the 8 MHz oscillator undivided
      rig.harness.SetTargetChip(chip);
    }
    if (c.readChip) {
      ASSERT_NE(rig.ReadChip().device, nullptr);
    }
    if (c.lowFuseWritten != 0) {
      rig.harness.SetTargetClockAfterFuseWrite(c.clockAfterWrite);
      ASSERT_EQ(rig.WriteFuses(BitsOf(c.lowFuseWritten, 0xDF, 0xF9, 0xFF)),
                CommandOutcome::Completed);
    }
    rig.Identify(*devices::DeviceCatalogue::FindByName("Mega88"));
    rig.harness.RecordLine();

    rig.VerifyFlash(Bytes(6, 0xFF));

    EXPECT_EQ(rig.ui.status, flash::kVerifiedText);
    EXPECT_LE(FirstWordLatency(rig.harness.RecordedLine()), milliseconds(DEVICE_FIRST_REPLY_MS));
  }
}

// ---- writes that did not happen ----

// A locked chip keeps its fuses, lock bits and flash; the firmware reads back
// what it wrote and stays silent, so that the tool does not report the write.
TEST_F(Firmware, ALockedChipsRefusedWritesAreNotReportedDone) {
  for (const char* chip : {"Mega16", "Mega88"}) {  // one waited for, one that polls
    SCOPED_TRACE(chip);
    FirmwareRig rig(Target(chip, k16MHz));
    sim::ChipState locked = *rig.harness.Target().chip;
    locked.lock = 0xFC;
    locked.flash = Pattern(locked.flash.size());
    rig.harness.SetTargetChip(locked);
    ASSERT_NE(rig.ReadChip().device, nullptr);

    EXPECT_EQ(rig.WriteFuses(BitsOf(0xE4, 0xC9, 0xFF, 0xFF)), CommandOutcome::Aborted);
    EXPECT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, 0xFF)), CommandOutcome::Aborted);
    rig.WriteFlash(Pattern(100, 4));
    EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
    EXPECT_EQ(rig.ui.boxes, std::vector<Box>(3, Information(link::kNoAnswerText)));
    ExpectUnchanged(rig, locked);

    EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
    EXPECT_EQ(rig.harness.Target().chip->lock, 0xFF);
    ExpectCleanIsp(rig);
  }
}

// SPIEN cannot be unprogrammed over the serial interface that needs it.
TEST_F(Firmware, AFuseBitTheChipKeepsIsNotReportedWritten) {
  FirmwareRig rig(Target("Mega 8", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  EXPECT_EQ(rig.WriteFuses(BitsOf(0xE1, 0xD9 | 0x20, 0xFF, 0xFF)), CommandOutcome::Aborted);
  EXPECT_EQ(rig.harness.Target().chip->highFuse, 0xD9);
}

// A chip that never reports ready again after a write: the firmware gives up
// on its busy wait and stays silent.
TEST_F(Firmware, AWriteWhoseBusyWaitRunsOutIsNotReportedDone) {
  enum class Op { Page, Erase, Fuses };
  for (const Op op : {Op::Page, Op::Erase, Op::Fuses}) {
    SCOPED_TRACE(static_cast<int>(op));
    FirmwareRig rig(Target("Mega88", k16MHz, TargetFault::StaysBusy));
    ASSERT_NE(rig.ReadChip().device, nullptr);
    switch (op) {
      case Op::Page:
        rig.WriteFlash(Pattern(64));
        EXPECT_EQ(rig.ui.status, link::kOperationAbortedText);
        EXPECT_EQ(rig.ui.boxes, std::vector<Box>{Information(link::kNoAnswerText)});
        break;
      case Op::Erase:
        EXPECT_EQ(rig.EraseChip(), CommandOutcome::Aborted);
        break;
      case Op::Fuses:
        EXPECT_EQ(rig.WriteFuses(BitsOf(0xE2, 0xDF, 0xF9, 0xFF)), CommandOutcome::Aborted);
        break;
    }
    EXPECT_TRUE(rig.harness.IspPinsReleased());
  }
}

}  // namespace
}  // namespace tolvenar::testing
