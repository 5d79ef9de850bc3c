// The chips of the chip table, as the tests that run once per chip take them:
// a chip added to the table is tested everywhere without a test being touched.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_catalogue.h"

namespace tolvenar::testing {

inline std::vector<std::string_view> CatalogueChipNames() {
  std::vector<std::string_view> names;
  for (const devices::DeviceInfo& entry : devices::DeviceCatalogue::Entries()) {
    names.push_back(entry.DisplayName);
  }
  return names;
}

// A display name as a test name can hold it: "Mega 8" runs as "Mega8".
inline std::string ChipTestName(const ::testing::TestParamInfo<std::string_view>& info) {
  std::string name(info.param);
  std::erase(name, ' ');
  return name;
}

}  // namespace tolvenar::testing
