#include "avr_harness/uart_line.h"

// termios2 and its requests, which glibc's <termios.h> (never included here)
// would clash with.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>

namespace tolvenar::avrsim {
namespace {

constexpr int kBitsPerFrame = 10;  // start, 8 data, stop
// The receiver samples each bit in the middle of its own bit cell, counted
// from the falling edge of the start bit; the stop bit's sample decides.
constexpr double kStopSample = 9.5;

Nanos Ceil(double t) { return static_cast<Nanos>(std::ceil(t)); }

}  // namespace

Nanos UartLine::Send(Nanos at, std::uint8_t value, double baud) {
  const double bit = 1e9 / baud;
  const double start =
      frames_.empty() ? static_cast<double>(at) : std::max<double>(at, frames_.back().End());
  frames_.push_back({start, bit, value});
  return Ceil(frames_.back().End());
}

Nanos UartLine::TransmitterFree() const { return frames_.empty() ? 0 : Ceil(frames_.back().End()); }

void UartLine::SetReceiverBaud(double baud, Nanos from) {
  const double bit = 1e9 / baud;
  if (rates_.back().bit == bit) return;
  rates_.push_back({std::max(static_cast<double>(from), rates_.back().from), bit});
}

double UartLine::BitAt(double t) const {
  const auto after = std::upper_bound(rates_.begin() + 1, rates_.end(), t,
                                      [](double time, const Rate& r) { return time < r.from; });
  return std::prev(after)->bit;
}

bool UartLine::Level(double t) const {
  // The last frame that starts at or before t.
  const auto after = std::upper_bound(frames_.begin(), frames_.end(), t,
                                      [](double time, const Frame& f) { return time < f.start; });
  if (after == frames_.begin()) return true;
  const Frame& f = *std::prev(after);
  const auto cell = static_cast<int>(std::floor((t - f.start) / f.bit));
  if (cell >= kBitsPerFrame - 1) return true;  // the stop bit, or idle after it
  if (cell == 0) return false;                 // the start bit
  return ((f.value >> (cell - 1)) & 1) != 0;
}

std::optional<double> UartLine::NextFall(double t) const {
  for (const Frame& f : frames_) {
    if (f.End() <= t) continue;
    // Before each frame the line is high: idle, or the stop bit before it.
    if (f.start >= t) return f.start;
    // Inside the data: a 1 followed by a 0.
    for (int k = 2; k <= 8; ++k) {
      const double edge = f.start + k * f.bit;
      if (edge >= t && ((f.value >> (k - 2)) & 1) != 0 && ((f.value >> (k - 1)) & 1) == 0) {
        return edge;
      }
    }
  }
  return std::nullopt;
}

std::vector<UartLine::Byte> UartLine::Receive(Nanos now) {
  std::vector<Byte> received;
  for (;;) {
    const std::optional<double> fall = NextFall(searchFrom_);
    if (!fall) break;
    const double bit = BitAt(*fall);
    const double stop = *fall + kStopSample * bit;
    if (stop > static_cast<double>(now)) break;
    if (Level(*fall + bit / 2)) {
      // Too short for a start bit: a glitch, and the receiver waits for the
      // next falling edge.
      searchFrom_ = *fall + bit / 2;
      continue;
    }
    std::uint8_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if (Level(*fall + (1.5 + i) * bit)) value = static_cast<std::uint8_t>(value | (1u << i));
    }
    received.push_back({Ceil(stop), {value, !Level(stop)}});
    searchFrom_ = stop;
    // What ended before the receiver's next look can no longer matter.
    while (!frames_.empty() && frames_.front().End() <= searchFrom_) frames_.pop_front();
    while (rates_.size() > 1 && rates_[1].from <= searchFrom_) rates_.pop_front();
  }
  return received;
}

std::optional<Nanos> UartLine::NextDue() const {
  const std::optional<double> fall = NextFall(searchFrom_);
  if (!fall) return std::nullopt;
  return Ceil(*fall + kStopSample * BitAt(*fall));
}

std::optional<TtyBauds> ReadTtyBauds(int fd) {
  termios2 settings{};
  if (::ioctl(fd, TCGETS2, &settings) != 0) return std::nullopt;
  // An input rate of 0 means "as the output".
  const std::uint32_t input = settings.c_ispeed != 0 ? settings.c_ispeed : settings.c_ospeed;
  return TtyBauds{input, settings.c_ospeed};
}

bool SetTtyBaud(int fd, std::uint32_t baud) {
  termios2 settings{};
  if (::ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  return ::ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace tolvenar::avrsim
