// The POSIX serial port on its system-call seam, against a line whose clock
// and bytes the test controls: the time-out rules hold to the millisecond,
// whatever the machine is doing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/serial_port_posix.h"
#include "link/timeouts.h"
#include "link/wire_format.h"

namespace tolvenar::link {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// A line on which time passes only when the port waits. The device's bytes
// are scheduled at their arrival times; a wait that the process would
// oversleep (it was not scheduled) can be injected.
class VirtualLine {
 public:
  using Clock = os::PosixCalls::Clock;

  // The device sends these bytes, arriving at these times after the start.
  void Arrive(milliseconds at, const Bytes& bytes) {
    // Each byte is queued at Start() plus its offset. The stable sort keeps bytes that share an
    // arrival time in the order they were given, including bytes from earlier calls.
    for (const std::uint8_t byte : bytes) incoming_.push_back({Start() + at, byte});
    std::stable_sort(incoming_.begin(), incoming_.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
  }
  // The wait with this index (from 0) returns this much after its deadline,
  // whatever arrived meanwhile.
  void Oversleep(int wait, milliseconds by) { oversleep_ = {wait, by}; }
  // Flow control holds every write back.
  void Stall() { stalled_ = true; }

  // Time moves only inside Poll, so this is the virtual time the port spent waiting since Start().
  Clock::duration Elapsed() const { return now_ - Start(); }
  const std::vector<std::string>& Log() const { return log_; }

  // Every lambda captures this, so the line must outlive every opener and port built on the
  // returned table.
  std::shared_ptr<const os::PosixCalls> Calls() {
    os::PosixCalls calls;
    calls.now = [this] { return now_; };
    // Opening always succeeds and returns kFd, which the other calls ignore.
    calls.open = [this](const char*, int, mode_t) { return Note("open", kFd); };
    calls.close = [this](int) { return Note("close", 0); };
    calls.flock = [](int, int) { return 0; };
    // Only the two exclusive-mode requests succeed, and they are logged. Any other request fails.
    calls.ioctl = [this](int, unsigned long request, void*) {
      if (request == TIOCEXCL) return Note("exclusive", 0);
      if (request == TIOCNXCL) return Note("not exclusive", 0);
      errno = ENOTTY;  // no serial_struct here
      return -1;
    };
    calls.tcgetattr = [](int, termios* t) {
      *t = termios{};
      return 0;
    };
    calls.tcsetattr = [](int, int, const termios*) { return 0; };
    // Flushing input drops only bytes that have already arrived (at <= now_). Bytes scheduled
    // later still come. TCOFLUSH logs "discard output"; every other queue logs "purge".
    calls.tcflush = [this](int, int queue) {
      if (queue == TCIOFLUSH || queue == TCIFLUSH)
        std::erase_if(incoming_, [&](const auto& b) { return b.at <= now_; });
      return Note(queue == TCOFLUSH ? "discard output" : "purge", 0);
    };
    // Unless stalled, the whole buffer is taken at once. A stalled write fails like a full
    // non-blocking descriptor.
    calls.write = [this](int, const void*, std::size_t size) -> ssize_t {
      if (stalled_) {
        errno = EAGAIN;
        return -1;
      }
      return static_cast<ssize_t>(size);
    };
    // Hands over only bytes whose time has come, in arrival order, up to size, and never moves
    // time. With nothing ready it fails with EAGAIN, as a non-blocking read does.
    calls.read = [this](int, void* buffer, std::size_t size) -> ssize_t {
      auto* out = static_cast<std::uint8_t*>(buffer);
      std::size_t n = 0;
      while (n < size && !incoming_.empty() && incoming_.front().at <= now_) {
        out[n++] = incoming_.front().byte;
        incoming_.pop_front();
      }
      if (n == 0) errno = EAGAIN;
      return n == 0 ? -1 : static_cast<ssize_t>(n);
    };
    // The port's timespec is turned into a duration. Only the first descriptor is looked at.
    calls.ppoll = [this](pollfd* fd, nfds_t, const timespec* timeout, const sigset_t*) {
      return Poll(
          *fd, std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec));
    };
    return std::make_shared<const os::PosixCalls>(std::move(calls));
  }

 private:
  static constexpr int kFd = 77;
  struct Incoming {
    Clock::time_point at;
    std::uint8_t byte;
  };

  // A fixed origin that every arrival time and now_ are measured from, so Elapsed() starts at
  // zero.
  static Clock::time_point Start() { return Clock::time_point(std::chrono::hours(1)); }

  int Note(const char* call, int result) {
    log_.emplace_back(call);
    return result;
  }

