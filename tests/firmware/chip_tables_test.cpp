// The three tables that know each chip: the tool's catalogue, the firmware's
// chip table and the simulated devices' datasheet data. Each is written apart
// from the others, so that a mistake in one shows as a disagreement here, and
// a chip missing from any of them fails.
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

std::array<std::uint8_t, 3> Signature(const chip_t& chip) {
  return {chip.signature[0], chip.signature[1], chip.signature[2]};
}

const devices::DeviceInfo* InCatalogue(const std::array<std::uint8_t, 3>& signature) {
  return devices::DeviceCatalogue::FindBySignature(signature[0], signature[1], signature[2]);
}

TEST(ChipTables, EveryCatalogueChipIsInTheDatasheetsAlike) {
  for (const devices::DeviceInfo& device : devices::DeviceCatalogue::Entries()) {
    SCOPED_TRACE(std::string(device.DisplayName));
    const sim::Datasheet* sheet = sim::FindDatasheet(device.DisplayName);
    ASSERT_NE(sheet, nullptr) << "no datasheet data";
    EXPECT_EQ(sheet->signature, device.Signature);
    EXPECT_EQ(sheet->pageBytes, device.PageSize);
    EXPECT_EQ(sheet->flashBytes, device.FlashSize);
  }
}

// The firmware's table holds the datasheet data's chips in the same order
// (the nine first, then the chips added after them), each with the same
// page, flash, bits and polling.
TEST(ChipTables, TheFirmwareHasEveryDatasheetChipAlikeInTheSameOrder) {
  const auto sheets = sim::Datasheets();
  for (std::uint8_t i = 0; i < sheets.size(); ++i) {
    const sim::Datasheet& sheet = sheets[i];
    SCOPED_TRACE(std::string(sheet.name));
    const chip_t* chip = chip_at(i);
    ASSERT_NE(chip, nullptr) << "the firmware's table ends here";
    EXPECT_EQ(Signature(*chip), sheet.signature);
    EXPECT_EQ(chip_find(sheet.signature.data()), chip) << "found as another entry";
    EXPECT_EQ(chip->page_bytes, sheet.pageBytes);
    EXPECT_EQ(std::uint32_t{chip->page_bytes} * chip->flash_pages, sheet.flashBytes);
    for (const sim::FuseByte byte :
         {sim::FuseByte::Low, sim::FuseByte::High, sim::FuseByte::Extended, sim::FuseByte::Lock}) {
      EXPECT_EQ(chip->bits[static_cast<int>(byte)], sheet.Bits(byte))
          << "bits of fuse byte " << static_cast<int>(byte);
    }
    EXPECT_EQ(chip->polls_ready, sheet.pollsReady);
  }
  EXPECT_EQ(chip_at(static_cast<std::uint8_t>(sheets.size())), nullptr)
      << "the firmware knows a chip the datasheet data do not";
}

// Mistakes the datasheet data can hold on their own: a chip whose
// signature another chip has (only one of them could be found), a factory
// bit the chip does not have, SPIEN not programmed or not a bit of the chip.
TEST(ChipTables, TheDatasheetDataAreConsistentInThemselves) {
  const auto sheets = sim::Datasheets();
  for (const sim::Datasheet& sheet : sheets) {
    SCOPED_TRACE(std::string(sheet.name));
    EXPECT_EQ(sim::FindDatasheet(sheet.signature), &sheet) << "signature shared";
    EXPECT_EQ(sheet.flashBytes % sheet.pageBytes, 0u);
    std::uint8_t spien = 0;
    for (const sim::FuseByte byte :
         {sim::FuseByte::Low, sim::FuseByte::High, sim::FuseByte::Extended}) {
      const auto index = static_cast<std::size_t>(byte);
      const auto missing = static_cast<std::uint8_t>(~sheet.Bits(byte));
      EXPECT_EQ(sheet.factoryFuses[index] & missing, missing) << "byte " << index;
      EXPECT_EQ(sheet.FixedBits(byte) & missing, 0) << "byte " << index;
      EXPECT_EQ(sheet.factoryFuses[index] & sheet.FixedBits(byte), 0) << "byte " << index;
      spien = static_cast<std::uint8_t>(spien + std::popcount(sheet.FixedBits(byte)));
    }
    EXPECT_EQ(spien, 1) << "SPIEN, once";
  }
}

TEST(ChipTables, NeitherTheFirmwareNorTheDatasheetsKnowAChipTheCatalogueDoesNot) {
  for (std::uint8_t i = 0; const chip_t* chip = chip_at(i); ++i) {
    EXPECT_NE(InCatalogue(Signature(*chip)), nullptr) << "firmware entry " << int{i};
  }
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    EXPECT_NE(devices::DeviceCatalogue::FindByName(sheet.name), nullptr) << sheet.name;
  }
}

}  // namespace
}  // namespace tolvenar::testing
