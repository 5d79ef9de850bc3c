// Intel HEX text written here record by record, apart from the tool's own
// encoder: 16 data bytes a record, CR LF line ends, as compilers write it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvenar::testing {

// An image of at most 64 KB from address 0.
inline std::string HexOf(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char field[16];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
    std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(n),
                  static_cast<unsigned>(at));
    text += field;
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(field, sizeof field, "%02X", bytes[at + i]);
      text += field;
      sum += bytes[at + i];
    }
    std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += field;
  }
  return text + ":00000001FF\r\n";
}

}  // namespace tolvenar::testing
