#include "devices/device_catalogue.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tolvenar::devices {
namespace {

// Captions in box order: low fuse bits 0-7, high fuse bits 0-7, extended fuse
// bits 0-2, lock bits 0-5. An empty caption hides the box for that chip.
constexpr std::array<std::string_view, 8> kLowNewer{"CKSEL0", "CKSEL1", "CKSEL2", "CKSEL3",
                                                    "SUT0",   "SUT1",   "CKOUT",  "CKDIV8"};
constexpr std::array<std::string_view, 8> kLowOlder{"CKSEL0", "CKSEL1", "CKSEL2", "CKSEL3",
                                                    "SUT0",   "SUT1",   "BODEN",  "BODLEVEL"};
// The first nine chips caption lock bit 4 "BLB1", as the tool always has.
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
// The boot loader fuses in the high byte, brown-out detection in the extended
// byte: Mega328 and Mega328P (DWEN, RSTDISBL), Mega164 and Mega324 (JTAG).
constexpr std::array<std::string_view, 8> HighBoot(std::string_view bit6, std::string_view bit7) {
  return {"BOOTRST", "BOOTSZ0", "BOOTSZ1", "EESAVE", "WDTON", "SPIEN", bit6, bit7};
}
constexpr std::array<std::string_view, 8> kHighTiny2313{
    "RSTDISBL", "BODLEVEL0", "BODLEVEL1", "BODLEVEL2", "WDTON", "SPIEN", "EESAVE", "DWEN"};
constexpr std::array<std::string_view, 3> kNoExtended{"", "", ""};
constexpr std::array<std::string_view, 3> kBootExtended{"BOOTRST", "BOOTSZ0", "BOOTSZ1"};
constexpr std::array<std::string_view, 3> kBodExtended{"BODLEVEL0", "BODLEVEL1", "BODLEVEL2"};
constexpr std::array<std::string_view, 3> kSelfProgramming{"SELFPRGEN", "", ""};
// The chips added after the first nine name lock bit 4 as their datasheets do.
constexpr std::array<std::string_view, 6> kLockBoot{"LB1",   "LB2",   "BLB01",
                                                    "BLB02", "BLB11", "BLB12"};
constexpr std::array<std::string_view, 6> kLockOnly{"LB1", "LB2", "", "", "", ""};

constexpr auto kMega328 =
    Captions(kLowNewer, HighBoot("DWEN", "RSTDISBL"), kBodExtended, kLockBoot);
constexpr auto kMegaX8Boot = Captions(kLowNewer, HighMegaX8(), kBootExtended, kLockBoot);
// The Mega48P and Mega48PB have no boot loader section and so no boot lock bits.
constexpr auto kMega48 = Captions(kLowNewer, HighMegaX8(), kSelfProgramming, kLockOnly);
constexpr auto kTiny = Captions(kLowNewer, HighMegaX8(), kSelfProgramming, kLockOnly);
constexpr auto kMegaJtag =
    Captions(kLowNewer, HighBoot("JTAGEN", "OCDEN"), kBodExtended, kLockBoot);

constexpr std::array<DeviceInfo, 38> kEntries{{
    {{0x1E, 0x91, 0x0A},
     "Tiny2313",
     32,
     2048,
     Captions(kLowNewer, kHighTiny2313, {"SPMEN", "", ""}, {"LB1", "LB2", "", "", "", ""}),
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

    {{0x1E, 0x95, 0x0F}, "Mega328P", 128, 32768, kMega328, ClockFamily::MegaX8},
    {{0x1E, 0x95, 0x14}, "Mega328", 128, 32768, kMega328, ClockFamily::MegaX8},
    {{0x1E, 0x94, 0x0B}, "Mega168P", 128, 16384, kMegaX8Boot, ClockFamily::MegaX8},
    {{0x1E, 0x93, 0x0F}, "Mega88P", 64, 8192, kMegaX8Boot, ClockFamily::MegaX8},
    {{0x1E, 0x92, 0x0A}, "Mega48P", 64, 4096, kMega48, ClockFamily::MegaX8},
    // Extended bit 3 is CFD (clock failure detection): it has no box and is
    // written back as read.
    {{0x1E, 0x95, 0x16}, "Mega328PB", 128, 32768, kMega328, ClockFamily::MegaPB},
    {{0x1E, 0x94, 0x15}, "Mega168PB", 128, 16384, kMegaX8Boot, ClockFamily::MegaPB},
    {{0x1E, 0x93, 0x16}, "Mega88PB", 64, 8192, kMegaX8Boot, ClockFamily::MegaPB},
    {{0x1E, 0x92, 0x10}, "Mega48PB", 64, 4096, kMega48, ClockFamily::MegaPB},
    {{0x1E, 0x93, 0x0B}, "Tiny85", 64, 8192, kTiny, ClockFamily::TinyX5},
    {{0x1E, 0x92, 0x06}, "Tiny45", 64, 4096, kTiny, ClockFamily::TinyX5},
    {{0x1E, 0x91, 0x08}, "Tiny25", 32, 2048, kTiny, ClockFamily::TinyX5},
    {{0x1E, 0x93, 0x0C}, "Tiny84", 64, 8192, kTiny, ClockFamily::TinyX4},
    {{0x1E, 0x92, 0x07}, "Tiny44", 64, 4096, kTiny, ClockFamily::TinyX4},
    {{0x1E, 0x91, 0x0B}, "Tiny24", 32, 2048, kTiny, ClockFamily::TinyX4},
    // Two fuse bytes; SPIEN is low fuse bit 7.
    {{0x1E, 0x90, 0x07},
     "Tiny13",
     32,
     1024,
     Captions({"CKSEL0", "CKSEL1", "SUT0", "SUT1", "CKDIV8", "WDTON", "EESAVE", "SPIEN"},
              {"RSTDISBL", "BODLEVEL0", "BODLEVEL1", "DWEN", "SPMEN", "", "", ""}, kNoExtended,
              kLockOnly),
     ClockFamily::Tiny13},
    {{0x1E, 0x92, 0x0D},
     "Tiny4313",
     64,
     4096,
     Captions(kLowNewer, kHighTiny2313, kSelfProgramming, kLockOnly),
     ClockFamily::Tiny2313},
    {{0x1E, 0x93, 0x0D}, "Tiny861", 64, 8192, kTiny, ClockFamily::TinyX61},
    {{0x1E, 0x92, 0x08}, "Tiny461", 64, 4096, kTiny, ClockFamily::TinyX61},
    {{0x1E, 0x91, 0x0C}, "Tiny261", 32, 2048, kTiny, ClockFamily::TinyX61},
    {{0x1E, 0x93, 0x11}, "Tiny88", 64, 8192, kTiny, ClockFamily::TinyX8},
    {{0x1E, 0x92, 0x09}, "Tiny48", 64, 4096, kTiny, ClockFamily::TinyX8},
    {{0x1E, 0x94, 0x87}, "Tiny167", 128, 16384, kTiny, ClockFamily::TinyX7},
    {{0x1E, 0x93, 0x87}, "Tiny87", 128, 8192, kTiny, ClockFamily::TinyX7},
    {{0x1E, 0x95, 0x08}, "Mega324P", 128, 32768, kMegaJtag, ClockFamily::MegaX8},
    {{0x1E, 0x95, 0x11}, "Mega324PA", 128, 32768, kMegaJtag, ClockFamily::MegaX8},
    {{0x1E, 0x95, 0x15}, "Mega324A", 128, 32768, kMegaJtag, ClockFamily::MegaX8},
    {{0x1E, 0x94, 0x0A}, "Mega164P", 128, 16384, kMegaJtag, ClockFamily::MegaX8},
    {{0x1E, 0x94, 0x0F}, "Mega164A", 128, 16384, kMegaJtag, ClockFamily::MegaX8},
}};

// The flash operations rely on these.
constexpr bool CatalogueIsSound() {
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    const DeviceInfo& entry = kEntries[i];
    if (entry.PageSize == 0 || entry.PageSize > 128) return false;
    if (entry.FlashSize % entry.PageSize != 0 || entry.FlashSize % 128 != 0) return false;
    if (entry.DisplayName.empty() || entry.DisplayName.size() > 9) return false;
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

const DeviceInfo* DeviceCatalogue::FindByTypedName(std::string_view typed) {
  // Lower case without spaces, and without the makers' prefix.
  const auto fold = [](std::string_view name) {
    std::string folded;
    for (const char c : name) {
      if (c != ' ') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (folded.starts_with("at")) folded.erase(0, 2);
    return folded;
  };
  const std::string wanted = fold(typed);
  const auto it = std::find_if(kEntries.begin(), kEntries.end(), [&](const DeviceInfo& entry) {
    return fold(entry.DisplayName) == wanted;
  });
  return it == kEntries.end() ? nullptr : &*it;
}

}  // namespace tolvenar::devices
