// The identified chip's flash page size and flash size, as the link and the
// flash runs use them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvenar::link {

// Set by the chip read; 0 and 0 while no chip is identified. WritePage sends
// pageSize bytes; the flash runs take flashSize as the largest image.
struct ChipSizes {
  std::uint8_t pageSize = 0;
  std::uint32_t flashSize = 0;
  bool operator==(const ChipSizes&) const = default;
};

// The status while no chip is identified: a chip read found none, or a flash
// run was asked for before any.
inline constexpr std::string_view kNoChipText = "Can`t find target device.";

}  // namespace tolvenar::link
