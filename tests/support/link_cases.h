// The link's exchanges over a real serial line, one table for every system:
// the POSIX tests run it through a pseudo-terminal (tests/core/link_test.cpp)
// and the Windows tests through Wine's COM1 (tests/wine/link_test.cpp), each
// against the simulated programmer, so that both serial backends are held to
// the same shapes: what goes out, what a reply fills, and what a short, late
// or missing answer leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/programmer_link.h"
#include "link/wire_format.h"
#include "support/flash_pattern.h"
#include "support/recording_ui.h"

namespace tolvenar::testing {

// What the simulated device does wrong on its line, in the terms that both
// the in-process simulator and its control port take.
struct LineFault {
  bool silent = false;
  std::optional<std::size_t> answerOnly{};              // only the first k bytes of each reply...
  std::optional<std::chrono::milliseconds> lateRest{};  // ...and the rest after this
  bool withholdFirstAck = false;
  bool withholdSecondAck = false;
};

// One exchange and what it must leave.
struct LinkStep {
  LineFault fault{};
  link::CommandFrame sent{};
  std::size_t replyBytes = 0;
  std::optional<link::CommandFrame> frameAfter{};  // none: the frame as it was sent
  bool firstAck = false;                           // WritePage only
  bool secondAck = false;
  std::vector<std::pair<std::size_t, std::uint8_t>> blockHolds{};  // data block bytes after it
  // Before the next step: time for late bytes to reach the line.
  std::chrono::milliseconds waitAfter{0};
};

struct LinkCase {
  const char* name;                   // a test name
  const char* chip;                   // on the simulated programmer, from its factory state
  std::vector<std::uint8_t> block{};  // the data block before the first step; empty: 0x55s
  std::vector<LinkStep> steps{};
  std::vector<std::vector<std::uint8_t>> pages{};  // every page the device took
};

inline void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

inline std::vector<LinkCase> LinkCases() {
  using link::CommandFrame;
  using std::chrono::milliseconds;
  constexpr std::uint8_t kErased = 0xFF;
  return {
      // Bytes a command does not set go out as the frame last held them; a
      // code the device does not know is answered like the 8-byte commands,
      // and every byte value comes through both ways.
      {.name = "SendsTheWholeFrameAsItStandsAndReadsTheReplyOverIt",
       .chip = "Mega16",
       .steps = {{.sent = {2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, .replyBytes = 8},
                 {.sent = {9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}, .replyBytes = 8},
                 // The device took the fuse bytes of the first frame.
                 {.sent = {1, 0, 0, 0, 0, 0, 0, 0},
                  .replyBytes = 8,
                  .frameAfter = CommandFrame{1, 0x1E, 0x94, 0x03, 0x44, 0x55, 0x66, 0xFF}}}},
      {.name = "AShortReplyLeavesTheRestOfTheFrame",
       .chip = "Mega32",
       .steps = {{.fault = {.answerOnly = 3},
                  .sent = {1, 0, 0, 0, 0, 0, 0, 0},
                  .replyBytes = 3,
                  .frameAfter = CommandFrame{1, 0x1E, 0x95, 0, 0, 0, 0, 0}}}},
      // A pause longer than the interval time-out ends the read long before
      // its total window would. The rest comes far later than the interval,
      // so that a test process held up by a busy machine still wakes before it.
      {.name = "APauseLongerThanTheIntervalEndsTheRead",
       .chip = "Tiny2313",
       .steps = {{.fault = {.answerOnly = 2, .lateRest = milliseconds(600)},
                  .sent = {6, 0, 0, 0, 0, 0, 0, 0},
                  .replyBytes = 2,
                  .waitAfter = milliseconds(800)}}},
      {.name = "LateBytesNeverReachTheirExchangeAndTheNextPurgeDropsThem",
       .chip = "Mega32",
       .steps = {{.fault = {.answerOnly = 1, .lateRest = milliseconds(150)},
                  .sent = {1, 0, 0, 0, 0, 0, 0, 0},
                  .replyBytes = 1,
                  // The late bytes are on the line by then, however busy the machine.
                  .waitAfter = milliseconds(600)},
                 {.fault = {.silent = true}, .sent = {1, 0, 0, 0, 0, 0, 0, 0}}}},
      {.name = "ReadBlockAndReadWordFillTheDataBlockOnly",
       .chip = "Tiny2313",
       .steps = {{.sent = {7, 7, 7, 7, 7, 7, 7, 7},
                  .replyBytes = 2,
                  .blockHolds = {{0, kErased}, {1, kErased}, {2, 0x55}}},
                 {.sent = {6, 7, 7, 7, 7, 7, 7, 7},
                  .replyBytes = 128,
                  .blockHolds = {{0, kErased}, {127, kErased}}}}},
      // Frame byte 1 is the page length: a page of it between the two
      // acknowledgements, or at 0 the frame alone and one acknowledgement.
      {.name = "APageGoesOutBetweenTheTwoAcknowledgements",
       .chip = "Tiny2313",
       .block = Pattern(link::kBlockSize),
       .steps = {{.sent = {5, 32, 0, 0, 0, 0, 0, 0}, .firstAck = true, .secondAck = true},
                 {.sent = {5, 0, 0, 0, 0, 0, 0, 0}, .firstAck = true}},
       .pages = {Pattern(32)}},
      // How long each wait lasts is checked on a virtual line.
      {.name = "AWithheldAcknowledgementEndsTheExchange",
       .chip = "Tiny2313",
       .steps = {{.fault = {.withholdFirstAck = true}, .sent = {5, 32, 0, 0, 0, 0, 0, 0}},
                 {.fault = {.withholdSecondAck = true},
                  .sent = {5, 32, 0, 0, 0, 0, 0, 0},
                  .firstAck = true}},
       // Only the second frame's page: none without the first acknowledgement.
       .pages = {std::vector<std::uint8_t>(32, 0x55)}},
  };
}

// Runs a case's steps over link to a device that has just been given the
// case's chip, no faults and no records. Device: SetFault(LineFault),
// Frames() and Pages(), as the device recorded them.
template <typename Device>
void RunLinkCase(const LinkCase& c, Device& device, link::ProgrammerLink& link,
                 const RecordingUi& ui) {
  if (c.block.empty()) {
    link.Block().fill(0x55);
  } else {
    std::copy_n(c.block.begin(), link.Block().size(), link.Block().begin());
  }
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const LinkStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    device.SetFault(step.fault);
    link.Frame() = step.sent;
    const link::ExchangeResult result = link.Exchange();
    EXPECT_FALSE(result.PortFailed());
    EXPECT_EQ(result.replyBytes, step.replyBytes);
    EXPECT_EQ(link.Frame(), step.frameAfter.value_or(step.sent));
    if (step.sent[link::kCodeByte] == link::ToByte(link::CommandCode::WritePage)) {
      EXPECT_EQ(result.firstAck, step.firstAck);
      EXPECT_EQ(result.secondAck, step.secondAck);
    }
    for (const auto& [index, value] : step.blockHolds) {
      EXPECT_EQ(link.Block()[index], value) << "block byte " << index;
    }
    const std::vector<link::CommandFrame> frames = device.Frames();
    EXPECT_EQ(frames.size(), i + 1);
    if (!frames.empty()) {
      EXPECT_EQ(frames.back(), step.sent);
    }
    std::this_thread::sleep_for(step.waitAfter);
  }
  EXPECT_EQ(device.Pages(), c.pages);
  EXPECT_TRUE(ui.boxes.empty());
}

// An exchange on a port that cannot be opened: the box names COM1, and the
// frame and the data block stay as they were. Gives what went to the
// terminal, which names the system's device and its reason.
inline std::vector<std::string> ExchangeOnAMissingPort(link::PortOpener& missing) {
  RecordingUi ui;
  link::ProgrammerLink link(missing, ui);
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  link.Block().fill(0x42);
  EXPECT_EQ(link.Exchange().port, link::PortFailure::Open);
  EXPECT_EQ(ui.boxes, std::vector{Information("Can`t open COM1 port.")});
  EXPECT_EQ(link.Frame(), (link::CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(link.Block().begin(), link.Block().end(),
                          [](std::uint8_t b) { return b == 0x42; }));
  return ui.details;
}

}  // namespace tolvenar::testing
