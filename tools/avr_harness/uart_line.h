// What a UART makes of bytes sent to it at another baud rate: the bytes it
// assembles from the line and whether each had its stop bit (8N1 on both
// sides). For the harness, which can put the tool's bytes on the line at a
// wrong rate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvenar::avrsim {

struct ReceivedByte {
  std::uint8_t value;
  bool framingError;  // the stop bit was low

  bool operator==(const ReceivedByte&) const = default;
};

// The bytes, sent back to back at sentBaud after an idle line, as a receiver
// at receiverBaud assembles them: it waits for a falling edge, checks the
// start bit in its middle and samples each further bit in the middle of its
// own bit cell.
std::vector<ReceivedByte> ReceiveAtRate(std::span<const std::uint8_t> sent, double sentBaud,
                                        double receiverBaud);

}  // namespace tolvenar::avrsim
