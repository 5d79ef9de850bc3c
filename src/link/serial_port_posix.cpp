#include "link/serial_port_posix.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "link/com1_choice.h"
#ifdef __linux__
#include "link/any_rate_linux.h"
#endif
#include "link/timeouts.h"
#include "link/wire_format.h"
#include "os/retry.h"
#include "os/unique_fd.h"

namespace tolvenar::link {
namespace {

using Clock = os::PosixCalls::Clock;

enum class Readiness { Ready, TimedOut, Gone };

std::string SystemText(int error) { return std::generic_category().message(error); }

// A regular file, a pipe or a terminal that is no serial port has no line settings.
std::string SettingsFailure(int error) {
  if (error == ENOTTY || error == EINVAL) return "not a serial port (" + SystemText(error) + ")";
  return SystemText(error);
}

class PosixSerialPort final : public SerialPort {
 public:
  // Takes over fd, which must be open, locked and exclusive.
  PosixSerialPort(os::UniqueFd fd, std::shared_ptr<const os::PosixCalls> calls)
      : fd_(std::move(fd)), calls_(std::move(calls)) {}

  ~PosixSerialPort() override {
    // Exclusivity goes first, so that the flag never outlives us on a port
    // that someone else keeps open.
    calls_->ioctl(fd_.Get(), TIOCNXCL, nullptr);
    // Output that hardware flow control holds back would make close() wait
    // for it up to the port's closing wait (30 s by default); once the
    // exchange is over nothing still queued is wanted. Closing fd_ then also
    // releases the advisory lock.
    calls_->tcflush(fd_.Get(), TCOFLUSH);
  }

  bool ReadSettings() override {
    failure_.clear();
    if (calls_->tcgetattr(fd_.Get(), &settings_) == 0) return true;
    failure_ = SettingsFailure(errno);
    return false;
  }

  bool ApplySettings() override {
    failure_.clear();
    termios& t = settings_;
    // A raw line that delivers every byte value unchanged: no break or parity
    // marking, no stripping of bit 7, no CR/LF translation, no software flow
    // control (it would swallow 0x11 and 0x13 in flash contents), no echo, no
    // line editing, no signals. Hardware flow control stays as the port has it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // DTR stays raised when the port closes: boards that reset on its edge
    // would otherwise restart the programmer at every exchange.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL);
    t.c_cflag |= CS8 | CREAD | CLOCAL;  // receiver on, modem-control lines ignored
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 ||
        calls_->tcsetattr(fd_.Get(), TCSANOW, &t) != 0) {
      failure_ = SettingsFailure(errno);
      return false;
    }
    return true;
  }

  bool SetRate(std::uint32_t baud) override {
    failure_.clear();
#ifdef __linux__
    const bool set = SetAnyRate(fd_.Get(), baud, calls_->ioctl);
#else
    // The BSDs and macOS take the rate itself as a speed.
    termios t{};
    const bool set = calls_->tcgetattr(fd_.Get(), &t) == 0 &&
                     ::cfsetspeed(&t, static_cast<speed_t>(baud)) == 0 &&
                     calls_->tcsetattr(fd_.Get(), TCSANOW, &t) == 0;
#endif
    if (!set) {
      failure_ = "cannot set the line to " + std::to_string(baud) + " baud: " + SystemText(errno);
      return false;
    }
    Wait(0, calls_->now() + kRateSettle);
    return true;
  }

  void Prepare() override {
#ifdef __linux__
    // USB adapters hold short replies back for up to 16 ms unless asked not
    // to, longer than the 10 ms interval time-out. Drivers without the knob refuse.
    serial_struct serial{};
    if (calls_->ioctl(fd_.Get(), TIOCGSERIAL, &serial) == 0 &&
        !(serial.flags & ASYNC_LOW_LATENCY)) {
      serial.flags |= ASYNC_LOW_LATENCY;
      calls_->ioctl(fd_.Get(), TIOCSSERIAL, &serial);
    }
#endif
  }

  void Purge() override { calls_->tcflush(fd_.Get(), TCIOFLUSH); }

