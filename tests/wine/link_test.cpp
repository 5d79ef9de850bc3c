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
#include "support/link_cases.h"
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

// The table shared with the POSIX tests, through Wine's COM1.
class LinkCasesThroughCom1 : public SimulatedLink,
                             public ::testing::WithParamInterface<testing::LinkCase> {};

// The simulator on the build machine, through its control port.
struct ControlledDevice {
  testing::SimulatorControl& simulator;
  void SetFault(const testing::LineFault& fault) {
    std::string command = "faults";
    if (fault.silent) command += " silent";
    if (fault.answerOnly) command += " answer-only=" + std::to_string(*fault.answerOnly);
    if (fault.lateRest) {
      command +=
          " late-rest-us=" + std::to_string(std::chrono::microseconds(*fault.lateRest).count());
    }
    if (fault.withholdFirstAck) command += " withhold-first-ack";
    if (fault.withholdSecondAck) command += " withhold-second-ack";
    simulator.Tell(command);
  }
  std::vector<CommandFrame> Frames() { return simulator.Frames(); }
  std::vector<std::vector<std::uint8_t>> Pages() { return simulator.Pages(); }
};

TEST_P(LinkCasesThroughCom1, Exchange) {
  simulator.Tell(std::string("chip ") + GetParam().chip);
  link.Sizes() = devices::DeviceCatalogue::FindByName(GetParam().chip)->Sizes();
  ControlledDevice device{simulator};
  testing::RunLinkCase(GetParam(), device, link, ui);
}

INSTANTIATE_TEST_SUITE_P(LinkCases, LinkCasesThroughCom1, ::testing::ValuesIn(testing::LinkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
  // The box says "COM1"; the terminal learns which device and why.
  const std::vector<std::string> details = testing::ExchangeOnAMissingPort(*missing);
  ASSERT_EQ(details.size(), 1u);
  const std::string prefix = "cannot open \\\\.\\COM200 (COM1): ";
  EXPECT_EQ(details[0].substr(0, prefix.size()), prefix) << details[0];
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
