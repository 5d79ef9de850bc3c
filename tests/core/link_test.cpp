#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link/programmer_link.h"
#include "link/serial_port_posix.h"
#include "support/link_fixture.h"

namespace tolvenar::link {
namespace {

using std::chrono::milliseconds;
using testing::Information;
using testing::SimulatedLink;
using Clock = std::chrono::steady_clock;

template <typename F>
milliseconds Timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(Exchange, SendsTheWholeFrameAsItStandsAndReadsTheReplyOverIt) {
  SimulatedLink line("Mega16");
  // Bytes a command does not set go out as the frame last held them; a code
  // the device does not know is answered like the 8-byte commands.
  for (const CommandFrame& sent : {CommandFrame{2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                                   CommandFrame{9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}}) {
    line.link.Frame() = sent;
    const ExchangeResult result = line.link.Exchange();
    EXPECT_EQ(line.simulator.Frames().back(), sent);
    EXPECT_EQ(result.replyBytes, 8u);
    EXPECT_FALSE(result.PortFailed());
  }
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  line.link.Exchange();
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0x1E, 0x94, 0x03, 0xE1, 0x99, 0xFF, 0xFF}));
}

TEST(Exchange, ReadWindowFollowsTheTimeOutRule) {
  SimulatedLink line("Mega32");
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  // A complete reply ends the read at once, well before its 90 ms window.
  EXPECT_LT(Timed([&] { line.link.Exchange(); }), milliseconds(60));

  line.simulator.SetFaults({.silent = true});
  struct Case {
    CommandCode code;
    milliseconds window;
  };
  for (const Case c : {Case{CommandCode::ReadChip, milliseconds(90)},
                       Case{CommandCode::ReadWord, milliseconds(30)}}) {
    line.link.Frame()[0] = ToByte(c.code);
    ExchangeResult result;
    const milliseconds took = Timed([&] { result = line.link.Exchange(); });
    EXPECT_GE(took, c.window - milliseconds(2));
    EXPECT_LT(took, c.window * 3);
    EXPECT_EQ(result.replyBytes, 0u);
  }
}

TEST(Exchange, APartialReplyLeavesTheRestOfTheFrame) {
  SimulatedLink line("Mega32");
  line.simulator.SetFaults({.answerOnly = 3});
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(line.link.Exchange().replyBytes, 3u);
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0x1E, 0x95, 0, 0, 0, 0, 0}));
}

TEST(Exchange, APauseLongerThanTheIntervalEndsTheRead) {
  SimulatedLink line("Mega32");
  line.simulator.SetFaults({.answerOnly = 2, .lateRest = std::chrono::milliseconds(25)});
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(line.link.Exchange().replyBytes, 2u);
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0x1E, 0, 0, 0, 0, 0, 0}));
}

