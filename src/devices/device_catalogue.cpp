#include "devices/device_catalogue.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tolvenar::devices {
namespace {

// The first nine chips keep the captions the window has always shown where
// their datasheets' names differ: "BLB1" for lock bit 4 (BLB11), "SPMEN" for
// the Tiny2313's SELFPRGEN, and the Mega48's six lock-bit boxes, of which the
// chip has only LB1 and LB2 (a write sends the other four bits as the boxes
// say, and the chip ignores them).
constexpr std::array<std::array<std::uint8_t, 3>, 9> kFirstNine{{{0x1E, 0x91, 0x0A},
                                                                 {0x1E, 0x92, 0x05},
                                                                 {0x1E, 0x93, 0x0A},
                                                                 {0x1E, 0x94, 0x06},
                                                                 {0x1E, 0x93, 0x07},
                                                                 {0x1E, 0x94, 0x03},
                                                                 {0x1E, 0x95, 0x02},
                                                                 {0x1E, 0x93, 0x08},
                                                                 {0x1E, 0x93, 0x06}}};
constexpr std::array<std::uint8_t, 3> kTiny2313{0x1E, 0x91, 0x0A};
constexpr std::array<std::uint8_t, 3> kMega48{0x1E, 0x92, 0x05};

// A box for each of the bits the window has one for, captioned with the bit's name.
constexpr std::array<std::string_view, kBoxCount> Captions(const std::array<std::uint8_t, 3>& sig,
                                                           const std::array<BitNames, 4>& bits) {
  std::array<std::string_view, kBoxCount> captions{};
  for (std::size_t box = 0; box < kBoxCount; ++box) {
    const BoxBit place = BitOfBox(box);
    captions[box] = bits[static_cast<std::size_t>(place.byte)][static_cast<std::size_t>(place.bit)];
  }
  if (std::find(kFirstNine.begin(), kFirstNine.end(), sig) == kFirstNine.end()) return captions;
  std::string_view& blb11 = captions[BoxIndex(BitByte::Lock, 4)];
  if (blb11 == "BLB11") blb11 = "BLB1";
  if (sig == kTiny2313) captions[BoxIndex(BitByte::Extended, 0)] = "SPMEN";
  if (sig == kMega48) {
    const std::array<std::string_view, 4> bootLock{"BLB01", "BLB02", "BLB1", "BLB12"};
    std::copy(bootLock.begin(), bootLock.end(), captions.begin() + BoxIndex(BitByte::Lock, 2));
  }
  return captions;
}

enum class Isp { POLLS, TIMED };

constexpr DeviceInfo Entry(std::string_view name, std::string_view mcus,
                           std::array<std::uint8_t, 3> signature, std::uint32_t flash,
                           std::uint16_t page, std::uint32_t eeprom, std::uint16_t eepromPage,
                           Isp isp, ClockFamily clock, const BitNames& low, const BitNames& high,
                           const BitNames& extended, const BitNames& lock) {
  const std::array<BitNames, 4> bits{low, high, extended, lock};
  DeviceInfo info{};
  info.Signature = signature;
  info.DisplayName = name;
  info.PageSize = page;
  info.FlashSize = flash;
  info.BoxCaptions = Captions(signature, bits);
  info.Clock = clock;
  info.Mcus = mcus;
  info.EepromSize = eeprom;
  info.EepromPageSize = eepromPage;
  info.PollsReady = isp == Isp::POLLS;
  info.Bits = bits;
  return info;
}

#define TOLVENAR_BYTES3(a, b, c) a, b, c
#define TOLVENAR_NAMES8(...) __VA_ARGS__
#define CHIP(name, mcus, signature, flash, page, eeprom, eepromPage, isp, clock, factory, low, \
             high, extended, lock)                                                             \
  Entry(name, mcus, {TOLVENAR_BYTES3 signature}, flash, page, eeprom, eepromPage, Isp::isp,    \
        ClockFamily::clock, {TOLVENAR_NAMES8 low}, {TOLVENAR_NAMES8 high},                     \
        {TOLVENAR_NAMES8 extended}, {TOLVENAR_NAMES8 lock}),

constexpr DeviceInfo kEntries[] = {
#include "chips/chips.def"
};

#undef CHIP
#undef TOLVENAR_NAMES8
#undef TOLVENAR_BYTES3

