// One direction of a serial line, 8N1 on both ends: the frames a transmitter
// puts on it at its rate, and what a receiver at its own rate assembles from
// them. Rates a few percent apart (the firmware's 117647 baud against a PC's
// 115200) give the bytes as sent; further apart, the receiver finds start bits
// inside the data, garbled values and bytes without their stop bit, as a UART
// does when one end of a line missed a switch of rate.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tolvenar::avrsim {

using Nanos = std::int64_t;

struct ReceivedByte {
  std::uint8_t value;
  bool framingError;  // the stop bit was low

  bool operator==(const ReceivedByte&) const = default;
};

class UartLine {
 public:
  struct Byte {
    Nanos at;  // its stop bit sampled: when the receiver has it
    ReceivedByte byte;

    bool operator==(const Byte&) const = default;
  };

  explicit UartLine(double receiverBaud) : rates_{{kAlways, 1e9 / receiverBaud}} {}

  // Puts a byte on the line at `at`, or as soon as the transmitter's byte
  // before it is through; returns when its stop bit is through. Bytes must be
  // sent in the order of their times.
  Nanos Send(Nanos at, std::uint8_t value, double baud);

  // The receiver's rate for the bytes whose start bit falls at `from` or
  // later; a byte under way keeps the rate it began at.
  void SetReceiverBaud(double baud, Nanos from);

  // Every byte the receiver has assembled by `now`, in order. A byte is only
  // complete once the line is known up to its stop bit: everything sent from
  // then on must be sent at `now` or later.
  std::vector<Byte> Receive(Nanos now);

  // The earliest time at which Receive may have a byte; nullopt while the
  // line carries nothing the receiver has not taken.
  std::optional<Nanos> NextDue() const;

  // When the transmitter's last stop bit is through.
  Nanos TransmitterFree() const;

 private:
  struct Frame {
    double start;
    double bit;
    std::uint8_t value;

    double End() const { return start + 10 * bit; }
  };

  struct Rate {
    double from;
    double bit;  // the receiver's bit time in nanoseconds
  };
  static constexpr double kAlways = -1e300;

  // The line's level at t: high (idle or a stop bit) outside the data.
  bool Level(double t) const;
  // The receiver's bit time for a start bit at t.
  double BitAt(double t) const;
  // The first falling edge at or after t.
  std::optional<double> NextFall(double t) const;

  std::deque<Frame> frames_;  // in order, never overlapping
  std::deque<Rate> rates_;    // in order, the first for every time before the next
  double searchFrom_ = 0;     // where the receiver looks for its next start bit
};

// The input and output rates of the terminal behind fd as the kernel holds
// them (any rate, also one set with BOTHER); nullopt where it cannot say.
struct TtyBauds {
  std::uint32_t input;
  std::uint32_t output;
};
std::optional<TtyBauds> ReadTtyBauds(int fd);

// Sets both rates of the terminal behind fd, leaving its other settings;
// false when the system refuses.
bool SetTtyBaud(int fd, std::uint32_t baud);

}  // namespace tolvenar::avrsim
