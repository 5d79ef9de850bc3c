#include "devices/clock_sources.h"

#include <algorithm>
#include <array>

namespace tolvenar::devices {
namespace {

using Table = std::array<ClockSource, 16>;  // by CKSEL3..0

constexpr ClockSource kExternalClock{ClockPart::ExternalClock, "External clock on XTAL1", 0};
constexpr ClockSource kReserved{ClockPart::Reserved, "Reserved clock selection", 0};
constexpr ClockSource kWatchdogOscillator{ClockPart::None, "128 kHz internal oscillator", 128'000};
constexpr ClockSource kWatchCrystal{ClockPart::LowFrequencyCrystal,
                                    "32.768 kHz low-frequency crystal", 32'768};
constexpr ClockSource kResonator{ClockPart::Crystal, "Ceramic resonator 0.4–0.9 MHz", 0};
constexpr ClockSource kCrystalUpTo3{ClockPart::Crystal, "External crystal 0.9–3 MHz", 0};
constexpr ClockSource kCrystalUpTo8{ClockPart::Crystal, "External crystal 3–8 MHz", 0};
constexpr ClockSource kCrystalFrom8{ClockPart::Crystal, "External crystal 8 MHz and up", 0};

constexpr ClockSource Internal(std::string_view name, std::uint32_t hz) {
  return {ClockPart::None, name, hz};
}
constexpr ClockSource Crystal(std::string_view name) { return {ClockPart::Crystal, name, 0}; }
constexpr ClockSource Rc(std::string_view name) { return {ClockPart::ExternalRc, name, 0}; }

// The calibrated RC oscillator's settings that several families share.
constexpr ClockSource kRc4MHz = Internal("4 MHz internal RC", 4'000'000);
constexpr ClockSource kRc8MHz = Internal("8 MHz internal RC", 8'000'000);
// The PLL multiplies the 8 MHz RC to 64 MHz; the system clock is a quarter of it.
constexpr ClockSource kPll16MHz = Internal("16 MHz PLL clock", 16'000'000);

// CKSEL0 picks among start-up times where two codes share a source.
constexpr Table kTiny2313{
    kExternalClock,      kReserved,     kRc4MHz,       kRc4MHz,       kRc8MHz,       kRc8MHz,
    kWatchdogOscillator, kReserved,     kResonator,    kResonator,    kCrystalUpTo3, kCrystalUpTo3,
    kCrystalUpTo8,       kCrystalUpTo8, kCrystalFrom8, kCrystalFrom8,
};

// The newer tinies: their own first eight codes, then the crystal oscillator
// (CKSEL3..1 pick the range from 1000 on).
constexpr Table WithTinyCrystals(const std::array<ClockSource, 8>& first) {
  Table table{};
  std::copy(first.begin(), first.end(), table.begin());
  const std::array<ClockSource, 8> crystals{kResonator,    kResonator,    kCrystalUpTo3,
                                            kCrystalUpTo3, kCrystalUpTo8, kCrystalUpTo8,
                                            kCrystalFrom8, kCrystalFrom8};
  std::copy(crystals.begin(), crystals.end(), table.begin() + 8);
  return table;
}

constexpr ClockSource kFullSwing = Crystal("Full-swing crystal 0.4–20 MHz");
constexpr ClockSource kLowPowerUpTo3 = Crystal("Low-power crystal 0.9–3 MHz");
constexpr ClockSource kLowPowerUpTo8 = Crystal("Low-power crystal 3–8 MHz");
constexpr ClockSource kLowPowerFrom8 = Crystal("Low-power crystal 8–16 MHz");

constexpr Table kMegaX8{
    kExternalClock, kReserved,      kRc8MHz,        kWatchdogOscillator,
    kWatchCrystal,  kWatchCrystal,  kFullSwing,     kFullSwing,
    kResonator,     kResonator,     kLowPowerUpTo3, kLowPowerUpTo3,
    kLowPowerUpTo8, kLowPowerUpTo8, kLowPowerFrom8, kLowPowerFrom8,
};

// The PB chips dropped the full-swing oscillator: its two codes are reserved.
constexpr Table kMegaPB{
    kExternalClock, kReserved,      kRc8MHz,        kWatchdogOscillator,
    kWatchCrystal,  kWatchCrystal,  kReserved,      kReserved,
    kResonator,     kResonator,     kLowPowerUpTo3, kLowPowerUpTo3,
    kLowPowerUpTo8, kLowPowerUpTo8, kLowPowerFrom8, kLowPowerFrom8,
};

// With CKOPT unprogrammed; programmed, every crystal code means one range.
constexpr Table kClassicMega{
    kExternalClock,
    Internal("1 MHz internal RC", 1'000'000),
    Internal("2 MHz internal RC", 2'000'000),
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

// 0011 is the ATtiny15-compatibility mode: the RC runs at 6.4 MHz, the PLL at
// four times that, and the system clock is 1.6 MHz. The mode sets the clock
// prescaler itself, to 4, whatever CKDIV8 says.
constexpr ClockSource kTiny15Mode = Internal("1.6 MHz ATtiny15-compatible clock", 1'600'000);
constexpr Table kTinyX5 =
    WithTinyCrystals({kExternalClock, kPll16MHz, kRc8MHz, kTiny15Mode, kWatchdogOscillator,
                      kReserved, kWatchCrystal, kReserved});

constexpr Table kTinyX4 =
    WithTinyCrystals({kExternalClock, kReserved, kRc8MHz, kReserved, kWatchdogOscillator, kReserved,
                      kWatchCrystal, kReserved});

constexpr Table kTinyX61 =
    WithTinyCrystals({kExternalClock, kPll16MHz, kRc8MHz, kWatchdogOscillator, kWatchCrystal,
                      kWatchCrystal, kWatchCrystal, kWatchCrystal});

constexpr Table kTinyX7 = WithTinyCrystals({kExternalClock, kReserved, kRc8MHz, kWatchdogOscillator,
                                            kWatchCrystal, kWatchCrystal, kReserved, kReserved});

// Chips without a crystal oscillator take an external clock on CLKI, and have
// no XTAL1. The Tiny13 decodes only CKSEL1..0.
using ShortTable = std::array<ClockSource, 4>;
constexpr ClockSource kClockOnClki{ClockPart::ExternalClock, "External clock on CLKI", 0};
constexpr ShortTable kTiny13{kClockOnClki, Internal("4.8 MHz internal RC", 4'800'000),
                             Internal("9.6 MHz internal RC", 9'600'000), kWatchdogOscillator};
// The Tiny48/88 name only 1100, 1110 and 1111; its datasheet gives the other
// codes no meaning, so a write of one is warned about as reserved.
constexpr Table kTinyX8{kReserved,    kReserved, kReserved, kReserved,
                        kReserved,    kReserved, kReserved, kReserved,
                        kReserved,    kReserved, kReserved, kReserved,
                        kClockOnClki, kReserved, kRc8MHz,   kWatchdogOscillator};

// The LCD megas: no 128 kHz oscillator; 0110 and 0111 take a 32.768 kHz crystal.
constexpr Table kMega169 = WithTinyCrystals({kExternalClock, kReserved, kRc8MHz, kReserved,
                                             kReserved, kReserved, kWatchCrystal, kWatchCrystal});

// The ultra-low-power oscillator runs at 32 kHz unless the Tiny441/841's
// ULPOSCSEL fuses raise it; the tool takes the slowest, so that a clock that
// may be too slow is warned about.
constexpr ClockSource kUlpOscillator = Internal("32 kHz internal ULP oscillator", 32'000);
constexpr Table kTinyX41 = WithTinyCrystals({kExternalClock, kReserved, kRc8MHz, kReserved,
                                             kUlpOscillator, kReserved, kReserved, kReserved});

constexpr Table kRcAndCrystal = WithTinyCrystals(
    {kExternalClock, kReserved, kRc8MHz, kReserved, kReserved, kReserved, kReserved, kReserved});

// The Tiny828 decodes CKSEL1..0 in low bits 1..0; its SUT bits are 5..4.
constexpr ShortTable kTiny828{kClockOnClki, kReserved, kRc8MHz, kUlpOscillator};

constexpr ClockSource kUndecoded{ClockPart::Undecoded, "(not decoded)", 0};

// The chip's bits of one kind (CKSEL, or the OSCSEL of the chips without
// CKSEL), wherever its fuse bytes keep them, highest first: "CKSEL=0010".
std::string SelectionBits(const DeviceInfo& chip, const FuseBytes& fuses, std::string_view kind) {
  std::string bits;
  for (int n = 3; n >= 0; --n) {
    const std::string name = std::string(kind) + std::to_string(n);
    if (const std::optional<bool> value = FuseBit(chip, fuses, name)) bits += *value ? '1' : '0';
  }
  return bits.empty() ? std::string() : std::string(kind) + "=" + bits;
}

// What an undecoded chip's fuses select its clock with, as they stand.
std::string UndecodedSelection(const DeviceInfo& chip, const FuseBytes& fuses) {
  const std::string cksel = SelectionBits(chip, fuses, "CKSEL");
  const std::string oscsel = SelectionBits(chip, fuses, "OSCSEL");
  return cksel.empty() || oscsel.empty() ? cksel + oscsel : cksel + " " + oscsel;
}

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
  // An undecoded source: "CKSEL=0010 (not decoded)".
  std::string text =
      selection.empty() ? std::string(source.name) : selection + " " + std::string(source.name);
  if (!dividedBy8) return text;
  text += " divided by 8";
  if (const std::optional<std::uint32_t> hz = Hz()) text += ": " + FrequencyText(*hz);
  return text;
}

ClockSetting SelectedClock(const DeviceInfo& chip, const FuseBytes& fuses) {
  const unsigned cksel = fuses.low & 0x0FU;
  const unsigned shortCksel = fuses.low & 0x03U;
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
    case ClockFamily::MegaPB:
      setting.source = kMegaPB[cksel];
      break;
    case ClockFamily::Tiny13:
      setting.source = kTiny13[shortCksel];
      break;
    case ClockFamily::TinyX5:
      setting.source = kTinyX5[cksel];
      break;
    case ClockFamily::TinyX4:
      setting.source = kTinyX4[cksel];
      break;
    case ClockFamily::TinyX61:
      setting.source = kTinyX61[cksel];
      break;
    case ClockFamily::TinyX8:
      setting.source = kTinyX8[cksel];
      break;
    case ClockFamily::TinyX7:
      setting.source = kTinyX7[cksel];
      break;
    case ClockFamily::Tiny26:
      // PLLCK programmed runs the chip on the PLL, which only the 1 MHz RC
      // code feeds; with any other the datasheet gives it no meaning.
      if (Programmed(chip, fuses, "PLLCK")) {
        setting.source = cksel == 0b0001 ? kPll16MHz : kReserved;
      } else {
        setting.source = cksel >= 0b1010 && Programmed(chip, fuses, "CKOPT") ? kFullSwingClassic
                                                                             : kClassicMega[cksel];
      }
      break;
    case ClockFamily::Mega169:
      setting.source = kMega169[cksel];
      break;
    case ClockFamily::TinyX41:
      setting.source = kTinyX41[cksel];
      break;
    case ClockFamily::Tiny828:
      setting.source = kTiny828[shortCksel];
      break;
    case ClockFamily::RcAndCrystal:
      setting.source = kRcAndCrystal[cksel];
      break;
    case ClockFamily::Generic:
      setting.source = kUndecoded;
      setting.selection = UndecodedSelection(chip, fuses);
      break;
  }
  setting.dividedBy8 = Programmed(chip, fuses, "CKDIV8") && setting.source.name != kTiny15Mode.name;
  return setting;
}

// "1 MHz", "1.6 MHz", "600 kHz", "32.768 kHz".
std::string FrequencyText(std::uint32_t hz) {
  const auto decimal = [](std::uint32_t whole, std::uint32_t fraction, int digits) {
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    std::string tail = std::to_string(fraction);
    tail.insert(0, static_cast<std::size_t>(digits) - tail.size(), '0');
    while (tail.back() == '0') tail.pop_back();
    return text + "." + tail;
  };
  if (hz >= 1'000'000) return decimal(hz / 1'000'000, hz % 1'000'000, 6) + " MHz";
  return decimal(hz / 1'000, hz % 1'000, 3) + " kHz";
}

}  // namespace tolvenar::devices
