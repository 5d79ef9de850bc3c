// The link through the system's serial driver (Wine's, in the test run)
// against the simulated programmer: every exchange shape, the read time-outs,
// the bounded waits and the port failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "link/programmer_link.h"
#include "link/serial_port.h"
#include "link/timeouts.h"
#include "simulated_link.h"
#include "windows_test_support.h"

namespace tolvenar::link {
namespace {

using std::chrono::milliseconds;
using testing::Information;
using testing::SimulatedLink;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

template <typename F>
Millis Timed(F&& f) {
  const auto start = Clock::now();
  f();
  return Clock::now() - start;
}

// The system's port, with the time each read took.
class TimedReads final : public PortOpener {
 public:
  explicit TimedReads(std::string path) : system_(MakeSystemPortOpener(std::move(path))) {}

  OpenedPort Open() override {
    OpenedPort opened = system_->Open();
    if (opened.port) opened.port = std::make_unique<Port>(std::move(opened.port), lastRead);
    return opened;
  }

  Millis lastRead{0};

 private:
  struct Port final : SerialPort {
    Port(std::unique_ptr<SerialPort> inner, Millis& took) : inner(std::move(inner)), took(took) {}
    bool ReadSettings() override { return inner->ReadSettings(); }
    bool ApplySettings() override { return inner->ApplySettings(); }
    void Prepare() override { inner->Prepare(); }
    void Purge() override { inner->Purge(); }
    std::size_t Write(std::span<const std::uint8_t> bytes) override { return inner->Write(bytes); }
    std::size_t Read(std::span<std::uint8_t> target) override {
      std::size_t got = 0;
      took = Timed([&] { got = inner->Read(target); });
      return got;
    }
    bool WaitForByte() override { return inner->WaitForByte(); }
    std::unique_ptr<SerialPort> inner;
    Millis& took;
  };
  std::unique_ptr<PortOpener> system_;
};

using LinkThroughCom1 = SimulatedLink;

TEST_F(LinkThroughCom1, SendsTheWholeFrameAsItStandsAndReadsTheReplyOverIt) {
  simulator.Tell("chip Mega16");
  // Bytes a command does not set go out as the frame last held them; a code
  // the device does not know is answered like the 8-byte commands.
  for (const CommandFrame& sent : {CommandFrame{2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                                   CommandFrame{9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}}) {
    link.Frame() = sent;
    const ExchangeResult result = link.Exchange();
    EXPECT_EQ(simulator.Frames().back(), sent);
    EXPECT_EQ(result.replyBytes, 8u);
    EXPECT_FALSE(result.PortFailed());
  }
  // The device took the fuse bytes of the first frame; every byte value came through.
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  link.Exchange();
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0x1E, 0x94, 0x03, 0x44, 0x55, 0x66, 0xFF}));
  EXPECT_TRUE(ui.boxes.empty());
}

// How long each read takes under the system's serial driver: the whole window
// when the device is silent, at once for a full reply, and the interval
// time-out after the last byte of a short one. Every try must last at least
// the lower bound; of the upper bounds only the best try counts, so that a
// busy machine that delays one try fails nothing.
TEST_F(LinkThroughCom1, TheReadTimeOutsEndEachReply) {
  struct Case {
    const char* name;
    const char* faults;
    CommandCode code;
    std::size_t got;
    Millis atLeast;
    Millis bestBelow;
    int tries;
  };
  const Case cases[] = {
      {"silent, 8 bytes", "faults silent", CommandCode::ReadChip, 0, ReadTotalTimeout(8),
       milliseconds(150), 3},
      {"silent, 2 bytes", "faults silent", CommandCode::ReadWord, 0, ReadTotalTimeout(2),
       milliseconds(90), 3},
      {"silent, 128 bytes", "faults silent", CommandCode::ReadBlock, 0, ReadTotalTimeout(128),
       milliseconds(1400), 1},
      {"full reply", "faults", CommandCode::ReadChip, 8, milliseconds(0), milliseconds(30), 3},
      {"3 of 8 bytes", "faults answer-only=3", CommandCode::ReadChip, 3, kReadInterval,
       milliseconds(60), 5},
  };
  TimedReads timed("\\\\.\\COM1");
  ProgrammerLink timedLink(timed, ui);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.Tell(c.faults);
    std::vector<Millis> took;
    for (int i = 0; i < c.tries; ++i) {
      timedLink.Frame() = {ToByte(c.code), 0, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(timedLink.Exchange().replyBytes, c.got);
      took.push_back(timed.lastRead);
      // The interval time-out has a timer tick of slack below it.
      EXPECT_GE(timed.lastRead, c.atLeast - milliseconds(1));
    }
    const auto [best, worst] = std::minmax_element(took.begin(), took.end());
    EXPECT_LT(*best, c.bestBelow);
    std::cout << "read window, " << c.name << ": best " << best->count() << " ms, worst "
              << worst->count() << " ms of " << c.tries << "\n";
  }
}

