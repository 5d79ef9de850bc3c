#include "simulator/programmer_simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "os/retry.h"
#include "os/unique_fd.h"
#include "pty/pseudo_terminal.h"

namespace tolvenar::sim {
namespace {

using Nanos = std::chrono::nanoseconds;

// Above every ordinary process, below the kernel's interrupt threads (50).
constexpr int kRealTimePriority = 10;
// After a hang-up the master reports readiness without end; this pause keeps
// that from becoming a busy loop, which at real-time priority would starve
// the machine.
constexpr Nanos kHangupBackoff = std::chrono::milliseconds(20);
// An answer that the other side does not take within this long is dropped
// rather than blocking the device for good.
constexpr Nanos kWriteStall = std::chrono::milliseconds(100);
// How late a sleep wakes up, roughly: the stretch that Pacing::spin spins.
constexpr Nanos kSpinSpan = std::chrono::microseconds(60);

Nanos Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

timespec ToTimespec(Nanos t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((t - secs).count())};
}

// A failure here is reported as an exception from the constructor: a
// simulator without its stop event is of no use to anybody.
int CheckFd(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

struct PtySimulator::Impl {
  Impl(std::optional<ChipState> chip, Pacing pacingIn) : pacing(pacingIn), device(std::move(chip)) {
    pty::PseudoTerminal terminal = pty::OpenPseudoTerminal();
    master = std::move(terminal.master);
    slave = std::move(terminal.slave);
    path = std::move(terminal.path);
    stop = os::UniqueFd(CheckFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"));

    if (pacing.baud != 0) transportLatency = MeasureTransportLatency();

    // A frame sent right after construction must find the device listening,
    // however long a loaded machine takes to get a new thread going.
    std::promise<bool> started;
    std::future<bool> ready = started.get_future();
    server = std::thread([this, &started] { Serve(started); });
    realTime = ready.get();
  }

  ~Impl() {
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from a single increment, so this
    // write always lands.
    [[maybe_unused]] const auto written = ::write(stop.Get(), &one, sizeof one);
    server.join();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- serving thread ----

  void Serve(std::promise<bool>& started) {
    // Without real-time priority, the default slack (50 us) would blur the
    // byte timing of a paced line; real-time threads have none.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    started.set_value(pty::RaiseToRealTime(kRealTimePriority));

    std::array<std::uint8_t, 4096> chunk{};
    Nanos lastActivity = Now();
    for (;;) {
      std::optional<Nanos> giveUp;
      if (const auto patience = Locked([&] { return device.Patience(); })) {
        giveUp = lastActivity + *patience;
      }
      switch (Poll(POLLIN, giveUp)) {
        case Wake::Stopped:
          return;
        case Wake::TimedOut:
          Locked([&] { device.Silence(); });
          continue;
        case Wake::Ready:
          break;
        case Wake::Broken:
          if (!Backoff()) return;
          continue;
      }
      const Nanos readTime = Now();
      const ssize_t got =
          os::RetryOnInterrupt([&] { return ::read(master.Get(), chunk.data(), chunk.size()); });
      if (got > 0) {
        if (!Receive(std::span(chunk).first(static_cast<std::size_t>(got)), readTime)) return;
        lastActivity = Now();
      } else if (!Backoff()) {
        return;
      }
    }
  }

  // Hang-up (EIO) or an error condition: nothing to read until a slave
  // returns. False when asked to stop meanwhile.
  bool Backoff() const { return WaitUntil(Now() + kHangupBackoff); }

  // Hands a chunk of received bytes to the device, one by one, and puts its
  // answers on the line. False when asked to stop meanwhile.
  bool Receive(std::span<const std::uint8_t> bytes, Nanos readTime) {
    // On a paced line the chunk went onto the wire when the tool wrote it, one
    // transport delay before we could read it, and trickles in behind whatever
    // is still on the wire.
    const bool paced = pacing.baud != 0;
    const Nanos start = paced ? std::max(readTime - transportLatency, rxWireFree) : readTime;
    if (paced) rxWireFree = start + ByteTime(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      Faults now;
      const std::optional<Answer> answer = Locked([&] {
        now = faults;
        return device.Receive(bytes[i]);
      });
      if (answer && !Send(*answer, paced ? start + ByteTime(i + 1) : readTime, now)) return false;
    }
    return true;
  }

  // Puts an answer on the line as the faults allow, starting no earlier than
  // the arrival of the byte that completed its frame or page.
  bool Send(const Answer& answer, Nanos arrival, const Faults& f) {
    const ShapedAnswer shaped = ShapeAnswer(answer, f);
    if (shaped.dropPage) {
      Locked([&] { device.Resync(); });
      return true;
    }
    Nanos start = arrival + f.replyDelay;
    if (answer.kind == Answer::Kind::PageAck) start += pacing.pageProgramTime;
    if (!Transmit(shaped.now, start)) return false;
    if (shaped.late.empty()) return true;
    return Transmit(shaped.late, std::max(start, lineFree) + *f.lateRest);
  }

  // Sends bytes as the device's transmitter would, the first one starting at
  // start. On a paced line byte i is handed over when its last bit would be
  // through, at an absolute deadline so that sleep overshoot does not add up.
  bool Transmit(std::span<const std::uint8_t> bytes, Nanos start) {
    if (bytes.empty()) return true;
    if (pacing.baud == 0) {
      if (!WaitUntil(start)) return false;
      WriteAll(bytes);
      lineFree = Now();
      return true;
    }
    // Each byte is handed to the pseudo-terminal one transport delay before the
    // modelled line would deliver it, so that it reaches the tool on time.
    const Nanos handover = start - transportLatency;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Lateness before the last byte adds to the exchange; before the others
      // it is made up by the next handover.
      const bool last = sent + 1 == bytes.size();
      if (!WaitUntil(handover + ByteTime(sent + 1), pacing.spin && last)) return false;
      // A late wake-up hands over every byte that is due at once, catching up.
      std::size_t due = sent + 1;
      const Nanos now = Now();
      while (due < bytes.size() && handover + ByteTime(due + 1) <= now) ++due;
      WriteAll(bytes.subspan(sent, due - sent));
      sent = due;
    }
    lineFree = start + ByteTime(bytes.size());
    return true;
  }

  void WriteAll(std::span<const std::uint8_t> bytes) const {
    // Bounded in time, so that a master that keeps claiming room it does not
    // have cannot hold a real-time thread in this loop.
    const Nanos giveUp = Now() + kWriteStall;
    while (!bytes.empty()) {
      const ssize_t put =
          os::RetryOnInterrupt([&] { return ::write(master.Get(), bytes.data(), bytes.size()); });
      if (put > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(put));
      } else if (!(put < 0 && errno == EAGAIN) || Poll(POLLOUT, giveUp) != Wake::Ready ||
                 Now() >= giveUp) {
        return;  // nobody takes the bytes: a real line would lose them too
      }
    }
  }

  enum class Wake { Ready, TimedOut, Stopped, Broken };

  // Waits until the master is ready for events (0: do not watch it), until
  // the monotonic deadline (none: for as long as it takes), or until asked to
  // stop, whichever comes first.
  Wake Poll(short events, std::optional<Nanos> deadline) const {
    std::array<pollfd, 2> fds{};
    const int ready = os::RetryOnInterrupt([&] {
      fds = {{{stop.Get(), POLLIN, 0}, {master.Get(), events, 0}}};
      timespec timeout{};
      if (deadline) timeout = ToTimespec(std::max(Nanos(0), *deadline - Now()));
      return ::ppoll(fds.data(), events != 0 ? 2 : 1, deadline ? &timeout : nullptr, nullptr);
    });
    if (ready < 0) return Wake::Broken;
    if (fds[0].revents != 0) return Wake::Stopped;
    if (ready == 0) return Wake::TimedOut;
    return (fds[1].revents & events) != 0 ? Wake::Ready : Wake::Broken;
  }

  // Sleeps until the monotonic deadline; with spin, spins the last stretch.
  // False when asked to stop meanwhile.
  bool WaitUntil(Nanos deadline, bool spin = false) const {
    const Nanos wake = spin ? deadline - kSpinSpan : deadline;
    if (Now() < wake) {
      const Wake woke = Poll(0, wake);
      if (woke == Wake::Stopped) return false;
      if (woke == Wake::Broken) {
        // Should ppoll itself fail, the wait still has to take its time: a
        // real-time thread that loops without sleeping starves the machine.
        const timespec until = ToTimespec(wake);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
      }
    }
    while (spin && Now() < deadline) {
    }
    return true;
  }

  // How long a byte written on one side of the pseudo-terminal takes to wake a
  // reader on the other: the kernel's delivery, not a property of the modelled
  // line. The median of a few single-byte trips through our own slave.
  Nanos MeasureTransportLatency() const {
    constexpr int kTrips = 31;
    constexpr Nanos kMost = std::chrono::microseconds(200);
    std::array<Nanos, kTrips> trips{};
    for (Nanos& trip : trips) {
      const std::uint8_t probe = 0;
      const Nanos sent = Now();
      if (::write(slave.Get(), &probe, 1) != 1) return Nanos(0);
      pollfd fd{master.Get(), POLLIN, 0};
      const timespec limit = ToTimespec(std::chrono::milliseconds(10));
      if (::ppoll(&fd, 1, &limit, nullptr) != 1) return Nanos(0);
      trip = Now() - sent;
      std::uint8_t discard = 0;
      [[maybe_unused]] const auto got = ::read(master.Get(), &discard, 1);
    }
    std::nth_element(trips.begin(), trips.begin() + kTrips / 2, trips.end());
    return std::min(trips[kTrips / 2], kMost);
  }

  Nanos ByteTime(std::size_t bytes) const { return link::WireTime(bytes, pacing.baud); }

  template <typename F>
  auto Locked(F&& f) const -> decltype(f()) {
    std::lock_guard lock(mutex);
    return f();
  }

  const Pacing pacing;
  std::string path;
  os::UniqueFd master;
  os::UniqueFd slave;
  os::UniqueFd stop;
  Nanos transportLatency{0};  // paced lines only; set before the thread starts
  bool realTime = false;

  // Shared with the caller's thread, under mutex.
  mutable std::mutex mutex;
  ProgrammerDevice device;
  Faults faults;

  // The serving thread's own: when the wire in each direction is free again.
  Nanos rxWireFree{0};
  Nanos lineFree{0};

  std::thread server;  // last, so that it starts on a fully built object
};

PtySimulator::PtySimulator(std::optional<ChipState> chip, Pacing pacing)
    : impl_(std::make_unique<Impl>(std::move(chip), pacing)) {}

PtySimulator::~PtySimulator() = default;

const std::string& PtySimulator::Path() const { return impl_->path; }

std::chrono::nanoseconds PtySimulator::TransportLatency() const { return impl_->transportLatency; }

bool PtySimulator::RealTime() const { return impl_->realTime; }

void PtySimulator::SetFaults(const Faults& faults) {
  impl_->Locked([&] { impl_->faults = faults; });
}

void PtySimulator::SetChip(std::optional<ChipState> chip) {
  impl_->Locked([&] { impl_->device.SetChip(std::move(chip)); });
}

std::optional<ChipState> PtySimulator::Chip() const {
  return impl_->Locked([&] { return impl_->device.Chip(); });
}

std::vector<link::CommandFrame> PtySimulator::Frames() const {
  return impl_->Locked([&] { return impl_->device.Frames(); });
}

std::vector<std::vector<std::uint8_t>> PtySimulator::Pages() const {
  return impl_->Locked([&] { return impl_->device.Pages(); });
}

void PtySimulator::ClearRecords() {
  impl_->Locked([&] { impl_->device.ClearRecords(); });
}

}  // namespace tolvenar::sim