  // For a write poll, the line is ready at once unless stalled; a stalled line uses up the whole
  // timeout. For a read poll, already-arrived bytes are ready with no time passing, and a zero
  // timeout is only a check. Otherwise time jumps to the next arrival if it falls within the
  // timeout, or to the deadline. For example, at 0 ms with a 10 ms timeout and a byte due at 4 ms,
  // now_ becomes 4 ms and POLLIN is reported.
  int Poll(pollfd& fd, Clock::duration timeout) {
    fd.revents = 0;
    if (fd.events & POLLOUT) {
      if (!stalled_) {
        fd.revents = POLLOUT;
        return 1;
      }
      now_ += timeout;
      return 0;
    }
    const bool queued = !incoming_.empty() && incoming_.front().at <= now_;
    if (queued) {
      fd.revents = POLLIN;
      return 1;
    }
    if (timeout == Clock::duration::zero()) return 0;
    // waits_ counts only waits that found nothing queued, and only while an oversleep is set. The
    // chosen wait reports a timeout even if bytes arrived meanwhile; those bytes stay queued for
    // the next read.
    if (oversleep_ && oversleep_->first == waits_++) {
      now_ += timeout + oversleep_->second;
      return 0;
    }
    if (!incoming_.empty() && incoming_.front().at <= now_ + timeout) {
      now_ = incoming_.front().at;
      fd.revents = POLLIN;
      return 1;
    }
    now_ += timeout;
    return 0;
  }

  Clock::time_point now_ = Start();
  std::deque<Incoming> incoming_;
  // The index of the wait to oversleep, and by how much.
  std::optional<std::pair<int, milliseconds>> oversleep_;
  int waits_ = 0;
  bool stalled_ = false;
  std::vector<std::string> log_;
};

// The port is declared after its opener, so it is destroyed first.
struct Opened {
  std::unique_ptr<PortOpener> opener;
  std::unique_ptr<SerialPort> port;
};

// port stays null if Open() fails; callers check.
Opened OpenOn(VirtualLine& line) {
  Opened opened{MakePosixPortOpener("/dev/virtual", line.Calls()), nullptr};
  opened.port = opened.opener->Open().port;
  return opened;
}

// wanted is the buffer size, got is the expected count, and ends is the expected Elapsed().
struct ReadCase {
  const char* name;
  std::size_t wanted;
  std::vector<std::pair<milliseconds, Bytes>> arrivals;
  std::size_t got;
  milliseconds ends;  // when the read returns
};

// Lets the test framework show each case by its name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PosixPortRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PosixPortRead, EndsOnCountTotalOrInterval) {
  const ReadCase& c = GetParam();
  VirtualLine line;
  for (const auto& [at, bytes] : c.arrivals) line.Arrive(at, bytes);
  const Opened opened = OpenOn(line);
  ASSERT_NE(opened.port, nullptr);

  // 0xEE marks bytes the read must not touch.
  Bytes target(c.wanted, 0xEE);
  EXPECT_EQ(opened.port->Read(target), c.got);
  EXPECT_EQ(line.Elapsed(), c.ends);
  // What did not arrive keeps the buffer's earlier content.
  EXPECT_TRUE(std::all_of(target.begin() + static_cast<std::ptrdiff_t>(c.got), target.end(),
                          [](std::uint8_t b) { return b == 0xEE; }));
}

