// Ways in which a simulated device misbehaves on its line, for tests. They
// change only what reaches the line; the device itself keeps to its rules and
// records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "simulator/programmer_device.h"

namespace tolvenar::sim {

struct Faults {
  bool silent = false;                      // receives, acts and records; never sends
  std::optional<std::size_t> answerOnly{};  // send only the first k bytes of each reply
  std::optional<std::chrono::microseconds>
      lateRest{};                           // with answerOnly: the rest after this delay
  std::chrono::microseconds replyDelay{0};  // wait before a reply or acknowledgement starts
  bool withholdFirstAck = false;            // the device then expects no page data
  bool withholdSecondAck = false;

  // Whether the faults only hold bytes back or drop them; the others shift
  // bytes in time and need a line that keeps time.
  bool Timeless() const { return !lateRest && replyDelay == std::chrono::microseconds(0); }
};

// What of an answer reaches the line under the faults.
struct ShapedAnswer {
  std::span<const std::uint8_t> now{};   // sent when the answer is due
  std::span<const std::uint8_t> late{};  // sent Faults::lateRest after the rest
  // The first acknowledgement of a page never left: the PC sends no page
  // data, so the device must not wait for it.
  bool dropPage = false;
};

ShapedAnswer ShapeAnswer(const Answer& answer, const Faults& faults);

}  // namespace tolvenar::sim
