#include "link/serial_port_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "link/timeouts.h"
#include "link/wire_format.h"

namespace tolvenar::link {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor exactly once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::chrono::nanoseconds WireTime(std::size_t bytes) {
  return std::chrono::nanoseconds(1'000'000'000LL * kBitsPerByte * static_cast<long long>(bytes) /
                                  kBaudRate);
}

enum class Readiness { Ready, TimedOut, Interrupted, Gone };

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(FileDescriptor fd, std::shared_ptr<const PosixCalls> calls)
      : fd_(std::move(fd)), calls_(std::move(calls)) {}

  ~PosixSerialPort() override {
    // Give up exclusivity before closing, so that the flag never outlives us
    // on a port that someone else keeps open.
    ::ioctl(fd_.get(), TIOCNXCL);
  }

  bool ReadSettings() override { return ::tcgetattr(fd_.get(), &settings_) == 0; }

  bool ApplySettings() override {
    termios& t = settings_;
    // A raw line that delivers every byte value unchanged: no break or parity
    // marking, no stripping of bit 7, no CR/LF translation, no software flow
    // control (it would swallow 0x11 and 0x13 in flash contents), no echo, no
    // line editing, no signals. Hardware flow control stays as the port has it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;  // receiver on, modem-control lines ignored
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0) return false;
    return ::tcsetattr(fd_.get(), TCSANOW, &t) == 0;
  }

  void Prepare() override {
#ifdef __linux__
    // USB adapters hold short replies back for up to 16 ms unless asked not
    // to, longer than the 10 ms interval time-out. Drivers without the knob refuse.
    serial_struct serial{};
    if (::ioctl(fd_.get(), TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
      serial.flags |= ASYNC_LOW_LATENCY;
      ::ioctl(fd_.get(), TIOCSSERIAL, &serial);
    }
#endif
  }

  void Purge() override { ::tcflush(fd_.get(), TCIOFLUSH); }

  std::size_t Write(std::span<const std::uint8_t> bytes) override {
    const auto deadline = Clock::now() + WireTime(bytes.size()) + kWriteGrace;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = calls_->write(fd_.get(), bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        // The queue is full: flow control holds the line back.
        const Readiness r = Wait(POLLOUT, deadline);
        if (r == Readiness::TimedOut || r == Readiness::Gone) break;
      } else {
        break;
      }
    }
    return sent;
  }

  std::size_t Read(std::span<std::uint8_t> target) override {
    const auto start = Clock::now();
    const auto total = start + ReadTotalTimeout(target.size());
    auto deadline = total;
    std::size_t got = 0;
    while (got < target.size()) {
      const Readiness r = Wait(POLLIN, deadline);
      if (r == Readiness::Interrupted) continue;
      if (r != Readiness::Ready) break;
      const ssize_t n = calls_->read(fd_.get(), target.data() + got, target.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        // From the first byte on, a pause longer than the interval ends the read.
        deadline = std::min(total, Clock::now() + kReadInterval);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        break;  // readable but nothing to read: the port has gone away
      }
    }
    return got;
  }

  bool WaitForByte() override {
    const auto deadline = Clock::now() + kAcknowledgeTimeout;
    std::array<std::uint8_t, 64> discard{};
    for (;;) {
      const Readiness r = Wait(POLLIN, deadline);
      if (r == Readiness::Interrupted) continue;
      if (r != Readiness::Ready) return false;
      // Take the byte off the line: the next wait must see a new one, as the
      // "character received" event does.
      const ssize_t n = calls_->read(fd_.get(), discard.data(), discard.size());
      if (n > 0) return true;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
  }

 private:
  Readiness Wait(short events, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return Readiness::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    pollfd p{fd_.get(), events, 0};
    const int rc = calls_->ppoll(&p, 1, &timeout, nullptr);
    if (rc < 0) return errno == EINTR ? Readiness::Interrupted : Readiness::Gone;
    if (rc == 0) return Readiness::TimedOut;
    if (p.revents & events) return Readiness::Ready;
    return Readiness::Gone;  // hang-up or error without data
  }

  FileDescriptor fd_;
  std::shared_ptr<const PosixCalls> calls_;  // shared with the opener, which may go first
  termios settings_{};
};

class PosixPortOpener final : public PortOpener {
 public:
  PosixPortOpener(std::string path, PosixCalls calls)
      : path_(std::move(path)), calls_(std::make_shared<const PosixCalls>(std::move(calls))) {}

  std::unique_ptr<SerialPort> Open() override {
    // Non-blocking, so that neither the open nor a stalled line can hang us.
    FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    // Exclusive use: the advisory lock holds against every other opener, root
    // included; TIOCEXCL also turns away openers that do not lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
    ::ioctl(fd.get(), TIOCEXCL);  // not a terminal: the settings read fails next
    return std::make_unique<PosixSerialPort>(std::move(fd), calls_);
  }

 private:
  std::string path_;
  std::shared_ptr<const PosixCalls> calls_;
};

}  // namespace

std::string DefaultPortPath() {
  const char* named = std::getenv("TOLVENAR_COM1");
  return named != nullptr && *named != '\0' ? named : "/dev/ttyS0";
}

std::unique_ptr<PortOpener> MakePosixPortOpener(std::string path, PosixCalls calls) {
  return std::make_unique<PosixPortOpener>(std::move(path), std::move(calls));
}

std::unique_ptr<PortOpener> MakeSystemPortOpener(std::string path) {
  return MakePosixPortOpener(std::move(path));
}

}  // namespace tolvenar::link