// The silent cases need a total window of 10 ms a byte plus 10 ms: 8 bytes give 90, 2 give 30, 128
// give 1290. The pause cases need a 10 ms interval after the last byte: bytes at 2 ms end the read
// at 12, so bytes at 13 are missed and bytes at 11 are caught. In total_cuts_a_slow_trickle, the
// second byte at 33 ms lands past the 30 ms total.
INSTANTIATE_TEST_SUITE_P(
    Windows, PosixPortRead,
    ::testing::Values(
        ReadCase{"silent_frame", 8, {}, 0, milliseconds(90)},
        ReadCase{"silent_word", 2, {}, 0, milliseconds(30)},
        ReadCase{"silent_block", 128, {}, 0, milliseconds(1290)},
        ReadCase{"complete_early", 8, {{milliseconds(3), Bytes(8, 1)}}, 8, milliseconds(3)},
        ReadCase{"first_byte_late_in_the_window",
                 8,
                 {{milliseconds(85), Bytes(8, 1)}},
                 8,
                 milliseconds(85)},
        ReadCase{"pause_longer_than_the_interval",
                 8,
                 {{milliseconds(2), Bytes(2, 1)}, {milliseconds(13), Bytes(6, 2)}},
                 2,
                 milliseconds(12)},
        ReadCase{"pause_within_the_interval",
                 8,
                 {{milliseconds(2), Bytes(2, 1)}, {milliseconds(11), Bytes(6, 2)}},
                 8,
                 milliseconds(11)},
        ReadCase{"total_cuts_a_slow_trickle",
                 2,
                 {{milliseconds(25), Bytes(1, 1)}, {milliseconds(33), Bytes(1, 2)}},
                 1,
                 milliseconds(30)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PosixPort, AWaitThatWakesLateKeepsTheBytesThatWaited) {
  struct Case {
    const char* name;
    int wait;  // the wait that oversleeps its deadline by 150 ms
  };
  // The whole reply has arrived within 2 ms, 4 bytes at a time.
  const Case cases[] = {{"past the total", 0}, {"past the interval", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLine line;
    line.Arrive(milliseconds(1), {1, 2, 3, 4});
    line.Arrive(milliseconds(2), {5, 6, 7, 8});
    // Wait 0 is the first wait, and wait 1 follows the first four bytes. Either way time jumps 150
    // ms past the deadline while all eight bytes are already queued.
    line.Oversleep(c.wait, milliseconds(150));
    const Opened opened = OpenOn(line);
    Bytes target(8, 0);
    EXPECT_EQ(opened.port->Read(target), 8u);
    EXPECT_EQ(target, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }

  VirtualLine line;
  line.Arrive(milliseconds(10), {0x06});
  // The acknowledgement arrived at 10 ms, long before the late wake, so it still counts.
  line.Oversleep(0, milliseconds(1500));
  EXPECT_TRUE(OpenOn(line).port->WaitForByte());
}

TEST(PosixPort, AcknowledgementAndWriteWaitsGiveUpOnTime) {
  {
    VirtualLine line;
    const Opened opened = OpenOn(line);
    // With nothing arriving, the wait takes exactly kAcknowledgeTimeout of virtual time.
    EXPECT_FALSE(opened.port->WaitForByte());
    EXPECT_EQ(line.Elapsed(), kAcknowledgeTimeout);
  }
  {
    VirtualLine line;
    line.Stall();
    const Opened opened = OpenOn(line);
    // A stalled line accepts nothing, so no bytes are reported written. Since each stalled poll
    // consumes its whole timeout, elapsed time equals the port's write deadline; the bound of
    // under 1 ms above allows for rounding.
    EXPECT_EQ(opened.port->Write(Bytes(128, 0)), 0u);
    EXPECT_GE(line.Elapsed(), kWriteGrace + WireTime(128));
    EXPECT_LT(line.Elapsed(), kWriteGrace + WireTime(128) + milliseconds(1));
  }
}

// A call cut short by the system or by the line leaves its reason; a read that
// only ran out of time, as with a silent device, leaves none.
TEST(PosixPort, AFailureOnTheLineLeavesTheSystemsReason) {
  struct Case {
    const char* name;
    std::function<void(os::PosixCalls&)> fault;
    std::function<bool(SerialPort&)> call;  // true: it did what was asked
    const char* reason;
  };
  const auto read8 = [](SerialPort& port) {
    Bytes reply(8);
    return port.Read(reply) == 8;
  };
  // Returns a lambda that takes any arguments and fails with the given errno, so it can replace
  // write, read or tcgetattr.
  const auto failing = [](int error) {
    return [error](auto&&...) -> ssize_t {
      errno = error;
      return -1;
    };
  };
  const Case cases[] = {
      {"silent", [](os::PosixCalls&) {}, read8, ""},
      {"flow control", [](os::PosixCalls&) {},
       [](SerialPort& port) { return port.Write(Bytes(8, 0)) == 8; },
       "flow control held the output back"},
      {"write error", [&](os::PosixCalls& c) { c.write = failing(EIO); },
       [](SerialPort& port) { return port.Write(Bytes(8, 0)) == 8; }, "Input/output error"},
      {"hang-up",
       [](os::PosixCalls& c) {
         // The device hangs up on every wait.
         c.ppoll = [](pollfd* fd, nfds_t, const timespec*, const sigset_t*) {
           fd->revents = POLLHUP;
           return 1;
         };
       },
       read8, "the device hung up"},
      {"read error",
       [&](os::PosixCalls& c) {
         // Every wait reports the line readable, so the read itself is reached and fails.
         c.ppoll = [](pollfd* fd, nfds_t, const timespec*, const sigset_t*) {
           fd->revents = POLLIN;
           return 1;
         };
         c.read = failing(EIO);
       },
       read8, "Input/output error"},
      {"settings of a file", [&](os::PosixCalls& c) { c.tcgetattr = failing(ENOTTY); },
       [](SerialPort& port) { return port.ReadSettings(); },
       "not a serial port (Inappropriate ioctl for device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLine line;
    // Stalling lives on the line, not in the call table, so this case is set up here.
    if (std::string_view(c.name) == "flow control") line.Stall();
    // The copied table still drives this line, so only the calls a fault replaces stop using it.
    os::PosixCalls calls = *line.Calls();
    c.fault(calls);
    const auto opener =
        MakePosixPortOpener("/dev/virtual", std::make_shared<const os::PosixCalls>(calls));
    const std::unique_ptr<SerialPort> port = opener->Open().port;
    ASSERT_NE(port, nullptr);
    // The expected reasons show a read that merely timed out leaves LastFailure() empty.
    EXPECT_FALSE(c.call(*port));
    EXPECT_EQ(port->LastFailure(), c.reason);
  }
}

TEST(PosixPort, ClosingDiscardsUnsentOutputFirst) {
  VirtualLine line;
  {
    Opened opened = OpenOn(line);
    ASSERT_NE(opened.port, nullptr);
    // Leaving the scope closes the port. The log requires closing to drop exclusive mode and
    // discard output before the descriptor is closed.
    opened.port->Purge();
  }
  EXPECT_EQ(line.Log(), (std::vector<std::string>{"open", "exclusive", "purge", "not exclusive",
                                                  "discard output", "close"}));
}

}  // namespace
}  // namespace tolvenar::link
