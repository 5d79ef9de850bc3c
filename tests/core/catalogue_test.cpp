// The lookup by signature and by typed name, and the README's table of the
// chips. What each entry holds is checked against avr-libc's headers
// (chip_headers_test.cpp), that no entry shadows another by the catalogue's
// static_assert.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {
namespace {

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
  EXPECT_EQ(mega8->Sizes(), (link::ChipSizes{64, 8192, 512}));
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
      {"m328p", "Mega328P"},  // avrdude's part id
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
// A chip as its maker writes it: "atmega328p" is the ATmega328P,
// "at90usb1287" the AT90USB1287, "atmega16hvbrevb" the ATmega16HVBrevB.
std::string MakersName(std::string_view mcu) {
  std::string name;
  for (const std::string_view family : {"mega", "tiny"}) {
    if (mcu.substr(2, family.size()) == family) name = "AT" + std::string(family);
  }
  if (name.empty()) name = "AT";
  for (const char c : mcu.substr(name.size())) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (name.ends_with("REVB")) name.replace(name.size() - 4, 4, "revB");
  return name;
}

// The README's table of supported chips, row by row, as the catalogue has
// them. Checked by the build that runs on the machine with the checkout (the
// Windows tests under Wine do not see it).
TEST(Readme, TheTableOfSupportedChipsIsTheCatalogue) {
  std::ifstream in(TOLVENAR_README);
  ASSERT_TRUE(in) << TOLVENAR_README;
  std::vector<std::string> rows;
  bool inSection = false;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inSection = line == "## Supported chips";
    if (!inSection || !line.starts_with("| ")) continue;
    if (std::exchange(header, false)) continue;
    rows.push_back(line);
  }
  std::vector<std::string> expected;
  for (const DeviceInfo& entry : DeviceCatalogue::Entries()) {
    std::string chips;
    std::istringstream mcus{std::string(entry.Mcus)};
    for (std::string mcu; mcus >> mcu;) chips += (chips.empty() ? "" : ", ") + MakersName(mcu);
    char signature[16];
    std::snprintf(signature, sizeof signature, "%02X %02X %02X", entry.Signature[0],
                  entry.Signature[1], entry.Signature[2]);
    expected.push_back("| " + std::string(entry.DisplayName) + " | " + chips + " | " + signature +
                       " | " + std::to_string(entry.PageSize) + " | " +
                       std::to_string(entry.FlashSize) + " | " + std::to_string(entry.EepromSize) +
                       " |");
  }
  if (rows != expected) {
    std::string table =
        "| shown as | chips | signature | page (bytes) | flash (bytes) | EEPROM (bytes) |\n"
        "|---|---|---|---|---|---|\n";
    for (const std::string& row : expected) table += row + "\n";
    ADD_FAILURE() << "The README's table of supported chips should read:\n\n" << table;
  }
}
#endif

}  // namespace
}  // namespace tolvenar::devices