TEST_F(LinkThroughCom1, AShortReplyLeavesTheRestOfTheFrame) {
  simulator.Tell("faults answer-only=3");
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(link.Exchange().replyBytes, 3u);
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0x1E, 0x91, 0, 0, 0, 0, 0}));
}

// A pause longer than the interval time-out ends the read long before its
// total window would. The rest comes far later than the interval, so that a
// test process held up by a busy machine still wakes before it.
TEST_F(LinkThroughCom1, APauseLongerThanTheIntervalEndsTheRead) {
  simulator.Tell("faults answer-only=2 late-rest-us=600000");
  link.Frame()[0] = ToByte(CommandCode::ReadBlock);
  EXPECT_EQ(link.Exchange().replyBytes, 2u);
  // The late rest is on the line by now; the next exchange's purge drops it.
  std::this_thread::sleep_for(milliseconds(800));
}

TEST_F(LinkThroughCom1, LateBytesNeverReachTheirExchangeAndTheNextPurgeDropsThem) {
  simulator.Tell("faults answer-only=1 late-rest-us=150000");
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(link.Exchange().replyBytes, 1u);
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));

  // The late bytes are on the line by now, however busy the machine.
  std::this_thread::sleep_for(milliseconds(600));
  simulator.Tell("faults silent");
  EXPECT_EQ(link.Exchange().replyBytes, 0u);
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(LinkThroughCom1, ReadBlockAndReadWordFillTheDataBlockOnly) {
  link.Block().fill(0x55);
  link.Frame() = {ToByte(CommandCode::ReadWord), 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(link.Exchange().replyBytes, 2u);
  EXPECT_EQ(link.Block()[0], 0xFF);
  EXPECT_EQ(link.Block()[1], 0xFF);
  EXPECT_EQ(link.Block()[2], 0x55);
  EXPECT_EQ(link.Frame(), (CommandFrame{7, 7, 7, 7, 7, 7, 7, 7}));

  link.Frame()[0] = ToByte(CommandCode::ReadBlock);
  EXPECT_EQ(link.Exchange().replyBytes, 128u);
  EXPECT_EQ(link.Block()[127], 0xFF);
}

TEST_F(LinkThroughCom1, APageGoesOutBetweenTheTwoAcknowledgements) {
  for (std::size_t i = 0; i < link.Block().size(); ++i) {
    link.Block()[i] = static_cast<std::uint8_t>(i * 7);
  }
  link.Frame() = {ToByte(CommandCode::WritePage), 32, 0, 0, 0, 0, 0, 0};
  ExchangeResult result = link.Exchange();
  EXPECT_TRUE(result.firstAck);
  EXPECT_TRUE(result.secondAck);
  const auto pages = simulator.Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], std::vector<std::uint8_t>(link.Block().begin(), link.Block().begin() + 32));

  // Frame byte 1 at 0: the frame alone, and one acknowledgement.
  link.Frame()[1] = 0;
  result = link.Exchange();
  EXPECT_TRUE(result.firstAck);
  EXPECT_FALSE(result.secondAck);
  EXPECT_EQ(simulator.Pages().size(), 1u);
  EXPECT_EQ(simulator.Frames().size(), 2u);
}

