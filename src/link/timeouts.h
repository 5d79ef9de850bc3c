// Every time limit of the serial exchange, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvenar::link {

using std::chrono::milliseconds;

// A reply read of n bytes ends when n bytes have arrived, when
// kReadPerByte * n + kReadConstant have passed since it began, or when more than
// kReadInterval passes after a received byte without the next one.
inline constexpr milliseconds kReadInterval{10};
inline constexpr milliseconds kReadPerByte{10};
inline constexpr milliseconds kReadConstant{10};

constexpr milliseconds ReadTotalTimeout(std::size_t bytes) {
  return kReadPerByte * static_cast<milliseconds::rep>(bytes) + kReadConstant;
}

// Each acknowledgement wait of a page write gives up after this long, so an
// unplugged or stalled device can never hang the window.
inline constexpr milliseconds kAcknowledgeTimeout{1000};

// A write that the line's flow control holds back gives up this long after the
// time its bytes take on the wire.
inline constexpr milliseconds kWriteGrace{1000};

// Where the driver itself should end an operation (a read at its time-outs, any
// operation once cancelled), the port stops waiting for it this long after.
inline constexpr milliseconds kDriverGrace{1000};

}  // namespace tolvenar::link
