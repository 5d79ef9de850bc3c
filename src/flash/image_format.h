// Which format an image file is in: read by its content (Intel HEX, raw, or
// an ELF that is refused), written by its name (".hex" Intel HEX, else raw).
// Each format reads and writes images through the file-level ImageReader and
// ImageWriter of image_file.h, which open, measure and replace the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "flash/image_file.h"

namespace tolvenar::flash {

enum class ImageRefusal {
  None,
  CantOpen,  // no regular file to read
  CantRead,  // a read failed or came short of the size measured at opening
  BadImage,  // malformed Intel HEX, or no flash image at all (ELF)
};

struct OpenedImage {
  std::unique_ptr<ImageReader> image;  // the flash image from address 0; its Size() is the image's
  ImageRefusal refusal = ImageRefusal::None;
  std::string problem;  // BadImage: what the error box says
};

// Intel HEX when the file's first line is a text line that starts with ":",
// else raw bytes, whatever the name. Only the bytes measured at opening are
// read. A HEX file is decoded whole here, before any exchange, so that a
// fault in it never leaves a chip half written; a raw file is read as it is sent.
OpenedImage OpenFlashImage(FileSystem& files, const std::string& path, std::uint32_t flashSize);

// Whether a file of this name is written as Intel HEX: its name ends in
// ".hex" in any case. Any other is written as raw bytes.
bool WritesIntelHex(std::string_view path);

// Intel HEX or raw bytes, as WritesIntelHex says; nullptr when the file cannot
// be created.
std::unique_ptr<ImageWriter> CreateFlashImage(FileSystem& files, const std::string& path);

}  // namespace tolvenar::flash
