/*
 * Decides what part of a device answer reaches the line: faults may drop it, withhold an
 * acknowledgement, or split a reply into bytes sent now and a rest sent late or never.
 */
#include "simulator/line_faults.h"

#include <algorithm>

namespace tolvenar::sim {

ShapedAnswer ShapeAnswer(const Answer& answer, const Faults& faults) {
  const std::span<const std::uint8_t> bytes = answer.bytes;
  if (faults.silent) return {.dropPage = answer.kind == Answer::Kind::FrameAck};
  switch (answer.kind) {
    case Answer::Kind::FrameAck:
      if (faults.withholdFirstAck) return {.dropPage = true};
      return {.now = bytes};
    case Answer::Kind::PageAck:
      if (faults.withholdSecondAck) return {};
      return {.now = bytes};
    case Answer::Kind::Reply:
      break;
  }
  if (!faults.answerOnly) return {.now = bytes};
  // A k larger than the reply clamps to its length, so the whole reply goes now and nothing is
  // left for later.
  const std::size_t first = std::min(*faults.answerOnly, bytes.size());
  return {.now = bytes.first(first),
          .late = faults.lateRest ? bytes.subspan(first) : bytes.last(0)};
}

}  // namespace tolvenar::sim
