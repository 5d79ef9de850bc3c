#include <gtest/gtest.h>

#include <string_view>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {
namespace {

struct LookupCase {
  std::array<std::uint8_t, 3> signature;
  std::string_view name;  // empty: not found
  std::uint8_t pageSize;
  std::uint32_t flashSize;
  int shownBoxes;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsTheEntryWithAllThreeBytesEqual) {
  const LookupCase& c = GetParam();
  const DeviceInfo* found =
      DeviceCatalogue::FindBySignature(c.signature[0], c.signature[1], c.signature[2]);
  if (c.name.empty()) {
    EXPECT_EQ(found, nullptr);
    return;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->DisplayName, c.name);
  EXPECT_EQ(found->Sizes(), (link::ChipSizes{c.pageSize, c.flashSize}));
  const auto shown = std::count_if(found->BoxCaptions.begin(), found->BoxCaptions.end(),
                                   [](std::string_view caption) { return !caption.empty(); });
  EXPECT_EQ(shown, c.shownBoxes);
}

INSTANTIATE_TEST_SUITE_P(Signatures, Lookup,
                         ::testing::Values(LookupCase{{0x1E, 0x91, 0x0A}, "Tiny2313", 32, 2048, 19},
                                           LookupCase{{0x1E, 0x92, 0x05}, "Mega48", 64, 4096, 23},
                                           LookupCase{{0x1E, 0x93, 0x0A}, "Mega88", 64, 8192, 25},
                                           LookupCase{
                                               {0x1E, 0x94, 0x06}, "Mega168", 128, 16384, 25},
                                           LookupCase{{0x1E, 0x93, 0x07}, "Mega 8", 64, 8192, 22},
                                           LookupCase{{0x1E, 0x94, 0x03}, "Mega16", 128, 16384, 22},
                                           LookupCase{{0x1E, 0x95, 0x02}, "Mega32", 128, 32768, 22},
                                           LookupCase{{0x1E, 0x93, 0x08}, "Mega8535", 64, 8192, 22},
                                           LookupCase{{0x1E, 0x93, 0x06}, "Mega8515", 64, 8192, 22},
                                           // Nothing answered, an erased line, a wrong first byte,
                                           // bytes swapped, one byte off.
                                           LookupCase{{0x00, 0x00, 0x00}, "", 0, 0, 0},
                                           LookupCase{{0xFF, 0xFF, 0xFF}, "", 0, 0, 0},
                                           LookupCase{{0x00, 0x93, 0x07}, "", 0, 0, 0},
                                           LookupCase{{0x1E, 0x07, 0x93}, "", 0, 0, 0},
                                           LookupCase{{0x1E, 0x93, 0x09}, "", 0, 0, 0}));

TEST(Catalogue, HoldsTheNineChipsInLookupOrder) {
  std::vector<std::string_view> names;
  for (const DeviceInfo& entry : DeviceCatalogue::Entries()) names.push_back(entry.DisplayName);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"Tiny2313", "Mega48", "Mega88", "Mega168", "Mega 8",
                                           "Mega16", "Mega32", "Mega8535", "Mega8515"}));
}

TEST(Catalogue, CaptionsFollowTheChip) {
  const auto* tiny = DeviceCatalogue::FindByName("Tiny2313");
  const auto* mega48 = DeviceCatalogue::FindByName("Mega48");
  const auto* mega8535 = DeviceCatalogue::FindByName("Mega8535");
  const auto* mega8515 = DeviceCatalogue::FindByName("Mega8515");
  ASSERT_TRUE(tiny && mega48 && mega8535 && mega8515);

  EXPECT_EQ(tiny->Caption(BitByte::Extended, 0), "SPMEN");
  EXPECT_EQ(tiny->Caption(BitByte::High, 0), "RSTDISBL");
  EXPECT_EQ(tiny->Caption(BitByte::High, 7), "DWEN");
  for (int bit = 2; bit < 6; ++bit) EXPECT_EQ(tiny->Caption(BitByte::Lock, bit), "");
  EXPECT_EQ(mega48->Caption(BitByte::Extended, 0), "SELFPRGEN");
  EXPECT_EQ(mega48->Caption(BitByte::Lock, 4), "BLB1");
  EXPECT_EQ(mega48->Caption(BitByte::Low, 7), "CKDIV8");
  EXPECT_EQ(mega8535->Caption(BitByte::Low, 7), "BODLEVEL");

  // The two differ only in signature, name and the caption of high fuse bit 7.
  for (std::size_t i = 0; i < kBoxCount; ++i) {
    if (i == BoxIndex(BitByte::High, 7)) continue;
    EXPECT_EQ(mega8535->BoxCaptions[i], mega8515->BoxCaptions[i]) << "box " << i;
  }
  EXPECT_EQ(mega8535->Caption(BitByte::High, 7), "S8535C");
  EXPECT_EQ(mega8515->Caption(BitByte::High, 7), "S8515C");
}

}  // namespace
}  // namespace tolvenar::devices
