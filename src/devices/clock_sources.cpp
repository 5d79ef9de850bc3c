#include "devices/clock_sources.h"

#include <array>

namespace tolvenar::devices {
namespace {

using Table = std::array<ClockSource, 16>;  // by CKSEL3..0

constexpr ClockSource kExternalClock{ClockPart::ExternalClock, "External clock on XTAL1", 0};
constexpr ClockSource kReserved{ClockPart::Reserved, "Reserved clock selection", 0};
constexpr ClockSource kWatchdogOscillator{ClockPart::None, "Internal 128 kHz oscillator", 128'000};
constexpr ClockSource kWatchCrystal{ClockPart::LowFrequencyCrystal,
                                    "Low-frequency crystal 32.768 kHz", 32'768};
constexpr ClockSource kResonator{ClockPart::Crystal, "Ceramic resonator 0.4–0.9 MHz", 0};
constexpr ClockSource kCrystalUpTo3{ClockPart::Crystal, "External crystal 0.9–3 MHz", 0};
constexpr ClockSource kCrystalUpTo8{ClockPart::Crystal, "External crystal 3–8 MHz", 0};

constexpr ClockSource Internal(std::string_view name, std::uint32_t hz) {
  return {ClockPart::None, name, hz};
}
constexpr ClockSource Crystal(std::string_view name) { return {ClockPart::Crystal, name, 0}; }
constexpr ClockSource Rc(std::string_view name) { return {ClockPart::ExternalRc, name, 0}; }

// The calibrated RC oscillator's settings that several families share.
constexpr ClockSource kRc4MHz = Internal("Internal RC 4 MHz", 4'000'000);
constexpr ClockSource kRc8MHz = Internal("Internal RC 8 MHz", 8'000'000);

// CKSEL0 picks among start-up times where two codes share a source.
constexpr Table kTiny2313{
    kExternalClock,
    kReserved,
    kRc4MHz,
    kRc4MHz,
    kRc8MHz,
    kRc8MHz,
    kWatchdogOscillator,
    kReserved,
    kResonator,
    kResonator,
    kCrystalUpTo3,
    kCrystalUpTo3,
    kCrystalUpTo8,
    kCrystalUpTo8,
    Crystal("External crystal 8 MHz and up"),
    Crystal("External crystal 8 MHz and up"),
};

constexpr Table kMegaX8{
    kExternalClock,
    kReserved,
    kRc8MHz,
    kWatchdogOscillator,
    kWatchCrystal,
    kWatchCrystal,
    Crystal("Full-swing crystal 0.4–20 MHz"),
    Crystal("Full-swing crystal 0.4–20 MHz"),
    kResonator,
    kResonator,
    Crystal("Low-power crystal 0.9–3 MHz"),
    Crystal("Low-power crystal 0.9–3 MHz"),
    Crystal("Low-power crystal 3–8 MHz"),
    Crystal("Low-power crystal 3–8 MHz"),
    Crystal("Low-power crystal 8–16 MHz"),
    Crystal("Low-power crystal 8–16 MHz"),
};

// With CKOPT unprogrammed; programmed, every crystal code means one range.
constexpr Table kClassicMega{
    kExternalClock,
    Internal("Internal RC 1 MHz", 1'000'000),
    Internal("Internal RC 2 MHz", 2'000'000),
    kRc4MHz,
    kRc8MHz,
    Rc("External RC 0.1–0.9 MHz"),
    Rc("External RC 0.9–3 MHz"),
    Rc("External RC 3–8 MHz"),
    Rc("External RC 8–12 MHz"),
    kWatchCrystal,
    kResonator,
    kResonator,
    kCrystalUpTo3,
    kCrystalUpTo3,
    kCrystalUpTo8,
    kCrystalUpTo8,
};
constexpr ClockSource kFullSwingClassic = Crystal("External crystal 1 MHz and up");

// A fuse that the chip has and that is programmed (0).
bool Programmed(const DeviceInfo& chip, const FuseBytes& fuses, std::string_view caption) {
  return FuseBit(chip, fuses, caption) == false;
}

}  // namespace

std::optional<std::uint32_t> ClockSetting::Hz() const {
  if (source.hz == 0) return std::nullopt;
  return dividedBy8 ? source.hz / 8 : source.hz;
}

std::string ClockSetting::Text() const {
  std::string text(source.name);
  if (dividedBy8) text += ", divided by 8";
  return text;
}

ClockSetting SelectedClock(const DeviceInfo& chip, const FuseBytes& fuses) {
  const unsigned cksel = fuses.low & 0x0FU;
  ClockSetting setting{};
  switch (chip.Clock) {
    case ClockFamily::Tiny2313:
      setting.source = kTiny2313[cksel];
      break;
    case ClockFamily::MegaX8:
      setting.source = kMegaX8[cksel];
      break;
    case ClockFamily::ClassicMega:
      setting.source = cksel >= 0b1010 && Programmed(chip, fuses, "CKOPT") ? kFullSwingClassic
                                                                           : kClassicMega[cksel];
      break;
  }
  setting.dividedBy8 = Programmed(chip, fuses, "CKDIV8");
  return setting;
}

std::string FrequencyText(std::uint32_t hz) {
  if (hz % 1'000'000 == 0) return std::to_string(hz / 1'000'000) + " MHz";
  if (hz % 1'000 == 0) return std::to_string(hz / 1'000) + " kHz";
  std::string thousandths = std::to_string(hz % 1'000);
  thousandths.insert(0, 3 - thousandths.size(), '0');
  return std::to_string(hz / 1'000) + "." + thousandths + " kHz";
}

}  // namespace tolvenar::devices
