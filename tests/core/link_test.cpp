#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "link/programmer_link.h"
#include "link/serial_port_posix.h"
#include "os/unique_fd.h"
#include "support/link_cases.h"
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

// The table shared with the Windows tests, through a pseudo-terminal.
class OverAPseudoTerminal : public ::testing::TestWithParam<testing::LinkCase> {};

// The in-process simulator, as the shared cases drive it.
struct PtyDevice {
  sim::PtySimulator& simulator;
  void SetFault(const testing::LineFault& fault) {
    simulator.SetFaults({.silent = fault.silent,
                         .answerOnly = fault.answerOnly,
                         .lateRest = fault.lateRest,
                         .withholdFirstAck = fault.withholdFirstAck,
                         .withholdSecondAck = fault.withholdSecondAck});
  }
  std::vector<CommandFrame> Frames() const { return simulator.Frames(); }
  std::vector<std::vector<std::uint8_t>> Pages() const { return simulator.Pages(); }
};

TEST_P(OverAPseudoTerminal, Exchange) {
  SimulatedLink line(GetParam().chip);
  PtyDevice device{line.simulator};
  testing::RunLinkCase(GetParam(), device, line.link, line.ui);
}

INSTANTIATE_TEST_SUITE_P(LinkCases, OverAPseudoTerminal, ::testing::ValuesIn(testing::LinkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The rule itself is checked to the millisecond on a virtual line
// (serial_port_test.cpp); on a real line a silent device costs its window.
TEST(Exchange, ASilentDeviceCostsTheWholeReadWindow) {
  SimulatedLink line("Mega32");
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
    EXPECT_EQ(result.replyBytes, 0u);
  }
}

TEST(Exchange, AMissingPortIsReportedAndTouchesNothing) {
  const auto opener = MakeSystemPortOpener("/nonexistent/tolvenar-port");
  // The box says "COM1"; the terminal learns which device and why.
  EXPECT_EQ(testing::ExchangeOnAMissingPort(*opener),
            std::vector<std::string>{
                "cannot open /nonexistent/tolvenar-port (COM1): No such file or directory"});
}

TEST(Exchange, APortHeldByAnotherOpenerCannotBeOpened) {
  SimulatedLink line("Mega32");
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  {
    const auto other = MakeSystemPortOpener(line.simulator.Path());
    const OpenedPort held = other->Open();
    ASSERT_NE(held.port, nullptr);
    EXPECT_EQ(line.link.Exchange().port, PortFailure::Open);
    EXPECT_EQ(line.ui.boxes, std::vector{Information("Can`t open COM1 port.")});
    EXPECT_EQ(line.ui.details, std::vector<std::string>{"cannot open " + line.simulator.Path() +
                                                        " (COM1): in use by another program"});
  }
  // Released: the port is free for the next exchange.
  EXPECT_EQ(line.link.Exchange().replyBytes, 8u);
}

// The box keeps the window's words; the result says what the device is not.
TEST(Exchange, ANonTerminalCannotBeRead) {
  testing::RecordingUi ui;
  const auto opener = MakeSystemPortOpener("/dev/null");
  ProgrammerLink link(*opener, ui);
  const ExchangeResult result = link.Exchange();
  EXPECT_EQ(result.port, PortFailure::ReadStatus);
  EXPECT_EQ(result.reason, "not a serial port (Inappropriate ioctl for device)");
  EXPECT_EQ(FailureText(result, "no reply"),
            "cannot read the port's settings: not a serial port (Inappropriate ioctl for device)");
  EXPECT_EQ(ui.boxes, std::vector{Information("Can`t read status of COM1 port.")});
}

// A port that plays a script: whether its settings can be read and applied,
// and a log of what the exchange did with it.
struct PortScript {
  bool canRead = true;
  bool canApply = true;
  std::vector<std::string> log;
  std::string failure{};  // what the port says of its last refusal
};

class ScriptedOpener final : public PortOpener {
 public:
  explicit ScriptedOpener(PortScript& script) : script_(script) {}
  OpenedPort Open() override { return {std::make_unique<Port>(script_), {}}; }

 private:
  struct Port final : SerialPort {
    explicit Port(PortScript& script) : script(script) {}
    ~Port() override { script.log.push_back("closed"); }
    bool ReadSettings() override { return script.canRead; }
    bool ApplySettings() override { return script.canApply; }
    void Prepare() override {}
    void Purge() override { script.log.push_back("purge"); }
    std::size_t Write(std::span<const std::uint8_t> bytes) override {
      script.log.push_back("write " + std::to_string(bytes.size()));
      return bytes.size();
    }
    std::size_t Read(std::span<std::uint8_t> target) override {
      script.log.push_back("read " + std::to_string(target.size()));
      return 0;
    }
    bool WaitForByte() override {
      script.log.push_back("ack");
      return true;
    }
    std::string LastFailure() const override { return script.failure; }
    PortScript& script;
  };
  PortScript& script_;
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
    PortScript script{.canRead = c.canRead, .canApply = false, .log = {}, .failure = "refused"};
    ScriptedOpener opener(script);
    LoggingNotifier notifier(script.log);
    ProgrammerLink link(opener, notifier);
    const ExchangeResult result = link.Exchange();
    EXPECT_EQ(result.port, c.failure);
    EXPECT_EQ(result.reason, "refused");
    EXPECT_EQ(script.log, (std::vector<std::string>{c.text, "closed"}));
  }
}

