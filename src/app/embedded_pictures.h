// The program's pictures as pixels, generated at build time (embed_pictures).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvenar::app {

struct EmbeddedPicture {
  std::string_view name;  // the SVG's name: "avr-tolvenar", "browse-open", ...
  int width;
  int height;
  const std::uint32_t* argb;  // premultiplied 0xAARRGGBB, row by row
};

std::span<const EmbeddedPicture> EmbeddedPictures();

}  // namespace tolvenar::app