TEST(Exchange, LateBytesNeverReachTheirExchangeAndTheNextPurgeDropsThem) {
  SimulatedLink line("Mega32");
  line.simulator.SetFaults({.answerOnly = 1, .lateRest = std::chrono::milliseconds(150)});
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(line.link.Exchange().replyBytes, 1u);
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));

  std::this_thread::sleep_for(milliseconds(250));  // the late bytes are on the line now
  line.simulator.SetFaults({.silent = true});
  EXPECT_EQ(line.link.Exchange().replyBytes, 0u);
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Exchange, ReadBlockAndReadWordFillTheDataBlockOnly) {
  SimulatedLink line("Tiny2313");
  line.link.Block().fill(0x55);
  line.link.Frame() = {ToByte(CommandCode::ReadWord), 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(line.link.Exchange().replyBytes, 2u);
  EXPECT_EQ(line.link.Block()[0], 0xFF);
  EXPECT_EQ(line.link.Block()[1], 0xFF);
  EXPECT_EQ(line.link.Block()[2], 0x55);
  EXPECT_EQ(line.link.Frame(), (CommandFrame{7, 7, 7, 7, 7, 7, 7, 7}));

  line.link.Frame()[0] = ToByte(CommandCode::ReadBlock);
  EXPECT_EQ(line.link.Exchange().replyBytes, 128u);
  EXPECT_EQ(line.link.Block()[127], 0xFF);
}

TEST(Exchange, WritePageSendsThePageSizeAfterTheFirstAcknowledgement) {
  SimulatedLink line("Tiny2313");  // page size 32
  line.link.Block().fill(0x00);
  // Frame byte 1 says whether data follow; the page size says how many.
  line.link.Frame() = {ToByte(CommandCode::WritePage), 5, 0, 0, 0, 0, 0, 0};
  ExchangeResult result = line.link.Exchange();
  EXPECT_TRUE(result.firstAck && result.secondAck);
  ASSERT_EQ(line.simulator.Pages().size(), 1u);
  EXPECT_EQ(line.simulator.Pages()[0].size(), 32u);

  line.link.Frame()[1] = 0;
  result = line.link.Exchange();
  EXPECT_TRUE(result.firstAck);
  EXPECT_FALSE(result.secondAck);
  EXPECT_EQ(line.simulator.Pages().size(), 1u);
}

TEST(Exchange, AWithheldAcknowledgementIsWaitedForBoundedly) {
  SimulatedLink line("Tiny2313");
  line.link.Frame() = {ToByte(CommandCode::WritePage), 32, 0, 0, 0, 0, 0, 0};

  line.simulator.SetFaults({.withholdFirstAck = true});
  ExchangeResult result;
  EXPECT_LT(Timed([&] { result = line.link.Exchange(); }), milliseconds(3000));
  EXPECT_FALSE(result.firstAck);
  EXPECT_TRUE(line.simulator.Pages().empty());  // no page without the first acknowledgement

  line.simulator.SetFaults({.withholdSecondAck = true});
  EXPECT_LT(Timed([&] { result = line.link.Exchange(); }), milliseconds(3000));
  EXPECT_TRUE(result.firstAck);
  EXPECT_FALSE(result.secondAck);
}

TEST(Exchange, AMissingPortIsReportedAndTouchesNothing) {
  testing::RecordingUi ui;
  devices::TargetMemory memory;
  const auto opener = MakeSystemPortOpener("/nonexistent/tolvenar-port");
  ProgrammerLink link(*opener, ui, memory);
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  link.Block().fill(0x42);
  EXPECT_EQ(link.Exchange().port, PortFailure::Open);
  EXPECT_EQ(ui.boxes, std::vector{Information("Can`t open COM1 port.")});
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(link.Block()[0], 0x42);
}

TEST(Exchange, APortHeldByAnotherOpenerCannotBeOpened) {
  SimulatedLink line("Mega32");
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  {
    const auto other = MakeSystemPortOpener(line.simulator.Path());
    const auto held = other->Open();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(line.link.Exchange().port, PortFailure::Open);
    EXPECT_EQ(line.ui.boxes, std::vector{Information("Can`t open COM1 port.")});
  }
  // Released: the port is free for the next exchange.
  EXPECT_EQ(line.link.Exchange().replyBytes, 8u);
}

TEST(Exchange, ANonTerminalCannotBeRead) {
  testing::RecordingUi ui;
  devices::TargetMemory memory;
  const auto opener = MakeSystemPortOpener("/dev/null");
  ProgrammerLink link(*opener, ui, memory);
  EXPECT_EQ(link.Exchange().port, PortFailure::ReadStatus);
  EXPECT_EQ(ui.boxes, std::vector{Information("Can`t read status of COM1 port.")});
}

// A port whose settings cannot be read or applied; it notes when it is closed.
class RefusingOpener final : public PortOpener {
 public:
  RefusingOpener(bool canRead, std::vector<std::string>& log) : canRead_(canRead), log_(log) {}
  std::unique_ptr<SerialPort> Open() override { return std::make_unique<Port>(canRead_, log_); }

 private:
  struct Port final : SerialPort {
    Port(bool canRead, std::vector<std::string>& log) : canRead(canRead), log(log) {}
    ~Port() override { log.push_back("closed"); }
    bool ReadSettings() override { return canRead; }
    bool ApplySettings() override { return false; }
    void Prepare() override { log.push_back("prepared"); }
    void Purge() override {}
    std::size_t Write(std::span<const std::uint8_t>) override { return 0; }
    std::size_t Read(std::span<std::uint8_t>) override { return 0; }
    bool WaitForByte() override { return false; }
    bool canRead;
    std::vector<std::string>& log;
  };
  bool canRead_;
  std::vector<std::string>& log_;
};

class LoggingNotifier final : public Notifier {
 public:
  explicit LoggingNotifier(std::vector<std::string>& log) : log_(log) {}
  void ShowInformation(std::string_view text) override { log_.emplace_back(text); }

 private:
  std::vector<std::string>& log_;
};

TEST(Exchange, ASettingsFailureClosesThePortAfterItsBox) {
  struct Case {
    bool canRead;
    PortFailure failure;
    const char* text;
  };
  for (const Case c : {Case{false, PortFailure::ReadStatus, "Can`t read status of COM1 port."},
                       Case{true, PortFailure::Setup, "Can`t setup COM1 port."}}) {
    std::vector<std::string> log;
    RefusingOpener opener(c.canRead, log);
    LoggingNotifier notifier(log);
    devices::TargetMemory memory;
    ProgrammerLink link(opener, notifier, memory);
    EXPECT_EQ(link.Exchange().port, c.failure);
    EXPECT_EQ(log, (std::vector<std::string>{c.text, "closed"}));
  }
}

TEST(Exchange, InterruptedAndShortSystemCallsLoseNoByte) {
  SimulatedLink line("Mega88");
  int calls = 0;
  PosixCalls flaky;
  flaky.ppoll = [&calls](pollfd* fds, nfds_t n, const timespec* t, const sigset_t* s) {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::ppoll(fds, n, t, s);
  };
  flaky.read = [](int fd, void* buffer, std::size_t) { return ::read(fd, buffer, 1); };
  flaky.write = [](int fd, const void* buffer, std::size_t size) {
    return ::write(fd, buffer, std::min<std::size_t>(size, 3));
  };
  const auto opener = MakePosixPortOpener(line.simulator.Path(), flaky);
  ProgrammerLink link(*opener, line.ui, line.memory);
  link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(link.Exchange().replyBytes, 8u);
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0x1E, 0x93, 0x0A, 0x62, 0xDF, 0xF9, 0xFF}));
  EXPECT_GT(calls, 2);
}

}  // namespace
}  // namespace tolvenar::link
