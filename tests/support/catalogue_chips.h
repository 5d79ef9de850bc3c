// The chips of the tool's catalogue, as the tests that run once per chip take
// them: a chip added to the catalogue is tested everywhere without a test
// being touched, and one that the simulated devices do not know fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_catalogue.h"
#include "simulator/datasheet.h"

namespace tolvenar::testing {

inline std::vector<std::string_view> CatalogueChipNames() {
  std::vector<std::string_view> names;
  for (const devices::DeviceInfo& entry : devices::DeviceCatalogue::Entries()) {
    names.push_back(entry.DisplayName);
  }
  return names;
}

// The catalogue's chips, then any that only the simulated devices' datasheet
// data know: the per-chip tests of the firmware and the simulated devices run
// over both, so that a chip missing from the catalogue fails there instead of
// going untested.
inline std::vector<std::string_view> CatalogueAndDatasheetChipNames() {
  std::vector<std::string_view> names = CatalogueChipNames();
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    if (std::find(names.begin(), names.end(), sheet.name) == names.end()) {
      names.push_back(sheet.name);
    }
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
