// Command frames as the device tests write them: a code and the bytes that differ from zero.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "link/wire_format.h"

namespace tolvenar::testing {

inline link::CommandFrame Frame(
    link::CommandCode code, std::initializer_list<std::pair<std::size_t, std::uint8_t>> at = {}) {
  link::CommandFrame frame{};
  frame[link::kCodeByte] = link::ToByte(code);
  for (const auto& [index, value] : at) frame[index] = value;
  return frame;
}

inline link::CommandFrame PageFrame(std::uint8_t length) {
  return Frame(link::CommandCode::WritePage, {{link::kPageLengthByte, length}});
}

}  // namespace tolvenar::testing
