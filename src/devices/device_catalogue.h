// The supported chips and the lookup by signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

struct BoxBit {
  BitByte byte;
  int bit;
};

// The byte and bit of a box by its index in caption order.
constexpr BoxBit BitOfBox(std::size_t index) {
  int byte = 0;
  while (index >= static_cast<std::size_t>(kBoxesInByte[byte])) index -= kBoxesInByte[byte++];
  return {static_cast<BitByte>(byte), static_cast<int>(index)};
}

// The three fuse bytes, as read from the chip or as a write will send them. A
// bit is 0 when programmed, 1 when unprogrammed.
struct FuseBytes {
  std::uint8_t low = 0xFF;
  std::uint8_t high = 0xFF;
  std::uint8_t extended = 0xFF;
  bool operator==(const FuseBytes&) const = default;

  // One of the three; the lock byte holds no fuse and reads as unprogrammed.
  constexpr std::uint8_t Byte(BitByte byte) const {
    switch (byte) {
      case BitByte::Low:
        return low;
      case BitByte::High:
        return high;
      case BitByte::Extended:
        return extended;
      case BitByte::Lock:
        break;
    }
    return 0xFF;
  }
};

// Which table of clock sources the chip's CKSEL bits select from; the chips
// of one family share it (clock_sources.h). The names are those the chip
// table (chips/chips.def) gives each chip.
enum class ClockFamily {
  Tiny2313,     // Tiny2313, Tiny4313: internal RC 4 or 8 MHz, 128 kHz, crystal; CKDIV8
  MegaX8,       // Mega48/88/168/328(P), Mega164/324/644/1284, Mega640/1280/2560: RC 8 MHz,
                // 128 kHz, three crystal oscillators; CKDIV8
  ClassicMega,  // Mega8/16/32/64/128, Mega8535, Mega8515: RC 1 to 8 MHz, external RC; CKOPT
  MegaPB,       // Mega48PB to Mega328PB: as MegaX8 without the full-swing crystal oscillator
  Tiny13,       // CKSEL1..0 only: RC 9.6 or 4.8 MHz, 128 kHz, external clock; CKDIV8 in bit 4
  TinyX5,       // Tiny25/45/85: RC 8 MHz, the 16 MHz PLL clock, the ATtiny15-compatibility
                // clock, 128 kHz, crystals; CKDIV8
  TinyX4,       // Tiny24/44/84: RC 8 MHz, 128 kHz, crystals; CKDIV8
  TinyX61,      // Tiny261/461/861: RC 8 MHz, the 16 MHz PLL clock, 128 kHz, crystals; CKDIV8
  TinyX8,       // Tiny48/88: CKSEL1..0 only, RC 8 MHz, 128 kHz, external clock, no crystal; CKDIV8
  TinyX7,       // Tiny87/167: RC 8 MHz, 128 kHz, crystals; CKDIV8
  Tiny26,       // as ClassicMega, and the 16 MHz PLL clock with PLLCK; no CKDIV8
  Mega169,      // Mega165/169/325/3250/329/3290/645/6450/649/6490 and their A and P parts:
                // RC 8 MHz, 32 kHz crystal, crystals; CKDIV8
  TinyX41,      // Tiny441/841/1634: RC 8 MHz, the 32 kHz ULP oscillator, crystals; CKDIV8
  Tiny828,      // CKSEL1..0 only: RC 8 MHz, the 32 kHz ULP oscillator, external clock; CKDIV8
  // The USB, CAN, PWM and automotive megas and the Mega162: the tool decodes
  // only their RC oscillator, external clock and crystals, and takes every
  // other selection (a PLL, a 32 kHz crystal) as reserved, so that a write
  // of one is warned about.
  RcAndCrystal,
  // A chip whose clock table the tool does not decode: its CKSEL bits are
  // shown as they stand, and any change to them is warned about.
  Generic,
};

// The datasheet's names of the eight bits of one byte, bit 0 first; empty
// where the chip has no such bit.
using BitNames = std::array<std::string_view, 8>;

struct DeviceInfo {
  std::array<std::uint8_t, 3> Signature;
  std::string_view DisplayName;
  std::uint16_t PageSize;
  std::uint32_t FlashSize;
  std::array<std::string_view, kBoxCount> BoxCaptions;  // empty: the box is hidden
  ClockFamily Clock;
  // The avr-libc names of the chips with this signature, space-separated,
  // the one the entry is named for first.
  std::string_view Mcus;
  std::uint32_t EepromSize;
  std::uint16_t EepromPageSize;  // 0: the chip takes its EEPROM a byte at a time
  bool PollsReady;               // answers Poll RDY/BSY while it writes
  std::array<BitNames, 4> Bits;  // by BitByte: every bit the chip has, named

  std::string_view Caption(BitByte byte, int bit) const { return BoxCaptions[BoxIndex(byte, bit)]; }
  // The box whose caption this is, if the chip has one.
  std::optional<std::size_t> BoxCaptioned(std::string_view caption) const;
  link::ChipSizes Sizes() const { return {PageSize, FlashSize, EepromSize}; }
  std::string_view BitName(BitByte byte, int bit) const {
    return Bits[static_cast<std::size_t>(byte)][static_cast<std::size_t>(bit)];
  }
  // Whether the chip has this byte at all: some have one or two fuse bytes.
  bool HasByte(BitByte byte) const;
  // The avr-libc name of the chip the entry is named for ("atmega328p").
  std::string_view McuName() const { return Mcus.substr(0, Mcus.find(' ')); }
};

// The value of the fuse bit with this datasheet name on the chip (true: 1,
// unprogrammed), wherever the chip keeps it; nothing when it has no such fuse.
std::optional<bool> FuseBit(const DeviceInfo& chip, const FuseBytes& fuses, std::string_view name);

inline constexpr std::string_view kDeviceFoundText = "Device found.";
inline constexpr std::string_view kNotFoundName = "Not Found";

class DeviceCatalogue {
 public:
  // In lookup order.
  static std::span<const DeviceInfo> Entries();
  // The last entry whose three signature bytes all equal these, or nullptr.
  static const DeviceInfo* FindBySignature(std::uint8_t first, std::uint8_t second,
                                           std::uint8_t third);
  static const DeviceInfo* FindByName(std::string_view displayName);
  // The entry a person or a script names: the display name in any case, with
  // or without spaces and with or without the makers' "AT" prefix
  // ("mega328p", "ATmega328P", "Mega 328P"), or the avr-libc name of any chip
  // with its signature ("atmega328p"); nullptr for any other name.
  static const DeviceInfo* FindByTypedName(std::string_view typed);
};

}  // namespace tolvenar::devices
