// The lookup by signature. What each entry holds is checked against avr-libc's
// headers (chip_headers_test.cpp).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {
namespace {

TEST(Lookup, FindsEveryEntryByItsOwnThreeBytes) {
  for (const DeviceInfo& entry : DeviceCatalogue::Entries()) {
    SCOPED_TRACE(std::string(entry.DisplayName));
    const auto& s = entry.Signature;
    // The last match wins: an entry that another one shadowed would not come back.
    EXPECT_EQ(DeviceCatalogue::FindBySignature(s[0], s[1], s[2]), &entry);
    EXPECT_EQ(DeviceCatalogue::FindByName(entry.DisplayName), &entry);
  }
}

TEST(Lookup, MatchesOnlyAllThreeBytesAsTheyAre) {
  const std::array<std::array<std::uint8_t, 3>, 5> notFound{{
      {0x00, 0x00, 0x00},  // nothing answered
      {0xFF, 0xFF, 0xFF},  // an erased line
      {0x00, 0x93, 0x07},  // a Mega 8 but for the first byte
      {0x1E, 0x07, 0x93},  // its bytes swapped
      {0x1E, 0x93, 0x09},  // one byte off
  }};
  for (const auto& s : notFound) {
    EXPECT_EQ(DeviceCatalogue::FindBySignature(s[0], s[1], s[2]), nullptr)
        << int{s[0]} << " " << int{s[1]} << " " << int{s[2]};
  }
  const DeviceInfo* mega8 = DeviceCatalogue::FindBySignature(0x1E, 0x93, 0x07);
  ASSERT_NE(mega8, nullptr);
  EXPECT_EQ(mega8->DisplayName, "Mega 8");
  EXPECT_EQ(mega8->Sizes(), (link::ChipSizes{64, 8192}));
}

// What people and build scripts type for a chip: any case, spaces or none, the
// makers' "AT" prefix or none; nothing else.
TEST(Lookup, FindsAChipByTheNameAPersonTypes) {
  const struct {
    const char* typed;
    const char* found;  // nullptr: none
  } cases[] = {
      {"Mega328P", "Mega328P"},
      {"mega328p", "Mega328P"},
      {"ATmega328P", "Mega328P"},
      {"atmega8", "Mega 8"},
      {"Mega 8", "Mega 8"},
      {"ATtiny13", "Tiny13"},
      {"mega328", "Mega328"},
      {"m328p", nullptr},
      {"Mega328PX", nullptr},
      {"", nullptr},
      {"at", nullptr},
  };
  for (const auto& c : cases) {
    const DeviceInfo* entry = DeviceCatalogue::FindByTypedName(c.typed);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.typed;
    } else {
      EXPECT_EQ(entry, DeviceCatalogue::FindByName(c.found)) << c.typed;
    }
  }
}

#ifdef TOLVENAR_README
// The README's table of supported chips, row by row: display name, signature,
// page and flash, as the catalogue has them. Checked by the build that runs on
// the machine with the checkout (the Windows tests under Wine do not see it).
TEST(Readme, TheTableOfSupportedChipsIsTheCatalogue) {
  std::ifstream in(TOLVENAR_README);
  ASSERT_TRUE(in) << TOLVENAR_README;
  std::vector<std::string> rows;
  bool inSection = false;
  bool header = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) inSection = line == "## Supported chips";
    if (!inSection || !line.starts_with("| ")) continue;
    if (std::exchange(header, false)) continue;
    std::vector<std::string> cells;
    std::stringstream cellsOf(line.substr(2));
    for (std::string cell; std::getline(cellsOf, cell, '|');) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    ASSERT_EQ(cells.size(), 5u) << line;
    rows.push_back(cells[0] + " | " + cells[2] + " | " + cells[3] + " | " + cells[4]);
  }
  std::vector<std::string> expected;
  for (const DeviceInfo& entry : DeviceCatalogue::Entries()) {
    char signature[16];
    std::snprintf(signature, sizeof signature, "%02X %02X %02X", entry.Signature[0],
                  entry.Signature[1], entry.Signature[2]);
    expected.push_back(std::string(entry.DisplayName) + " | " + signature + " | " +
                       std::to_string(entry.PageSize) + " | " + std::to_string(entry.FlashSize));
  }
  EXPECT_EQ(rows, expected);
}
#endif

}  // namespace
}  // namespace tolvenar::devices
