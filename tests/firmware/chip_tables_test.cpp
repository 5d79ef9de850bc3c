// The three tables that know each chip: the tool's catalogue, the firmware's
// chip table and the simulated devices' datasheet data. Each is written apart
// from the others, so that a mistake in one shows as a disagreement here, and
// a chip missing from any of them fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chips.h"
#include "devices/device_catalogue.h"
#include "simulator/datasheet.h"

namespace tolvenar::testing {
namespace {

const devices::DeviceInfo* InCatalogue(const std::array<std::uint8_t, 3>& signature) {
  return devices::DeviceCatalogue::FindBySignature(signature[0], signature[1], signature[2]);
}

TEST(ChipTables, EveryCatalogueChipIsInTheFirmwareAndTheDatasheetsAlike) {
  for (const devices::DeviceInfo& device : devices::DeviceCatalogue::Entries()) {
    SCOPED_TRACE(std::string(device.DisplayName));
    const sim::Datasheet* sheet = sim::FindDatasheet(device.DisplayName);
    ASSERT_NE(sheet, nullptr) << "no datasheet data";
    EXPECT_EQ(sheet->signature, device.Signature);
    EXPECT_EQ(sheet->pageBytes, device.PageSize);
    EXPECT_EQ(sheet->flashBytes, device.FlashSize);

    const chip_t* chip = chip_find(device.Signature.data());
    ASSERT_NE(chip, nullptr) << "not in the firmware's chip table";
    EXPECT_EQ(chip->page_bytes, sheet->pageBytes);
    EXPECT_EQ(std::uint32_t{chip->page_bytes} * chip->flash_pages, sheet->flashBytes);
    for (const sim::FuseByte byte :
         {sim::FuseByte::Low, sim::FuseByte::High, sim::FuseByte::Extended, sim::FuseByte::Lock}) {
      EXPECT_EQ(chip->bits[static_cast<int>(byte)], sheet->Bits(byte))
          << "bits of fuse byte " << static_cast<int>(byte);
    }
    EXPECT_EQ(chip->polls_ready, sheet->pollsReady);
  }
}

TEST(ChipTables, NeitherTheFirmwareNorTheDatasheetsKnowAChipTheCatalogueDoesNot) {
  for (std::uint8_t i = 0; const chip_t* chip = chip_at(i); ++i) {
    const std::array signature{chip->signature[0], chip->signature[1], chip->signature[2]};
    EXPECT_NE(InCatalogue(signature), nullptr) << "firmware entry " << int{i};
  }
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    EXPECT_NE(devices::DeviceCatalogue::FindByName(sheet.name), nullptr) << sheet.name;
  }
}

}  // namespace
}  // namespace tolvenar::testing