TEST(Exchange, WhatFollowsTheFrameDependsOnTheCode) {
  struct Case {
    const char* name;
    CommandFrame frame;
    std::vector<std::string> log;
  };
  // Tiny2313: page size 32. Frame byte 1 only says whether a page follows.
  const Case cases[] = {
      {"page", {5, 5, 0, 0, 0, 0, 0, 0}, {"purge", "write 8", "ack", "write 32", "ack", "closed"}},
      {"no page", {5, 0, 0, 0, 0, 0, 0, 0}, {"purge", "write 8", "ack", "closed"}},
      {"block", {6, 0, 0, 0, 0, 0, 0, 0}, {"purge", "write 8", "read 128", "closed"}},
      {"word", {7, 0, 0, 0, 0, 0, 0, 0}, {"purge", "write 8", "read 2", "closed"}},
      {"finish", {0, 0, 0, 0, 0, 0, 0, 0}, {"purge", "write 8", "read 8", "closed"}},
      {"unknown code", {200, 0, 0, 0, 0, 0, 0, 0}, {"purge", "write 8", "read 8", "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortScript script;
    ScriptedOpener opener(script);
    LoggingNotifier notifier(script.log);
    ProgrammerLink link(opener, notifier);
    link.Sizes() = {32, 2048};
    link.Frame() = c.frame;
    link.Exchange();
    EXPECT_EQ(script.log, c.log);
  }
}

TEST(Exchange, ThePortStaysExclusiveForOrdinaryUsersAndIsFreedOnClose) {
  // TIOCEXCL binds only processes without CAP_SYS_ADMIN, so as root the check
  // runs in a child that has given up root.
  SimulatedLink line("Mega16");
  const auto check = [&]() -> int {
    const auto opener = MakeSystemPortOpener(line.simulator.Path());
    for (int i = 0; i < 5; ++i) {
      const OpenedPort opened = opener->Open();
      if (!opened.port) return 1;
      // An opener that does not take the lock is turned away too.
      const int intruder = ::open(line.simulator.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (intruder >= 0) {
        ::close(intruder);
        return 2;
      }
    }
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(line.simulator.Path().c_str(), kNobody, kNobody), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(100);
    }
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A port left in a terminal's cooked state by some other program: the
// exchange must make it a raw 8N1 line at 115200 baud and carry every byte
// value unchanged both ways, leaving hardware flow control as it found it.
class CookedPort : public ::testing::TestWithParam<bool> {};

TEST_P(CookedPort, BecomesARawLine) {
  const bool hardwareFlowControl = GetParam();
  SimulatedLink line("Mega88");
  const os::UniqueFd port(::open(line.simulator.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(port.Valid());
  termios cooked{};
  ASSERT_EQ(::tcgetattr(port.Get(), &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL | INLCR | IXON | ISTRIP | BRKINT;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_cflag = (cooked.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB | HUPCL;
  if (hardwareFlowControl) {
    cooked.c_cflag |= CRTSCTS;
  } else {
    cooked.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  ASSERT_EQ(::cfsetspeed(&cooked, B9600), 0);
  ASSERT_EQ(::tcsetattr(port.Get(), TCSANOW, &cooked), 0);

  // PC to device: a fuse write whose frame holds every troublesome value.
  const CommandFrame troublesome{2, 0x00, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF};
  line.link.Frame() = troublesome;
  EXPECT_EQ(line.link.Exchange().replyBytes, 8u);
  ASSERT_FALSE(line.simulator.Frames().empty());
  EXPECT_EQ(line.simulator.Frames().front(), troublesome);

  termios t{};
  ASSERT_EQ(::tcgetattr(port.Get(), &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);  // ECHOE needs ICANON
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | HUPCL | CREAD | CLOCAL),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, hardwareFlowControl);

  // Device to PC: a chip read whose reply holds them all.
  sim::ChipState chip = *line.simulator.Chip();
  chip.signature = {0x00, 0x0A, 0x0D};
  chip.lowFuse = 0x11;
  chip.highFuse = 0x13;
  chip.extendedFuse = 0x7F;
  chip.lock = 0xFF;
  line.simulator.SetChip(chip);
  line.link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(line.link.Exchange().replyBytes, 8u);
  // The simulated device answers Read Chip with its code in byte 0.
  EXPECT_EQ(line.link.Frame(), (CommandFrame{1, 0x00, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF}));
}

INSTANTIATE_TEST_SUITE_P(HardwareFlowControl, CookedPort, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CrtsctsOn" : "CrtsctsOff"; });

TEST(Exchange, InterruptedAndShortSystemCallsLoseNoByte) {
  SimulatedLink line("Mega88");
  int calls = 0;
  os::PosixCalls flaky;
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
  const auto opener =
      MakePosixPortOpener(line.simulator.Path(), std::make_shared<const os::PosixCalls>(flaky));
  ProgrammerLink link(*opener, line.ui);
  link.Sizes() = line.link.Sizes();
  // The frame goes out in three writes. A machine that holds the test up
  // between two of them for longer than the device waits inside a frame
  // (10 ms) breaks it, and the device drops it as a real one would: the
  // exchange is tried again then. A byte lost or doubled would fail every try.
  ExchangeResult result;
  for (int attempt = 0; attempt < 3 && result.replyBytes != 8u; ++attempt) {
    link.Frame() = {1, 0, 0, 0, 0, 0, 0, 0};
    result = link.Exchange();
  }
  EXPECT_EQ(result.replyBytes, 8u);
  EXPECT_EQ(link.Frame(), (CommandFrame{1, 0x1E, 0x93, 0x0A, 0x62, 0xDF, 0xF9, 0xFF}));
  EXPECT_GT(calls, 2);
}

}  // namespace
}  // namespace tolvenar::link