// Each wait gives up a second after it began: a withheld acknowledgement or a
// line that flow control holds back costs that second, never a hang.
TEST_F(LinkThroughCom1, WithheldAcknowledgementsAndAStalledLineCostASecond) {
  struct Case {
    const char* name;
    const char* fault;
    CommandFrame frame;
    bool firstAck;
  };
  const Case cases[] = {
      {"first acknowledgement withheld",
       "faults withhold-first-ack",
       {5, 32, 0, 0, 0, 0, 0, 0},
       false},
      {"second acknowledgement withheld",
       "faults withhold-second-ack",
       {5, 32, 0, 0, 0, 0, 0, 0},
       true},
      {"frame held back", "stall on", {1, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.Tell(c.fault);
    simulator.Tell("clear");
    link.Frame() = c.frame;
    ExchangeResult result;
    const Millis took = Timed([&] { result = link.Exchange(); });
    EXPECT_GE(took, kAcknowledgeTimeout - milliseconds(1));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(result.firstAck, c.firstAck);
    EXPECT_FALSE(result.secondAck);
    EXPECT_EQ(result.replyBytes, 0u);
    if (!c.firstAck) {
      EXPECT_TRUE(simulator.Pages().empty());
    }

    // Afterwards the line works again, and nothing held back arrives late.
    simulator.Tell("stall off");
    simulator.Tell("faults");
    std::this_thread::sleep_for(
        milliseconds(100));  // the device gives up on a page that never came
    simulator.Tell("clear");
    link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(link.Exchange().replyBytes, 8u);
    EXPECT_EQ(simulator.Frames().size(), 1u);
  }
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(LinkThroughCom1, AMissingPortIsReportedAndTouchesNothing) {
  const auto missing = MakeSystemPortOpener("\\\\.\\COM200");
  ProgrammerLink noPort(*missing, ui);
  noPort.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  noPort.Block().fill(0x42);
  EXPECT_EQ(noPort.Exchange().port, PortFailure::Open);
  EXPECT_EQ(ui.boxes, std::vector{Information("Can`t open COM1 port.")});
  // The box says "COM1"; the terminal learns which device and why.
  ASSERT_EQ(ui.details.size(), 1u);
  const std::string prefix = "cannot open \\\\.\\COM200 (COM1): ";
  EXPECT_EQ(ui.details[0].substr(0, prefix.size()), prefix) << ui.details[0];
  EXPECT_EQ(noPort.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(noPort.Block()[0], 0x42);
}

// Kept in the suite for Windows itself.
TEST_F(LinkThroughCom1, APortHeldByAnotherHandleCannotBeOpened) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not enforce share mode 0 on serial ports";
  }
  const OpenedPort held = MakeSystemPortOpener("\\\\.\\COM1")->Open();
  ASSERT_NE(held.port, nullptr);
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(link.Exchange().port, PortFailure::Open);
  EXPECT_EQ(ui.boxes, std::vector{Information("Can`t open COM1 port.")});
  ASSERT_EQ(ui.details.size(), 1u);
  EXPECT_NE(ui.details[0].find("in use by another program"), std::string::npos) << ui.details[0];
}

// The runner maps COM12 to the simulator too: only the device namespace form
// opens a port numbered 10 or above.
TEST_F(LinkThroughCom1, TolvenarCom1CanNameAPortAboveCom9) {
  ASSERT_EQ(::_putenv_s("TOLVENAR_COM1", "COM12"), 0);
  const std::string path = DefaultPortPath();
  ::_putenv_s("TOLVENAR_COM1", "");
  const auto com12 = MakeSystemPortOpener(path);
  ProgrammerLink throughCom12(*com12, ui);
  throughCom12.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(throughCom12.Exchange().replyBytes, 8u);
  EXPECT_EQ(throughCom12.Frame()[1], 0x1E);
  EXPECT_EQ(throughCom12.Frame()[2], 0x91);
  EXPECT_EQ(throughCom12.Frame()[3], 0x0A);
  EXPECT_TRUE(ui.boxes.empty());
}

}  // namespace
}  // namespace tolvenar::link
