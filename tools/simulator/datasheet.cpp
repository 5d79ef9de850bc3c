#include "simulator/datasheet.h"

#include <algorithm>

namespace tolvenar::sim {
namespace {

using std::chrono::microseconds;

// The datasheets' write times. The chips that do not answer Poll RDY/BSY get
// the longest, which the programmer's timed waits must outlast; the chips that
// do, 3.6 ms an EEPROM page; the ATmega48P/88P/168P/328P and PB chips their
// faster flash (2.6 ms) and slower erase (10.5 ms).
constexpr WriteTimes kTimedWrites{microseconds(4500), microseconds(9000), microseconds(4500),
                                  microseconds(9000)};
constexpr WriteTimes kPolledWrites{microseconds(4500), microseconds(9000), microseconds(4500),
                                   microseconds(3600)};
constexpr WriteTimes kPicoPowerWrites{microseconds(2600), microseconds(10500), microseconds(4500),
                                      microseconds(3600)};

constexpr bool PicoPowerMega(std::string_view name) {
  for (const std::string_view pico : {"Mega48P", "Mega88P", "Mega168P", "Mega328P", "Mega48PB",
                                      "Mega88PB", "Mega168PB", "Mega328PB"}) {
    if (name == pico) return true;
  }
  return false;
}

using Names = std::array<std::string_view, 8>;

constexpr std::uint8_t Named(const Names& names, std::string_view only = {}) {
  std::uint8_t bits = 0;
  for (std::size_t bit = 0; bit < names.size(); ++bit) {
    if (!names[bit].empty() && (only.empty() || names[bit] == only)) bits |= 1U << bit;
  }
  return bits;
}

constexpr std::uint8_t Cksel(const Names& low) {
  return static_cast<std::uint8_t>(Named(low, "CKSEL0") | Named(low, "CKSEL1") |
                                   Named(low, "CKSEL2") | Named(low, "CKSEL3"));
}

enum class Isp { POLLS, TIMED };

constexpr Datasheet Sheet(std::string_view name, std::array<std::uint8_t, 3> signature,
                          std::uint32_t flash, std::uint16_t page, std::uint32_t eeprom,
                          std::uint16_t eepromPage, Isp isp, ClockTable clocks,
                          std::array<std::uint8_t, 3> factory, const Names& low, const Names& high,
                          const Names& extended, const Names& lock) {
  return {
      name,
      signature,
      flash,
      page,
      eeprom,
      eepromPage,
      factory,
      {Named(low), Named(high), Named(extended), Named(lock)},
      {Named(low, "SPIEN"), Named(high, "SPIEN"), Named(extended, "SPIEN")},
      isp == Isp::POLLS,
      isp == Isp::TIMED ? kTimedWrites : (PicoPowerMega(name) ? kPicoPowerWrites : kPolledWrites),
      clocks,
      Cksel(low),
      {Named(low, "EESAVE"), Named(high, "EESAVE"), Named(extended, "EESAVE")}};
}

#define TOLVENAR_BYTES3(a, b, c) \
  { a, b, c }
#define TOLVENAR_NAMES8(...) \
  { __VA_ARGS__ }
#define CHIP(name, mcus, signature, flash, page, eeprom, eepromPage, isp, clock, factory, low, \
             high, extended, lock)                                                             \
  Sheet(name, TOLVENAR_BYTES3 signature, flash, page, eeprom, eepromPage, Isp::isp,            \
        ClockTable::clock, TOLVENAR_BYTES3 factory, TOLVENAR_NAMES8 low, TOLVENAR_NAMES8 high, \
        TOLVENAR_NAMES8 extended, TOLVENAR_NAMES8 lock),

constexpr Datasheet kDatasheets[] = {
#include "chips/chips.def"
};

#undef CHIP
#undef TOLVENAR_NAMES8
#undef TOLVENAR_BYTES3

constexpr std::uint32_t kMHz = 1'000'000;
constexpr std::uint32_t kWatchdogOscillatorHz = 128'000;
// The 64 MHz PLL clock divided by 4.
constexpr std::uint32_t kPllHz = 16 * kMHz;
// The Tiny15 compatibility mode: the RC oscillator calibrated to 6.4 MHz, the
// PLL's 25.6 MHz divided by 16, whatever CKDIV8 says.
constexpr std::uint32_t kTiny15ModeHz = 1'600'000;
// The Tiny441/841/1634/828's ultra-low-power oscillator.
constexpr std::uint32_t kUlpOscillatorHz = 32'000;

ClockSelection Internal(std::uint32_t hz, std::uint8_t divider) {
  return {ClockKind::Internal, hz, divider};
}

}  // namespace

