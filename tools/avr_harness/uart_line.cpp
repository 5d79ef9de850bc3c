#include "avr_harness/uart_line.h"

#include <cmath>

namespace tolvenar::avrsim {

std::vector<ReceivedByte> ReceiveAtRate(std::span<const std::uint8_t> sent, double sentBaud,
                                        double receiverBaud) {
  constexpr int kBitsPerByte = 10;  // start, 8 data, stop
  const double sentBit = 1.0 / sentBaud;
  const double bit = 1.0 / receiverBaud;
  const std::size_t sentBits = sent.size() * kBitsPerByte;
  // The line's level in the sender's bit cell k: idle (high) outside the bytes.
  const auto cell = [&](long long k) {
    if (k < 0 || static_cast<std::size_t>(k) >= sentBits) return true;
    const std::size_t index = static_cast<std::size_t>(k) % kBitsPerByte;
    if (index == 0) return false;                // start bit
    if (index == kBitsPerByte - 1) return true;  // stop bit
    return ((sent[static_cast<std::size_t>(k) / kBitsPerByte] >> (index - 1)) & 1) != 0;
  };
  const auto level = [&](double t) {
    return cell(static_cast<long long>(std::floor(t / sentBit)));
  };

  std::vector<ReceivedByte> received;
  // The line changes only where the sender's cells meet; look for a fall there.
  long long k = 0;
  while (static_cast<std::size_t>(k) < sentBits) {
    if (!cell(k - 1) || cell(k)) {
      ++k;
      continue;
    }
    const double start = static_cast<double>(k) * sentBit;
    if (level(start + bit / 2)) {  // too short for a start bit
      ++k;
      continue;
    }
    std::uint8_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if (level(start + (1.5 + i) * bit)) value = static_cast<std::uint8_t>(value | (1u << i));
    }
    const double stop = start + 9.5 * bit;
    received.push_back({value, !level(stop)});
    // The receiver looks for the next start bit from its stop bit's sample on.
    k = static_cast<long long>(std::ceil(stop / sentBit));
  }
  return received;
}

}  // namespace tolvenar::avrsim
