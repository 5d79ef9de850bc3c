// The nine supported chips and the lookup by signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/chip_sizes.h"

namespace tolvenar::devices {

// The four bytes that carry fuse and lock bits, and how many bits of each have a box.
enum class BitByte { Low, High, Extended, Lock };
inline constexpr std::array<int, 4> kBoxesInByte{8, 8, 3, 6};
inline constexpr std::size_t kBoxCount = 25;

// Index of a bit box in caption order: low bits 0-7, high 0-7, extended 0-2, lock 0-5.
constexpr std::size_t BoxIndex(BitByte byte, int bit) {
  std::size_t index = 0;
  for (int b = 0; b < static_cast<int>(byte); ++b) index += kBoxesInByte[b];
  return index + static_cast<std::size_t>(bit);
}

struct DeviceInfo {
  std::array<std::uint8_t, 3> Signature;
  std::string_view DisplayName;
  std::uint8_t PageSize;
  std::uint32_t FlashSize;
  std::array<std::string_view, kBoxCount> BoxCaptions;  // empty: the box is hidden

  std::string_view Caption(BitByte byte, int bit) const { return BoxCaptions[BoxIndex(byte, bit)]; }
  link::ChipSizes Sizes() const { return {PageSize, FlashSize}; }
};

inline constexpr std::string_view kDeviceFoundText = "Device found.";
inline constexpr std::string_view kNotFoundName = "Not Found";
inline constexpr std::string_view kNotFoundText = "Can`t find target device.";

class DeviceCatalogue {
 public:
  // In lookup order.
  static std::span<const DeviceInfo> Entries();
  // The last entry whose three signature bytes all equal these, or nullptr.
  static const DeviceInfo* FindBySignature(std::uint8_t first, std::uint8_t second,
                                           std::uint8_t third);
  static const DeviceInfo* FindByName(std::string_view displayName);
};

}  // namespace tolvenar::devices
