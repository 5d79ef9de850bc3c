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
    //           fixed high bits, polls ready, busy times
    {"Tiny2313", {0x1E, 0x91, 0x0A},  2048,  32, {0x64, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x03},
     kSpien, true, kBusy},
    {"Mega48",   {0x1E, 0x92, 0x05},  4096,  64, {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01, 0x3F},
     kSpien, true, kBusy},
    {"Mega88",   {0x1E, 0x93, 0x0A},  8192,  64, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy},
    {"Mega168",  {0x1E, 0x94, 0x06}, 16384, 128, {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07, 0x3F},
     kSpien, true, kBusy},
    {"Mega 8",   {0x1E, 0x93, 0x07},  8192,  64, {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy},
    {"Mega16",   {0x1E, 0x94, 0x03}, 16384, 128, {0xE1, 0x99, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy},
    {"Mega32",   {0x1E, 0x95, 0x02}, 32768, 128, {0xE1, 0x99, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy},
    {"Mega8535", {0x1E, 0x93, 0x08},  8192,  64, {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy},
    {"Mega8515", {0x1E, 0x93, 0x06},  8192,  64, {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00, 0x3F},
     kSpien, false, kBusy},
}};
// clang-format on

}  // namespace

std::span<const Datasheet> Datasheets() { return kDatasheets; }

const Datasheet* FindDatasheet(std::string_view name) {
  const auto* it = std::find_if(kDatasheets.begin(), kDatasheets.end(),
                                [&](const Datasheet& d) { return d.name == name; });
  return it == kDatasheets.end() ? nullptr : it;
}

}  // namespace tolvenar::sim