constexpr bool IsPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// What the flash runs, the window and the firmware rely on.
constexpr bool CatalogueIsSound() {
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    const DeviceInfo& entry = kEntries[i];
    // A page crosses the line in exchanges of at most a data block (128
    // bytes), which the programmer gathers into one chip page.
    if (!IsPowerOfTwo(entry.PageSize) || entry.PageSize < 16 || entry.PageSize > 256) return false;
    if (entry.FlashSize % entry.PageSize != 0 || entry.FlashSize % 128 != 0) return false;
    if (entry.EepromPageSize != 0 && !IsPowerOfTwo(entry.EepromPageSize)) return false;
    if (entry.DisplayName.empty() || entry.DisplayName.size() > 12) return false;
    if (entry.Mcus.empty()) return false;
    for (std::size_t j = i + 1; j < std::size(kEntries); ++j) {
      if (entry.Signature == kEntries[j].Signature) return false;
    }
    for (std::string_view caption : entry.BoxCaptions) {
      if (caption.size() > 9) return false;
    }
    // Lock bits 6 and 7 exist on no chip: the write commands send them as 1.
    if (!entry.Bits[3][6].empty() || !entry.Bits[3][7].empty()) return false;
  }
  return true;
}
static_assert(CatalogueIsSound());

// Lower case without spaces, and without the makers' prefix.
std::string Folded(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c != ' ') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (folded.starts_with("at")) folded.erase(0, 2);
  return folded;
}

}  // namespace

std::span<const DeviceInfo> DeviceCatalogue::Entries() { return kEntries; }

const DeviceInfo* DeviceCatalogue::FindBySignature(std::uint8_t first, std::uint8_t second,
                                                   std::uint8_t third) {
  // Every entry is compared and the last match wins, so that the rule stays
  // well defined whatever the table holds.
  const DeviceInfo* found = nullptr;
  for (const DeviceInfo& entry : kEntries) {
    if (entry.Signature == std::array<std::uint8_t, 3>{first, second, third}) found = &entry;
  }
  return found;
}

std::optional<std::size_t> DeviceInfo::BoxCaptioned(std::string_view caption) const {
  const auto it = std::find(BoxCaptions.begin(), BoxCaptions.end(), caption);
  if (caption.empty() || it == BoxCaptions.end()) return std::nullopt;
  return static_cast<std::size_t>(it - BoxCaptions.begin());
}

bool DeviceInfo::HasByte(BitByte byte) const {
  const BitNames& names = Bits[static_cast<std::size_t>(byte)];
  return std::any_of(names.begin(), names.end(), [](std::string_view n) { return !n.empty(); });
}

std::optional<bool> FuseBit(const DeviceInfo& chip, const FuseBytes& fuses, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const BitByte byte : {BitByte::Low, BitByte::High, BitByte::Extended}) {
    for (int bit = 0; bit < 8; ++bit) {
      if (chip.BitName(byte, bit) == name) return ((fuses.Byte(byte) >> bit) & 1U) != 0;
    }
  }
  return std::nullopt;
}

const DeviceInfo* DeviceCatalogue::FindByName(std::string_view displayName) {
  const auto* it =
      std::find_if(std::begin(kEntries), std::end(kEntries),
                   [&](const DeviceInfo& entry) { return entry.DisplayName == displayName; });
  return it == std::end(kEntries) ? nullptr : it;
}

const DeviceInfo* DeviceCatalogue::FindByTypedName(std::string_view typed) {
  const std::string wanted = Folded(typed);
  if (wanted.empty()) return nullptr;
  // avrdude's part id for an avr-libc name, which people who come from
  // avrdude type ("-p m328p"): "m" for "atmega", "t" for "attiny", and the
  // AT90 families' own (at90usb1286 usb1286, at90can128 c128, at90pwm3b
  // pwm3b, at90s2313 2313); empty for a name of no such family. No id starts
  // with "at", so folding a typed id changes nothing but its case and spaces.
  const auto avrdudeId = [](std::string_view mcu) -> std::string {
    struct Family {
      std::string_view prefix;
      std::string_view id;
    };
    constexpr Family kFamilies[] = {{"atmega", "m"},  {"attiny", "t"},    {"at90usb", "usb"},
                                    {"at90can", "c"}, {"at90pwm", "pwm"}, {"at90s", ""}};
    for (const Family& family : kFamilies) {
      if (!mcu.starts_with(family.prefix)) continue;
      const std::string_view rest = mcu.substr(family.prefix.size());
      const bool digits = std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
      // The classic AT90S chips go by their digits alone.
      if (rest.empty() || (family.id.empty() && !digits)) return {};
      return std::string(family.id) + std::string(rest);
    }
    return {};
  };
  for (const DeviceInfo& entry : kEntries) {
    if (Folded(entry.DisplayName) == wanted) return &entry;
    for (std::string_view mcus = entry.Mcus; !mcus.empty();) {
      const std::size_t end = std::min(mcus.find(' '), mcus.size());
      const std::string_view mcu = mcus.substr(0, end);
      if (Folded(mcu) == wanted || avrdudeId(mcu) == wanted) return &entry;
      mcus.remove_prefix(std::min(end + 1, mcus.size()));
    }
  }
  return nullptr;
}

}  // namespace tolvenar::devices
