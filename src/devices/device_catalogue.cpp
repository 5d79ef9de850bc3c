#include "devices/device_catalogue.h"

#include <algorithm>

namespace tolvenar::devices {
namespace {

// Captions in box order: low fuse bits 0-7, high fuse bits 0-7, extended fuse
// bits 0-2, lock bits 0-5. An empty caption hides the box for that chip.
constexpr std::array<std::string_view, 8> kLowNewer{"CKSEL0", "CKSEL1", "CKSEL2", "CKSEL3",
                                                    "SUT0",   "SUT1",   "CKOUT",  "CKDIV8"};
constexpr std::array<std::string_view, 8> kLowOlder{"CKSEL0", "CKSEL1", "CKSEL2", "CKSEL3",
                                                    "SUT0",   "SUT1",   "BODEN",  "BODLEVEL"};
constexpr std::array<std::string_view, 6> kLockFull{"LB1",   "LB2",  "BLB01",
                                                    "BLB02", "BLB1", "BLB12"};

constexpr std::array<std::string_view, kBoxCount> Captions(
    const std::array<std::string_view, 8>& low, const std::array<std::string_view, 8>& high,
    const std::array<std::string_view, 3>& extended, const std::array<std::string_view, 6>& lock) {
  std::array<std::string_view, kBoxCount> all{};
  auto out = std::copy(low.begin(), low.end(), all.begin());
  out = std::copy(high.begin(), high.end(), out);
  out = std::copy(extended.begin(), extended.end(), out);
  std::copy(lock.begin(), lock.end(), out);
  return all;
}

constexpr std::array<std::string_view, 8> HighMegaX8() {
  return {"BODLEVEL0", "BODLEVEL1", "BODLEVEL2", "EESAVE", "WDTON", "SPIEN", "DWEN", "RSTDISBL"};
}
constexpr std::array<std::string_view, 8> HighOlder(std::string_view bit6, std::string_view bit7) {
  return {"BOOTRST", "BOOTSZ0", "BOOTSZ1", "EESAVE", "CKOPT", "SPIEN", bit6, bit7};
}
constexpr std::array<std::string_view, 3> kNoExtended{"", "", ""};
constexpr std::array<std::string_view, 3> kBootExtended{"BOOTRST", "BOOTSZ0", "BOOTSZ1"};

constexpr std::array<DeviceInfo, 9> kEntries{{
    {{0x1E, 0x91, 0x0A},
     "Tiny2313",
     32,
     2048,
     Captions(
         kLowNewer,
         {"RSTDISBL", "BODLEVEL0", "BODLEVEL1", "BODLEVEL2", "WDTON", "SPIEN", "EESAVE", "DWEN"},
         {"SPMEN", "", ""}, {"LB1", "LB2", "", "", "", ""}),
     ClockFamily::Tiny2313},
    {{0x1E, 0x92, 0x05},
     "Mega48",
     64,
     4096,
     Captions(kLowNewer, HighMegaX8(), {"SELFPRGEN", "", ""}, kLockFull),
     ClockFamily::MegaX8},
    {{0x1E, 0x93, 0x0A},
     "Mega88",
     64,
     8192,
     Captions(kLowNewer, HighMegaX8(), kBootExtended, kLockFull),
     ClockFamily::MegaX8},
    {{0x1E, 0x94, 0x06},
     "Mega168",
     128,
     16384,
     Captions(kLowNewer, HighMegaX8(), kBootExtended, kLockFull),
     ClockFamily::MegaX8},
    {{0x1E, 0x93, 0x07},
     "Mega 8",
     64,
     8192,
     Captions(kLowOlder, HighOlder("WDTON", "RSTDISBL"), kNoExtended, kLockFull),
     ClockFamily::ClassicMega},
    {{0x1E, 0x94, 0x03},
     "Mega16",
     128,
     16384,
     Captions(kLowOlder, HighOlder("JTAGEN", "OCDEN"), kNoExtended, kLockFull),
     ClockFamily::ClassicMega},
    {{0x1E, 0x95, 0x02},
     "Mega32",
     128,
     32768,
     Captions(kLowOlder, HighOlder("JTAGEN", "OCDEN"), kNoExtended, kLockFull),
     ClockFamily::ClassicMega},
    {{0x1E, 0x93, 0x08},
     "Mega8535",
     64,
     8192,
     Captions(kLowOlder, HighOlder("WDTON", "S8535C"), kNoExtended, kLockFull),
     ClockFamily::ClassicMega},
    {{0x1E, 0x93, 0x06},
     "Mega8515",
     64,
     8192,
     Captions(kLowOlder, HighOlder("WDTON", "S8515C"), kNoExtended, kLockFull),
     ClockFamily::ClassicMega},
}};

// The flash operations rely on these.
constexpr bool CatalogueIsSound() {
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    const DeviceInfo& entry = kEntries[i];
    if (entry.PageSize == 0 || entry.PageSize > 128) return false;
    if (entry.FlashSize % entry.PageSize != 0 || entry.FlashSize % 128 != 0) return false;
    if (entry.DisplayName.size() > 8) return false;
    for (std::size_t j = i + 1; j < kEntries.size(); ++j) {
      if (entry.Signature == kEntries[j].Signature) return false;
    }
    for (std::string_view caption : entry.BoxCaptions) {
      if (caption.size() > 9) return false;
    }
  }
  return true;
}
static_assert(CatalogueIsSound());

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

std::optional<bool> FuseBit(const DeviceInfo& chip, const FuseBytes& fuses,
                            std::string_view caption) {
  const std::optional<std::size_t> box = chip.BoxCaptioned(caption);
  if (!box) return std::nullopt;
  const BoxBit place = BitOfBox(*box);
  if (place.byte == BitByte::Lock) return std::nullopt;
  return ((fuses.Byte(place.byte) >> place.bit) & 1U) != 0;
}

const DeviceInfo* DeviceCatalogue::FindByName(std::string_view displayName) {
  const auto it = std::find_if(kEntries.begin(), kEntries.end(), [&](const DeviceInfo& entry) {
    return entry.DisplayName == displayName;
  });
  return it == kEntries.end() ? nullptr : &*it;
}

}  // namespace tolvenar::devices
