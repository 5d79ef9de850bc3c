// The identified chip's flash page size and flash size, as the link and the
// flash runs use them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tolvenar::link {

// Set by the chip read; 0 and 0 while no chip is identified. A flash write
// sends pages of pageSize bytes (in exchanges of at most a data block each);
// the flash runs take flashSize as the largest image.
struct ChipSizes {
  std::uint16_t pageSize = 0;
  std::uint32_t flashSize = 0;
  std::uint32_t eepromSize = 0;  // what the EEPROM runs of the project's firmware reach
  bool operator==(const ChipSizes&) const = default;

  // The page bytes that one WritePage exchange carries: the chip's page, or a
  // data block's 128 bytes of a larger one (the programmer gathers them into
  // the chip's page).
  constexpr std::uint8_t ExchangePageSize() const {
    return static_cast<std::uint8_t>(std::min<std::uint16_t>(pageSize, 128));
  }
};

// The status while no chip is identified: a chip read found none, or a flash
// run was asked for before any.
inline constexpr std::string_view kNoChipText = "Can`t find target device.";

}  // namespace tolvenar::link