ClockSelection SelectedClock(const Datasheet& sheet, std::uint8_t lowFuse) {
  const unsigned cksel = lowFuse & 0x0F;
  if (sheet.clocks == ClockTable::Generic) {
    // The selection it left the factory with: its own oscillator, at the
    // 1 MHz that nearly every chip starts on.
    if ((lowFuse & sheet.ckselBits) == (sheet.factoryFuses[0] & sheet.ckselBits)) {
      return Internal(kMHz, 1);
    }
    return {ClockKind::External, 0, 1};
  }
  if (sheet.clocks == ClockTable::ClassicMega) {
    // 0000 external clock, 0001-0100 the RC oscillator at 1, 2, 4 or 8 MHz,
    // 0101-1000 external RC, 1001 low-frequency crystal, 1010-1111 crystal or
    // resonator.
    if (cksel >= 1 && cksel <= 4) return Internal(kMHz << (cksel - 1), 1);
    return {ClockKind::External, 0, 1};
  }
  if (sheet.clocks == ClockTable::Tiny26) {
    // As the classic megas; PLLCK (bit 7) programmed: the PLL at 16 MHz,
    // fed by the RC oscillator's 0001 only, any other code undefined.
    if ((lowFuse & 0x80) == 0) {
      return cksel == 1 ? Internal(kPllHz, 1) : ClockSelection{ClockKind::Reserved, 0, 1};
    }
    if (cksel >= 1 && cksel <= 4) return Internal(kMHz << (cksel - 1), 1);
    return {ClockKind::External, 0, 1};
  }
  // CKDIV8 programmed (0): the clock divided by 8.
  const std::uint8_t ckdiv8 = sheet.clocks == ClockTable::Tiny13 ? 0x10 : 0x80;
  const std::uint8_t divider = (lowFuse & ckdiv8) == 0 ? 8 : 1;
  const ClockSelection external{ClockKind::External, 0, divider};
  const ClockSelection reserved{ClockKind::Reserved, 0, divider};
  const ClockSelection rc8MHz = Internal(8 * kMHz, divider);
  const ClockSelection watchdog = Internal(kWatchdogOscillatorHz, divider);
  switch (sheet.clocks) {
    case ClockTable::MegaX8:
    case ClockTable::MegaPB:
      // 0000 external clock, 0001 reserved, 0010 the 8 MHz RC oscillator,
      // 0011 the 128 kHz oscillator, 0100-0101 low-frequency crystal,
      // 0110-0111 full swing crystal (reserved on the PB parts), 1000-1111
      // low power crystal.
      if (cksel == 1) return reserved;
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return watchdog;
      if ((cksel == 6 || cksel == 7) && sheet.clocks == ClockTable::MegaPB) return reserved;
      return external;
    case ClockTable::Tiny2313:
      // 0000 external clock, 0001 reserved, 0010-0011 the RC oscillator at 4
      // MHz, 0100-0101 at 8 MHz, 0110 the 128 kHz watchdog oscillator, 0111
      // reserved, 1000-1111 crystal or resonator.
      if (cksel == 1 || cksel == 7) return reserved;
      if (cksel == 2 || cksel == 3) return Internal(4 * kMHz, divider);
      if (cksel == 4 || cksel == 5) return rc8MHz;
      if (cksel == 6) return watchdog;
      return external;
    case ClockTable::Tiny13:
      // CKSEL1:0 only: 00 external clock, 01 the RC oscillator at 4.8 MHz, 10
      // at 9.6 MHz, 11 the 128 kHz oscillator.
      switch (lowFuse & 0x03) {
        case 0:
          return external;
        case 1:
          return Internal(4'800'000, divider);
        case 2:
          return Internal(9'600'000, divider);
        default:
          return watchdog;
      }
    case ClockTable::TinyX5:
      // 0000 external clock, 0001 the PLL, 0010 the 8 MHz RC oscillator, 0011
      // the Tiny15 compatibility mode, 0100 the 128 kHz oscillator, 0110
      // low-frequency crystal, 0101 and 0111 reserved, 1000-1111 crystal or
      // resonator.
      if (cksel == 1) return Internal(kPllHz, divider);
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return Internal(kTiny15ModeHz, 1);
      if (cksel == 4) return watchdog;
      if (cksel == 5 || cksel == 7) return reserved;
      return external;
    case ClockTable::TinyX61:
      // 0000 external clock, 0001 the PLL, 0010 the 8 MHz RC oscillator, 0011
      // the 128 kHz oscillator, 01xx low-frequency crystal (CKSEL1:0 its
      // start-up time), 1000-1111 crystal or resonator.
      if (cksel == 1) return Internal(kPllHz, divider);
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return watchdog;
      return external;
    case ClockTable::TinyX4:
      // 0000 external clock, 0010 the 8 MHz RC oscillator, 0100 the 128 kHz
      // oscillator, 0110 low-frequency crystal, 0001, 0011, 0101 and 0111
      // reserved, 1000-1111 crystal or resonator.
      if (cksel == 2) return rc8MHz;
      if (cksel == 4) return watchdog;
      if (cksel == 1 || cksel == 3 || cksel == 5 || cksel == 7) return reserved;
      return external;
    case ClockTable::TinyX8:
      // No crystal oscillator: 1100 external clock, 1110 the 8 MHz RC
      // oscillator, 1111 the 128 kHz oscillator, every other value reserved.
      if (cksel == 0x0C) return external;
      if (cksel == 0x0E) return rc8MHz;
      if (cksel == 0x0F) return watchdog;
      return reserved;
    case ClockTable::TinyX7:
      // 0000 external clock, 0001 reserved, 0010 the 8 MHz RC oscillator,
      // 0011 the 128 kHz oscillator, 0100-0101 low-frequency crystal,
      // 0110-0111 reserved, 1000-1111 crystal or resonator.
      if (cksel == 1 || cksel == 6 || cksel == 7) return reserved;
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return watchdog;
      return external;
    case ClockTable::Mega169:
      // 0000 external clock, 0010 the 8 MHz RC oscillator, 0110-0111
      // low-frequency crystal, 1000-1111 crystal or resonator; 0001 and
      // 0011-0101 reserved. No 128 kHz oscillator.
      if (cksel == 2) return rc8MHz;
      if (cksel == 1 || (cksel >= 3 && cksel <= 5)) return reserved;
      return external;
    case ClockTable::TinyX41:
      // 0000 external clock, 0010 the 8 MHz RC oscillator, 0100 the ULP
      // oscillator (32 kHz, the slowest its ULPOSCSEL fuses give), 1000-1111
      // crystal or resonator, the rest reserved.
      if (cksel == 2) return rc8MHz;
      if (cksel == 4) return Internal(kUlpOscillatorHz, divider);
      if (cksel == 0 || cksel >= 8) return external;
      return reserved;
    case ClockTable::Tiny828:
      // CKSEL1:0 only: 00 external clock, 01 reserved, 10 the 8 MHz RC
      // oscillator, 11 the 32 kHz ULP oscillator.
      switch (lowFuse & 0x03) {
        case 0:
          return external;
        case 1:
          return reserved;
        case 2:
          return rc8MHz;
        default:
          return Internal(kUlpOscillatorHz, divider);
      }
    case ClockTable::RcAndCrystal:
      // 0000 external clock, 0010 the 8 MHz RC oscillator, 1000-1111
      // crystal or resonator; the rest (PLLs, low-frequency crystals on some)
      // taken as reserved.
      if (cksel == 2) return rc8MHz;
      if (cksel == 0 || cksel >= 8) return external;
      return reserved;
    case ClockTable::ClassicMega:
    case ClockTable::Tiny26:
    case ClockTable::Generic:
      break;
  }
  return external;
}

std::span<const Datasheet> Datasheets() { return kDatasheets; }

const Datasheet* FindDatasheet(std::string_view name) {
  const auto* it = std::find_if(std::begin(kDatasheets), std::end(kDatasheets),
                                [&](const Datasheet& d) { return d.name == name; });
  return it == std::end(kDatasheets) ? nullptr : it;
}

const Datasheet* FindDatasheet(const std::array<std::uint8_t, 3>& signature) {
  const auto* it = std::find_if(std::begin(kDatasheets), std::end(kDatasheets),
                                [&](const Datasheet& d) { return d.signature == signature; });
  return it == std::end(kDatasheets) ? nullptr : it;
}

}  // namespace tolvenar::sim
