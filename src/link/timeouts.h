// Every time limit of the serial exchange, in one place.
#pragma once

#include <chrono>
#include <cstddef>

// The read windows and the acknowledgement wait are part of the device's
// timing contract: the firmware plans its answers to fit them, so they come
// from the header it reads them from.
#include "protocol/device_timing.h"

namespace tolvenar::link {

using std::chrono::milliseconds;

// A reply read of n bytes ends when n bytes have arrived, when
// kReadPerByte * n + kReadConstant have passed since it began, or when more than
// kReadInterval passes after a received byte without the next one.
inline constexpr milliseconds kReadInterval{TOOL_READ_GAP_MS};
inline constexpr milliseconds kReadPerByte{TOOL_READ_MS_PER_BYTE};
inline constexpr milliseconds kReadConstant{TOOL_READ_CONSTANT_MS};

constexpr milliseconds ReadTotalTimeout(std::size_t bytes) {
  return kReadPerByte * static_cast<milliseconds::rep>(bytes) + kReadConstant;
}

// Each acknowledgement wait of a page write gives up after this long, so an
// unplugged or stalled device can never hang the window.
inline constexpr milliseconds kAcknowledgeTimeout{TOOL_ACK_MS};

// After the line has switched to another rate the PC waits this long before
// its first byte at it: a USB adapter takes a new rate a moment later, and the
// programmer switches once the last byte of its answer has left. Both ends then
// agree before anything crosses the line.
inline constexpr milliseconds kRateSettle{2};

// A write that the line's flow control holds back gives up this long after the
// time its bytes take on the wire.
inline constexpr milliseconds kWriteGrace{1000};

// Where the driver itself should end an operation (a read at its time-outs, any
// operation once cancelled), the port stops waiting for it this long after.
inline constexpr milliseconds kDriverGrace{1000};

}  // namespace tolvenar::link
