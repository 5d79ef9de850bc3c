// The chip table as each program takes it in: the firmware derives its table
// from the same entries with C macros of its own (which bits exist, from the
// names), and the data themselves must be consistent with what programming
// relies on.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "chips.h"
#include "devices/device_catalogue.h"
#include "simulator/datasheet.h"

namespace tolvenar::testing {
namespace {

std::uint8_t NamedBits(const devices::BitNames& names) {
  std::uint8_t bits = 0;
  for (std::size_t bit = 0; bit < names.size(); ++bit) {
    if (!names[bit].empty()) bits = static_cast<std::uint8_t>(bits | (1U << bit));
  }
  return bits;
}

TEST(ChipTables, TheFirmwareTakesEveryEntryAsTheToolDoes) {
  const auto entries = devices::DeviceCatalogue::Entries();
  std::uint16_t index = 0;
  for (const devices::DeviceInfo& entry : entries) {
    SCOPED_TRACE(std::string(entry.DisplayName));
    chip_t chip{};
    ASSERT_TRUE(chip_at(index++, &chip)) << "the firmware's table ends here";
    EXPECT_EQ((std::array{chip.signature[0], chip.signature[1], chip.signature[2]}),
              entry.Signature);
    chip_t found{};
    EXPECT_TRUE(chip_find(chip.signature, &found));
    EXPECT_TRUE(chip_same(&found, &chip));
    EXPECT_EQ(chip.page_bytes, entry.PageSize);
    EXPECT_EQ(chip_flash_bytes(&chip), entry.FlashSize);
    EXPECT_EQ(chip.eeprom_bytes, entry.EepromSize);
    EXPECT_EQ(chip.eeprom_page_bytes, entry.EepromPageSize);
    for (std::size_t byte = 0; byte < 4; ++byte) {
      EXPECT_EQ(chip.bits[byte], NamedBits(entry.Bits[byte])) << "byte " << byte;
    }
    EXPECT_EQ(chip.polls_ready, entry.PollsReady);
  }
  chip_t past{};
  EXPECT_FALSE(chip_at(index, &past)) << "the firmware knows more chips than the tool";
}

// What the data must hold for programming to work: a factory fuse byte has
// the bits the chip lacks at 1, and SPIEN, which keeps ISP open and which
// serial programming cannot change, is one bit of each chip, programmed.
TEST(ChipTables, FactoryFusesAndSpienAreConsistent) {
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    SCOPED_TRACE(std::string(sheet.name));
    int spien = 0;
    for (const sim::FuseByte byte :
         {sim::FuseByte::Low, sim::FuseByte::High, sim::FuseByte::Extended}) {
      const auto index = static_cast<std::size_t>(byte);
      const auto missing = static_cast<std::uint8_t>(~sheet.Bits(byte));
      EXPECT_EQ(sheet.factoryFuses[index] & missing, missing) << "byte " << index;
      EXPECT_EQ(sheet.factoryFuses[index] & sheet.FixedBits(byte), 0) << "byte " << index;
      spien += std::popcount(sheet.FixedBits(byte));
    }
    EXPECT_EQ(spien, 1) << "SPIEN, once";
    EXPECT_EQ(sheet.flashBytes % sheet.pageBytes, 0u);
  }
}

}  // namespace
}  // namespace tolvenar::testing
