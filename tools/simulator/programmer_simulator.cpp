#include "simulator/programmer_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "link/unique_fd.h"

namespace tolvenar::sim {
namespace {

using link::CommandCode;
using link::CommandFrame;
using link::ToByte;
using link::UniqueFd;
using Nanos = std::chrono::nanoseconds;

struct FactoryEntry {
  std::string_view name;
  std::array<std::uint8_t, 3> signature;
  std::size_t flashSize;
  std::uint8_t lowFuse;
  std::uint8_t highFuse;
  std::uint8_t extendedFuse;
};

// The simulated parts as they leave the factory. Kept apart from the tool's own
// catalogue on purpose: a mistake there must show up as a mismatch here.
constexpr std::array<FactoryEntry, 9> kFactoryChips{{
    {"Tiny2313", {0x1E, 0x91, 0x0A}, 2048, 0x64, 0xDF, 0xFF},
    {"Mega48", {0x1E, 0x92, 0x05}, 4096, 0x62, 0xDF, 0xFF},
    {"Mega88", {0x1E, 0x93, 0x0A}, 8192, 0x62, 0xDF, 0xF9},
    {"Mega168", {0x1E, 0x94, 0x06}, 16384, 0x62, 0xDF, 0xF9},
    {"Mega 8", {0x1E, 0x93, 0x07}, 8192, 0xE1, 0xD9, 0xFF},
    {"Mega16", {0x1E, 0x94, 0x03}, 16384, 0xE1, 0x99, 0xFF},
    {"Mega32", {0x1E, 0x95, 0x02}, 32768, 0xE1, 0x99, 0xFF},
    {"Mega8535", {0x1E, 0x93, 0x08}, 8192, 0xE1, 0xD9, 0xFF},
    {"Mega8515", {0x1E, 0x93, 0x06}, 8192, 0xE1, 0xD9, 0xFF},
}};

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kErased = 0xFF;
// Programming is disabled while LB1 is programmed (0).
constexpr std::uint8_t kLockBit1 = 0x01;

// The device gives up on a half-received frame or page after this much silence
// and takes the next byte as the start of a new frame.
constexpr Nanos kResyncSilence = std::chrono::milliseconds(50);
// While idle the device still wakes now and then; nothing depends on how often.
constexpr Nanos kIdleWake = std::chrono::milliseconds(250);
// After a hang-up the master reports readiness without end; this pause keeps
// that from becoming a busy loop.
constexpr Nanos kHangupBackoff = std::chrono::milliseconds(20);
// A reply that the other side does not take within this long is dropped rather
// than blocking the device for good.
constexpr Nanos kWriteStall = std::chrono::milliseconds(100);
// Waits shorter than this are left to one precise absolute sleep.
constexpr Nanos kPreciseSpan = std::chrono::milliseconds(2);
// A sleep wakes up tens of microseconds late, a noticeable share of a byte time
// (87 us at 115200 baud). Before the last byte of a reply, where lateness
// would add to the exchange, the final stretch is spun instead.
constexpr Nanos kSpinSpan = std::chrono::microseconds(60);

constexpr bool IsTransferCode(std::uint8_t code) {
  return code == ToByte(CommandCode::WritePage) || code == ToByte(CommandCode::ReadBlock) ||
         code == ToByte(CommandCode::ReadWord);
}

Nanos Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

timespec ToTimespec(Nanos t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((t - secs).count())};
}

// Every syscall failure here is reported as an exception from the constructor:
// a simulator without its pseudo-terminal is of no use to anybody.
int CheckFd(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

void Check(int result, const char* what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<ChipState> FactoryChip(std::string_view displayName) {
  const auto* entry = std::find_if(kFactoryChips.begin(), kFactoryChips.end(),
                                   [&](const FactoryEntry& e) { return e.name == displayName; });
  if (entry == kFactoryChips.end()) return std::nullopt;
  ChipState chip;
  chip.signature = entry->signature;
  chip.lowFuse = entry->lowFuse;
  chip.highFuse = entry->highFuse;
  chip.extendedFuse = entry->extendedFuse;
  chip.lock = 0xFF;
  chip.flash.assign(entry->flashSize, kErased);
  return chip;
}

std::vector<std::string_view> FactoryChipNames() {
  std::vector<std::string_view> names;
  names.reserve(kFactoryChips.size());
  for (const auto& e : kFactoryChips) names.push_back(e.name);
  return names;
}

struct PtySimulator::Impl {
  Impl(std::optional<ChipState> initialChip, Pacing pacingIn)
      : pacing(pacingIn), chip(std::move(initialChip)) {
    master = UniqueFd(CheckFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
    Check(::grantpt(master.Get()), "grantpt");
    Check(::unlockpt(master.Get()), "unlockpt");
    std::array<char, 128> name{};
    Check(::ptsname_r(master.Get(), name.data(), name.size()), "ptsname_r");
    path = name.data();

    // Held for the simulator's whole life: with no slave open, Linux hangs the
    // master up (EIO, endless POLLHUP) between the tool's per-exchange opens.
    // Never flocked, so the tool's own flock succeeds.
    slave = UniqueFd(CheckFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), "open slave"));
    termios tio{};
    Check(::tcgetattr(slave.Get(), &tio), "tcgetattr");
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    Check(::tcsetattr(slave.Get(), TCSANOW, &tio), "tcsetattr");

    const int flags = ::fcntl(master.Get(), F_GETFL);
    Check(flags < 0 ? -1 : ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK), "fcntl");
    stop = UniqueFd(CheckFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"));

    if (pacing.baud != 0) transportLatency = MeasureTransportLatency();
    server = std::thread([this] { Serve(); });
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

  void Serve() {
    // Default slack (50 µs) would blur the byte timing of a paced line.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::array<std::uint8_t, 4096> chunk{};
    Nanos lastActivity = Now();
    for (;;) {
      const bool midExchange = state == RxState::Page || frameFill != 0;
      const Nanos timeout =
          midExchange ? std::max(Nanos(0), lastActivity + kResyncSilence - Now()) : kIdleWake;
      std::array<pollfd, 2> fds{{{master.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}}};
      const timespec ts = ToTimespec(timeout);
      const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        if (midExchange && Now() - lastActivity >= kResyncSilence) {
          state = RxState::Frame;
          frameFill = 0;
          pageFill = 0;
        }
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        const Nanos readTime = Now();
        const ssize_t got = ::read(master.Get(), chunk.data(), chunk.size());
        if (got > 0) {
          if (!Receive(std::span(chunk).first(static_cast<std::size_t>(got)), readTime)) return;
          lastActivity = Now();
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      }
      // Hang-up (EIO) or an error condition: nothing to read until a slave
      // returns, so back off instead of spinning on a master that stays ready.
      if (!WaitUntil(Now() + kHangupBackoff)) return;
    }
  }

  // Takes a chunk of received bytes. False when asked to stop meanwhile.
  bool Receive(std::span<const std::uint8_t> bytes, Nanos readTime) {
    // On a paced line the chunk went onto the wire when the tool wrote it, one
    // transport delay before we could read it, and trickles in behind whatever
    // is still on the wire.
    const Nanos start =
        pacing.baud != 0 ? std::max(readTime - transportLatency, rxWireFree) : readTime;
    if (pacing.baud != 0) rxWireFree = start + ByteTime(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto arrival = [&] { return pacing.baud != 0 ? start + ByteTime(i + 1) : readTime; };
      if (state == RxState::Frame) {
        frame[frameFill++] = bytes[i];
        if (frameFill == frame.size()) {
          frameFill = 0;
          if (!OnFrame(arrival())) return false;
        }
      } else {
        page[pageFill++] = bytes[i];
        if (pageFill == pageLength) {
          pageFill = 0;
          state = RxState::Frame;
          if (!OnPage(arrival())) return false;
        }
      }
    }
    return true;
  }

  bool OnFrame(Nanos arrival) {
    std::array<std::uint8_t, link::kBlockSize> reply{};
    std::size_t replySize = 0;
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      exchangeFaults = faults;
      if (exchangeFaults.silent) return true;
      replySize = Execute(reply);
    }
    const Nanos start = arrival + exchangeFaults.replyDelay;
    if (frame[link::kCodeByte] != ToByte(CommandCode::WritePage)) {
      return Reply(std::span(reply).first(replySize), start);
    }
    if (exchangeFaults.withholdFirstAck) return true;
    if (!Transmit(std::span(&kAck, 1), start)) return false;
    pageLength = frame[link::kPageLengthByte];
    if (pageLength != 0) state = RxState::Page;
    return true;
  }

  bool OnPage(Nanos arrival) {
    {
      std::lock_guard lock(mutex);
      const std::span data = std::span(page).first(pageLength);
      pages.emplace_back(data.begin(), data.end());
      if (chip && (chip->lock & kLockBit1) != 0) {
        auto& flash = chip->flash;
        for (std::size_t i = 0; i < data.size() && pageAddress + i < flash.size(); ++i) {
          flash[pageAddress + i] &= data[i];
        }
      }
    }
    if (exchangeFaults.withholdSecondAck) return true;
    return Transmit(std::span(&kAck, 1),
                    arrival + pacing.pageProgramTime + exchangeFaults.replyDelay);
  }

  // Carries out the frame on the chip; fills reply and returns its size.
  // Called with the mutex held.
  std::size_t Execute(std::span<std::uint8_t, link::kBlockSize> reply) {
    const std::uint8_t code = frame[link::kCodeByte];
    // No frame carries an address: a run of equal transfer codes walks the flash
    // from 0, and any other code in between starts the next run over.
    runIndex = prevCode == code ? runIndex + 1 : 0;
    prevCode = code;

    const std::size_t size = link::ReplySize(code);
    std::copy(frame.begin(), frame.end(), reply.begin());
    switch (code) {
      case ToByte(CommandCode::ReadChip):
        if (chip) {
          std::copy(chip->signature.begin(), chip->signature.end(), reply.begin() + 1);
          reply[4] = chip->lowFuse;
          reply[5] = chip->highFuse;
          reply[6] = chip->extendedFuse;
          reply[7] = chip->lock;
        } else {
          std::fill(reply.begin() + 1, reply.begin() + link::kFrameSize, kErased);
        }
        break;
      case ToByte(CommandCode::WriteFuses):
        if (chip) {
          chip->lowFuse = frame[link::kLowFuseByte];
          chip->highFuse = frame[link::kHighFuseByte];
          chip->extendedFuse = frame[link::kExtendedFuseByte];
        }
        break;
      case ToByte(CommandCode::WriteLockBits):
        if (chip) chip->lock &= frame[link::kLockByte];
        break;
      case ToByte(CommandCode::EraseChip):
        if (chip) {
          std::fill(chip->flash.begin(), chip->flash.end(), kErased);
          chip->lock = 0xFF;
        }
        break;
      case ToByte(CommandCode::WritePage):
        pageAddress = runIndex * frame[link::kPageLengthByte];
        break;
      case ToByte(CommandCode::ReadBlock):
      case ToByte(CommandCode::ReadWord):
        ReadFlash(runIndex * size, reply.first(size));
        break;
      default:
        break;
    }
    return size;
  }

  void ReadFlash(std::size_t address, std::span<std::uint8_t> out) const {
    std::fill(out.begin(), out.end(), kErased);
    if (!chip || address >= chip->flash.size()) return;
    const std::size_t count = std::min(out.size(), chip->flash.size() - address);
    std::copy_n(chip->flash.begin() + static_cast<std::ptrdiff_t>(address), count, out.begin());
  }

  // Sends a reply under the faults of this exchange.
  bool Reply(std::span<const std::uint8_t> bytes, Nanos start) {
    if (!exchangeFaults.answerOnly) return Transmit(bytes, start);
    const std::size_t first = std::min(*exchangeFaults.answerOnly, bytes.size());
    if (!Transmit(bytes.first(first), start)) return false;
    if (!exchangeFaults.lateRest || first == bytes.size()) return true;
    const Nanos restStart = std::max(start, lineFree) + *exchangeFaults.lateRest;
    return Transmit(bytes.subspan(first), restStart);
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
      if (!WaitUntil(handover + ByteTime(sent + 1), sent + 1 == bytes.size())) return false;
      // Late wake-ups hand over every byte that is due at once, catching up.
      const auto elapsed = static_cast<std::uint64_t>(std::max(Nanos(0), Now() - handover).count());
      const std::size_t due = std::clamp<std::size_t>(
          static_cast<std::size_t>(elapsed * pacing.baud / kBitNanos), sent + 1, bytes.size());
      WriteAll(bytes.subspan(sent, due - sent));
      sent = due;
    }
    lineFree = start + ByteTime(bytes.size());
    return true;
  }

  void WriteAll(std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
      const ssize_t put = ::write(master.Get(), bytes.data(), bytes.size());
      if (put > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) {
        std::array<pollfd, 2> fds{{{master.Get(), POLLOUT, 0}, {stop.Get(), POLLIN, 0}}};
        const timespec ts = ToTimespec(kWriteStall);
        if (::ppoll(fds.data(), fds.size(), &ts, nullptr) > 0 && fds[1].revents == 0 &&
            (fds[0].revents & POLLOUT) != 0) {
          continue;
        }
      }
      return;  // nobody takes the bytes: a real line would lose them too
    }
  }

