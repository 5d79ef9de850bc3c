// What each fuse and lock bit does, in the datasheets' words, for the tool
// tips and accessible descriptions of the bit boxes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {

// What the bit with this caption controls; empty for a caption nothing here knows.
std::string_view BitMeaning(std::string_view caption);

// The tool tip of a box on this chip: the bit's name and place, what it
// controls, and what a checked box is. Empty for a box the chip does not show.
std::string BitToolTip(const DeviceInfo& chip, std::size_t box);

}  // namespace tolvenar::devices
