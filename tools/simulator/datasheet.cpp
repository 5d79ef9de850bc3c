#include "simulator/datasheet.h"

#include <algorithm>

namespace tolvenar::sim {
namespace {

using std::chrono::microseconds;

// The same on every chip here.
constexpr std::uint8_t kSpien = 0x20;
constexpr WriteTimes kBusy{microseconds(4500), microseconds(9000), microseconds(4500)};

// Adding a chip: one entry here, beside the tool's catalogue entry and the
// firmware's chip table (see DEVELOPING.md).
// clang-format off
constexpr std::array<Datasheet, 9> kDatasheets{{
    // name      signature           flash  page  factory low/high/ext  bits low/high/ext/lock
    //           fixed high bits, polls ready, busy times, clock selection table
    {"Tiny2313", {0x1E, 0x91, 0x0A},  2048,  32, {0x64, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny2313},
    {"Mega48",   {0x1E, 0x92, 0x05},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega88",   {0x1E, 0x93, 0x0A},  8192,  64, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega168",  {0x1E, 0x94, 0x06}, 16384, 128, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega 8",   {0x1E, 0x93, 0x07},  8192,  64, {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy, ClockTable::Classic},
    {"Mega16",   {0x1E, 0x94, 0x03}, 16384, 128, {0xE1, 0x99, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy, ClockTable::Classic},
    {"Mega32",   {0x1E, 0x95, 0x02}, 32768, 128, {0xE1, 0x99, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy, ClockTable::Classic},
    {"Mega8535", {0x1E, 0x93, 0x08},  8192,  64, {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy, ClockTable::Classic},
    {"Mega8515", {0x1E, 0x93, 0x06},  8192,  64, {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy, ClockTable::Classic},
}};
// clang-format on

constexpr std::uint32_t kMHz = 1'000'000;
constexpr std::uint32_t kWatchdogOscillatorHz = 128'000;
constexpr std::uint8_t kCkdiv8 = 0x80;  // programmed (0): the clock divided by 8

ClockSelection Internal(std::uint32_t hz, std::uint8_t divider) {
  return {ClockKind::Internal, hz, divider};
}

}  // namespace

ClockSelection SelectedClock(const Datasheet& sheet, std::uint8_t lowFuse) {
  const unsigned cksel = lowFuse & 0x0F;
  if (sheet.clocks == ClockTable::Classic) {
    // 0000 external clock, 0001-0100 the RC oscillator at 1, 2, 4 or 8 MHz,
    // 0101-1000 external RC, 1001 low-frequency crystal, 1010-1111 crystal or
    // resonator.
    if (cksel >= 1 && cksel <= 4) return Internal(kMHz << (cksel - 1), 1);
    return {ClockKind::External, 0, 1};
  }
  const std::uint8_t divider = (lowFuse & kCkdiv8) == 0 ? 8 : 1;
  const ClockSelection external{ClockKind::External, 0, divider};
  const ClockSelection reserved{ClockKind::Reserved, 0, divider};
  if (sheet.clocks == ClockTable::Mega48) {
    // 0000 external clock, 0001 reserved, 0010 the 8 MHz RC oscillator, 0011
    // the 128 kHz oscillator, 0100-0101 low-frequency crystal, 0110-0111 full
    // swing crystal, 1000-1111 low power crystal.
    if (cksel == 1) return reserved;
    if (cksel == 2) return Internal(8 * kMHz, divider);
    if (cksel == 3) return Internal(kWatchdogOscillatorHz, divider);
    return external;
  }
  // Tiny2313: 0000 external clock, 0001 reserved, 0010-0011 the RC oscillator
  // at 4 MHz, 0100-0101 at 8 MHz, 0110 the 128 kHz watchdog oscillator, 0111
  // reserved, 1000-1111 crystal or resonator.
  if (cksel == 1 || cksel == 7) return reserved;
  if (cksel == 2 || cksel == 3) return Internal(4 * kMHz, divider);
  if (cksel == 4 || cksel == 5) return Internal(8 * kMHz, divider);
  if (cksel == 6) return Internal(kWatchdogOscillatorHz, divider);
  return external;
}

std::span<const Datasheet> Datasheets() { return kDatasheets; }

const Datasheet* FindDatasheet(std::string_view name) {
  const auto* it = std::find_if(kDatasheets.begin(), kDatasheets.end(),
                                [&](const Datasheet& d) { return d.name == name; });
  return it == kDatasheets.end() ? nullptr : it;
}

}  // namespace tolvenar::sim
