#include "simulator/datasheet.h"

#include <algorithm>

namespace tolvenar::sim {
namespace {

using std::chrono::microseconds;

// The same on every chip here.
constexpr WriteTimes kBusy{microseconds(4500), microseconds(9000), microseconds(4500)};
// SPIEN, by fuse byte.
constexpr std::array<std::uint8_t, 3> kSpien{0x00, 0x20, 0x00};
constexpr std::array<std::uint8_t, 3> kSpienLow{0x80, 0x00, 0x00};

// Adding a chip: one entry here, beside the tool's catalogue entry and the
// firmware's chip table (see DEVELOPING.md).
// clang-format off
constexpr std::array<Datasheet, 38> kDatasheets{{
    // name      signature           flash  page  factory low/high/ext  bits low/high/ext/lock
    //           fixed bits, polls ready, busy times, clock selection table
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
    {"Mega328P", {0x1E, 0x95, 0x0F}, 32768, 128, {0x62, 0xD9, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega328",  {0x1E, 0x95, 0x14}, 32768, 128, {0x62, 0xD9, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega168P", {0x1E, 0x94, 0x0B}, 16384, 128, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega88P",  {0x1E, 0x93, 0x0F},  8192,  64, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega48P",  {0x1E, 0x92, 0x0A},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Mega48},
    // Extended bit 3 is CFD, programmed at the factory.
    {"Mega328PB", {0x1E, 0x95, 0x16}, 32768, 128, {0x62, 0xD9, 0xF7}, {0xFF, 0xFF, 0x0F, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega328PB},
    {"Mega168PB", {0x1E, 0x94, 0x15}, 16384, 128, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega328PB},
    {"Mega88PB", {0x1E, 0x93, 0x16},  8192,  64, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega328PB},
    {"Mega48PB", {0x1E, 0x92, 0x10},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Mega328PB},
    {"Tiny85",   {0x1E, 0x93, 0x0B},  8192,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny85},
    {"Tiny45",   {0x1E, 0x92, 0x06},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny85},
    {"Tiny25",   {0x1E, 0x91, 0x08},  2048,  32, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny85},
    {"Tiny84",   {0x1E, 0x93, 0x0C},  8192,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny84},
    {"Tiny44",   {0x1E, 0x92, 0x07},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny84},
    {"Tiny24",   {0x1E, 0x91, 0x0B},  2048,  32, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny84},
    // Two fuse bytes, SPIEN in the low one.
    {"Tiny13",   {0x1E, 0x90, 0x07},  1024,  32, {0x6A, 0xFF, 0xFF}, {0xFF, 0x1F, 0x00, 0x03},
     kSpienLow, true, kBusy, ClockTable::Tiny13},
    {"Tiny4313", {0x1E, 0x92, 0x0D},  4096,  64, {0x64, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny2313},
    {"Tiny861",  {0x1E, 0x93, 0x0D},  8192,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny861},
    {"Tiny461",  {0x1E, 0x92, 0x08},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny861},
    {"Tiny261",  {0x1E, 0x91, 0x0C},  2048,  32, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny861},
    {"Tiny88",   {0x1E, 0x93, 0x11},  8192,  64, {0x6E, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny88},
    {"Tiny48",   {0x1E, 0x92, 0x09},  4096,  64, {0x6E, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny88},
    {"Tiny167",  {0x1E, 0x94, 0x87}, 16384, 128, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny167},
    {"Tiny87",   {0x1E, 0x93, 0x87},  8192, 128, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy, ClockTable::Tiny167},
    {"Mega324P", {0x1E, 0x95, 0x08}, 32768, 128, {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega324PA", {0x1E, 0x95, 0x11}, 32768, 128, {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega324A", {0x1E, 0x95, 0x15}, 32768, 128, {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega164P", {0x1E, 0x94, 0x0A}, 16384, 128, {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
    {"Mega164A", {0x1E, 0x94, 0x0F}, 16384, 128, {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy, ClockTable::Mega48},
}};
// clang-format on

constexpr std::uint32_t kMHz = 1'000'000;
constexpr std::uint32_t kWatchdogOscillatorHz = 128'000;
// The 64 MHz PLL clock divided by 4.
constexpr std::uint32_t kPllHz = 16 * kMHz;
// The Tiny15 compatibility mode: the RC oscillator calibrated to 6.4 MHz, the
// PLL's 25.6 MHz divided by 16, whatever CKDIV8 says.
constexpr std::uint32_t kTiny15ModeHz = 1'600'000;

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
  // CKDIV8 programmed (0): the clock divided by 8.
  const std::uint8_t ckdiv8 = sheet.clocks == ClockTable::Tiny13 ? 0x10 : 0x80;
  const std::uint8_t divider = (lowFuse & ckdiv8) == 0 ? 8 : 1;
  const ClockSelection external{ClockKind::External, 0, divider};
  const ClockSelection reserved{ClockKind::Reserved, 0, divider};
  const ClockSelection rc8MHz = Internal(8 * kMHz, divider);
  const ClockSelection watchdog = Internal(kWatchdogOscillatorHz, divider);
  switch (sheet.clocks) {
    case ClockTable::Mega48:
    case ClockTable::Mega328PB:
      // 0000 external clock, 0001 reserved, 0010 the 8 MHz RC oscillator,
      // 0011 the 128 kHz oscillator, 0100-0101 low-frequency crystal,
      // 0110-0111 full swing crystal (reserved on the PB parts), 1000-1111
      // low power crystal.
      if (cksel == 1) return reserved;
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return watchdog;
      if ((cksel == 6 || cksel == 7) && sheet.clocks == ClockTable::Mega328PB) return reserved;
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
    case ClockTable::Tiny85:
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
    case ClockTable::Tiny861:
      // 0000 external clock, 0001 the PLL, 0010 the 8 MHz RC oscillator, 0011
      // the 128 kHz oscillator, 01xx low-frequency crystal (CKSEL1:0 its
      // start-up time), 1000-1111 crystal or resonator.
      if (cksel == 1) return Internal(kPllHz, divider);
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return watchdog;
      return external;
    case ClockTable::Tiny84:
      // 0000 external clock, 0010 the 8 MHz RC oscillator, 0100 the 128 kHz
      // oscillator, 0110 low-frequency crystal, 0001, 0011, 0101 and 0111
      // reserved, 1000-1111 crystal or resonator.
      if (cksel == 2) return rc8MHz;
      if (cksel == 4) return watchdog;
      if (cksel == 1 || cksel == 3 || cksel == 5 || cksel == 7) return reserved;
      return external;
    case ClockTable::Tiny88:
      // No crystal oscillator: 1100 external clock, 1110 the 8 MHz RC
      // oscillator, 1111 the 128 kHz oscillator, every other value reserved.
      if (cksel == 0x0C) return external;
      if (cksel == 0x0E) return rc8MHz;
      if (cksel == 0x0F) return watchdog;
      return reserved;
    case ClockTable::Tiny167:
      // 0000 external clock, 0001 reserved, 0010 the 8 MHz RC oscillator,
      // 0011 the 128 kHz oscillator, 0100-0101 low-frequency crystal,
      // 0110-0111 reserved, 1000-1111 crystal or resonator.
      if (cksel == 1 || cksel == 6 || cksel == 7) return reserved;
      if (cksel == 2) return rc8MHz;
      if (cksel == 3) return watchdog;
      return external;
    case ClockTable::Classic:
      break;
  }
  return external;
}

std::span<const Datasheet> Datasheets() { return kDatasheets; }

const Datasheet* FindDatasheet(std::string_view name) {
  const auto* it = std::find_if(kDatasheets.begin(), kDatasheets.end(),
                                [&](const Datasheet& d) { return d.name == name; });
  return it == kDatasheets.end() ? nullptr : it;
}

const Datasheet* FindDatasheet(const std::array<std::uint8_t, 3>& signature) {
  const auto* it = std::find_if(kDatasheets.begin(), kDatasheets.end(),
                                [&](const Datasheet& d) { return d.signature == signature; });
  return it == kDatasheets.end() ? nullptr : it;
}

}  // namespace tolvenar::sim
