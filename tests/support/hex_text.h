// Intel HEX text written here record by record, apart from the tool's own
// encoder: 16 data bytes a record, CR LF line ends, as compilers write it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvenar::testing {

// Bytes placed at `start`: a file that holds them and nothing else, as a
// boot loader's does. Past 64 KB an extended linear address record gives
// the upper half of the addresses, and no record crosses a 64 KB boundary.
inline std::string HexOf(const std::vector<std::uint8_t>& bytes, std::size_t start) {
  std::string text;
  char field[24];
  std::size_t upper = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t address = start + at;
    if (address >> 16 != upper) {
      upper = address >> 16;
      const unsigned sum = 2 + 4 + static_cast<unsigned>((upper >> 8) + (upper & 0xFF));
      std::snprintf(field, sizeof field, ":02000004%04X%02X\r\n", static_cast<unsigned>(upper),
                    (0x100 - (sum & 0xFF)) & 0xFF);
      text += field;
    }
    const std::size_t low = address & 0xFFFF;
    const std::size_t n = std::min<std::size_t>({16, bytes.size() - at, 0x10000 - low});
    unsigned sum = static_cast<unsigned>(n + (low >> 8) + (low & 0xFF));
    std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(n),
                  static_cast<unsigned>(low));
    text += field;
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(field, sizeof field, "%02X", bytes[at + i]);
      text += field;
      sum += bytes[at + i];
    }
    std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += field;
    at += n;
  }
  return text + ":00000001FF\r\n";
}

// An image of at most 64 KB from address 0.
inline std::string HexOf(const std::vector<std::uint8_t>& bytes) { return HexOf(bytes, 0); }

}  // namespace tolvenar::testing
