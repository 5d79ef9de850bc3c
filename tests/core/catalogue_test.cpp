// The lookup by signature. What each entry holds is checked against avr-libc's
// headers (chip_headers_test.cpp).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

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

}  // namespace
}  // namespace tolvenar::devices
