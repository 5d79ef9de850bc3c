// Flash contents for the tests to write, read back and compare. Each byte
// differs from its neighbours, and no two 128-byte blocks of the catalogue's
// largest flash (32 KB) are alike, so that a byte or a page that lands at the
// wrong address, or a page sent twice, shows as a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvenar::testing {

// seed: for a second image that differs from the first in every byte.
inline std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t a = 0; a < size; ++a) {
    bytes[a] = static_cast<std::uint8_t>(a * 31 + (a >> 7) * 7 + seed);
  }
  return bytes;
}

}  // namespace tolvenar::testing