  // Sleeps until the monotonic deadline. False when asked to stop meanwhile.
  bool WaitUntil(Nanos deadline, bool spinTail = false) const {
    for (;;) {
      const Nanos remaining = deadline - Now();
      if (remaining <= Nanos(0)) return true;
      if (spinTail && remaining <= kSpinSpan) {
        while (Now() < deadline) {
        }
        return true;
      }
      if (remaining <= kPreciseSpan) {
        const timespec ts = ToTimespec(spinTail ? deadline - kSpinSpan : deadline);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        if (!spinTail) return true;
        continue;
      }
      // Long waits stay interruptible by the stop event and end a little early
      // for the precise sleep to finish them.
      pollfd fd{stop.Get(), POLLIN, 0};
      const timespec ts = ToTimespec(remaining - kPreciseSpan / 2);
      if (::ppoll(&fd, 1, &ts, nullptr) > 0) return false;
    }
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

  static constexpr std::uint64_t kBitNanos = std::uint64_t{link::kBitsPerByte} * 1'000'000'000;

  const Pacing pacing;
  std::string path;
  UniqueFd master;
  UniqueFd slave;
  UniqueFd stop;

  // Shared with the caller's thread, under mutex.
  mutable std::mutex mutex;
  std::optional<ChipState> chip;
  Faults faults;
  std::optional<std::uint8_t> prevCode;
  std::size_t runIndex = 0;
  std::vector<CommandFrame> frames;
  std::vector<std::vector<std::uint8_t>> pages;

  // The serving thread's own.
  enum class RxState { Frame, Page };
  RxState state = RxState::Frame;
  CommandFrame frame{};
  std::size_t frameFill = 0;
  std::array<std::uint8_t, 256> page{};
  std::size_t pageFill = 0;
  std::size_t pageLength = 0;
  std::size_t pageAddress = 0;
  Faults exchangeFaults;
  Nanos rxWireFree{0};
  Nanos lineFree{0};
  Nanos transportLatency{0};  // paced lines only; set before the thread starts

  std::thread server;  // last, so that it starts on a fully built object
};

PtySimulator::PtySimulator(std::optional<ChipState> chip, Pacing pacing)
    : impl_(std::make_unique<Impl>(std::move(chip), pacing)) {}

PtySimulator::~PtySimulator() = default;

const std::string& PtySimulator::Path() const { return impl_->path; }

std::chrono::nanoseconds PtySimulator::TransportLatency() const { return impl_->transportLatency; }

void PtySimulator::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults = faults;
}

void PtySimulator::SetChip(std::optional<ChipState> chip) {
  std::lock_guard lock(impl_->mutex);
  impl_->chip = std::move(chip);
  impl_->prevCode.reset();
  impl_->runIndex = 0;
}

std::optional<ChipState> PtySimulator::Chip() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->chip;
}

std::vector<link::CommandFrame> PtySimulator::Frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<std::vector<std::uint8_t>> PtySimulator::Pages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pages;
}

void PtySimulator::ClearRecords() {
  std::lock_guard lock(impl_->mutex);
  impl_->frames.clear();
  impl_->pages.clear();
}

}  // namespace tolvenar::sim