  std::size_t Write(std::span<const std::uint8_t> bytes) override {
    failure_.clear();
    const auto deadline = calls_->now() + WireTime(bytes.size()) + kWriteGrace;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = os::RetryOnInterrupt(
          [&] { return calls_->write(fd_.Get(), bytes.data() + sent, bytes.size() - sent); });
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        // The queue is full: flow control holds the line back.
        const Readiness r = Wait(POLLOUT, deadline);
        if (r == Readiness::TimedOut) failure_ = "flow control held the output back";
        if (r != Readiness::Ready) break;
      } else {
        failure_ = n < 0 ? SystemText(errno) : "the device took no byte";
        break;
      }
    }
    return sent;
  }

  std::size_t Read(std::span<std::uint8_t> target) override {
    failure_.clear();
    const auto total = calls_->now() + ReadTotalTimeout(target.size());
    auto deadline = total;
    std::size_t got = 0;
    while (got < target.size()) {
      const Readiness r = Wait(POLLIN, deadline);
      if (r == Readiness::Gone) break;
      std::optional<std::size_t> n;
      if (r == Readiness::TimedOut) {
        // A process that was not scheduled for a while wakes after its
        // deadline; bytes that have waited in the driver all along still count.
        n = TakeQueued(target.subspan(got));
        if (!n || *n == 0 || calls_->now() >= total) {
          got += n.value_or(0);
          break;
        }
      } else {
        n = ReadAvailable(target.subspan(got));
        if (!n) break;  // readable but nothing to read: the port has gone away
        if (*n == 0) continue;
      }
      got += *n;
      // From the first byte on, a pause longer than the interval ends the read.
      deadline = std::min(total, calls_->now() + kReadInterval);
    }
    return got;
  }

  bool WaitForByte() override {
    failure_.clear();
    const auto deadline = calls_->now() + kAcknowledgeTimeout;
    // The byte is taken off the line: the next wait must see a new one, as the
    // "character received" event does.
    std::array<std::uint8_t, 64> discard{};
    for (;;) {
      const Readiness r = Wait(POLLIN, deadline);
      if (r == Readiness::Gone) return false;
      if (r == Readiness::TimedOut) return TakeQueued(discard).value_or(0) > 0;
      const std::optional<std::size_t> n = ReadAvailable(discard);
      if (!n) return false;
      if (*n > 0) return true;
    }
  }

  std::string LastFailure() const override { return failure_; }

 private:
  Readiness Wait(short events, Clock::time_point deadline) {
    pollfd p{fd_.Get(), events, 0};
    const int rc = os::RetryOnInterrupt([&] {
      const auto now = calls_->now();
      if (now >= deadline) return 0;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
      p.revents = 0;
      return calls_->ppoll(&p, 1, &timeout, nullptr);
    });
    if (rc < 0) {
      failure_ = SystemText(errno);
      return Readiness::Gone;
    }
    if (rc == 0) return Readiness::TimedOut;
    if (p.revents & events) return Readiness::Ready;
    failure_ = p.revents & POLLHUP ? "the device hung up" : "an error on the line";
    return Readiness::Gone;  // hang-up or error without data
  }

  // What the driver holds right now, without waiting. nullopt: the port has gone.
  std::optional<std::size_t> TakeQueued(std::span<std::uint8_t> into) {
    static constexpr timespec kNoWait{0, 0};
    pollfd p{fd_.Get(), POLLIN, 0};
    const int rc = os::RetryOnInterrupt([&] { return calls_->ppoll(&p, 1, &kNoWait, nullptr); });
    if (rc < 0) {
      failure_ = SystemText(errno);
      return std::nullopt;
    }
    if (rc == 0 || !(p.revents & POLLIN)) return 0;
    return ReadAvailable(into);
  }

  // Reads from a descriptor that reported readable. 0: nothing after all;
  // nullopt: end of file or an error, that is, the port has gone away.
  std::optional<std::size_t> ReadAvailable(std::span<std::uint8_t> into) {
    const ssize_t n =
        os::RetryOnInterrupt([&] { return calls_->read(fd_.Get(), into.data(), into.size()); });
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EAGAIN) return 0;
    failure_ = n < 0 ? SystemText(errno) : "the device has gone away";
    return std::nullopt;
  }

  os::UniqueFd fd_;
  std::shared_ptr<const os::PosixCalls> calls_;  // shared with the opener, which may go first
  termios settings_{};
  std::string failure_;  // see LastFailure
};

class PosixPortOpener final : public PortOpener {
 public:
  PosixPortOpener(std::string path, std::shared_ptr<const os::PosixCalls> calls)
      : path_(std::move(path)), calls_(std::move(calls)) {}

  OpenedPort Open() override {
    // Non-blocking, so that neither the open nor a stalled line can hang us.
    os::UniqueFd fd(calls_->open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0),
                    calls_);
    if (!fd.Valid()) return Failure(errno);
    // Exclusive use: the advisory lock holds against every other opener, root
    // included; TIOCEXCL also turns away openers that do not lock.
    if (calls_->flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return Failure(errno);
    calls_->ioctl(fd.Get(), TIOCEXCL, nullptr);  // not a terminal: the settings read fails next
    return {std::make_unique<PosixSerialPort>(std::move(fd), calls_), {}};
  }

 private:
  OpenedPort Failure(int error) const {
    // EBUSY: another program holds the port exclusively (TIOCEXCL).
    std::string reason =
        error == EWOULDBLOCK || error == EBUSY ? "in use by another program" : SystemText(error);
    return {nullptr, "cannot open " + path_ + " (COM1): " + reason, std::move(reason)};
  }

  std::string path_;
  std::shared_ptr<const os::PosixCalls> calls_;
};

}  // namespace

PortChoice DefaultPort() {
  const char* named = std::getenv("TOLVENAR_COM1");
  return ChooseCom1(named != nullptr ? named : "", {"/dev", ReportsKnownUart});
}

std::string PortDevicePath(const std::string& name) { return name; }

std::unique_ptr<PortOpener> MakePosixPortOpener(std::string path,
                                                std::shared_ptr<const os::PosixCalls> calls) {
  return std::make_unique<PosixPortOpener>(std::move(path), std::move(calls));
}

std::unique_ptr<PortOpener> MakeSystemPortOpener(std::string path) {
  return MakePosixPortOpener(std::move(path));
}

}  // namespace tolvenar::link
