// Which format an image file is in: read by its content (Intel HEX, raw, or
// an ELF that is refused), written by its name (".hex" Intel HEX, else raw).
// Each format reads and writes images through the file-level ImageReader and
// ImageWriter of image_file.h, which open, measure and replace the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flash/image_file.h"

namespace tolvenar::flash {

// An image as the flash takes it: its bytes from address 0, and which of them
// the file holds. A raw file holds every byte; a HEX file only those of its
// records, and the gaps between them are 0xFF, which programs nothing.
struct FlashImage {
  std::vector<std::uint8_t> bytes;
  std::vector<bool> held{};  // by address; empty: the file holds every byte

  bool Holds(std::size_t address) const { return held.empty() || held[address]; }
};

enum class ImageRefusal {
  None,
  CantOpen,  // no regular file to read
  CantRead,  // a read failed or came short of the size measured at opening
  TooLarge,  // a raw image larger than the flash
  BadImage,  // malformed Intel HEX, or no flash image at all (ELF)
};

struct LoadedImage {
  FlashImage image;
  ImageRefusal refusal = ImageRefusal::None;
  std::string problem{};  // BadImage: what the error box says
  // Why, in one line for a terminal: the system's reason (CantOpen,
  // CantRead), the size against the flash (TooLarge), or what is wrong with
  // the image and on which line (BadImage).
  std::string detail{};
};

// Reads the whole image once, measured at opening, so that every exchange of
// a run uses the bytes that were checked. Intel HEX when the file is text
// whose first record line starts with ":", after an optional UTF-8 byte-order
// mark and blank space; otherwise raw bytes, whatever the name. A file that
// looks like HEX is decoded whole and refused with its first problem, before
// any exchange, so that a fault in it never leaves a chip half written or
// its text taken for flash contents.
// memory names what the image is for in a refusal ("flash", "EEPROM").
LoadedImage LoadFlashImage(FileSystem& files, const std::string& path, std::uint32_t flashSize,
                           std::string_view memory = "flash");

// Whether a file of this name is written as Intel HEX: its name ends in
// ".hex" in any case. Any other is written as raw bytes.
bool WritesIntelHex(std::string_view path);

// Intel HEX or raw bytes, as WritesIntelHex says; nullptr when the file cannot
// be created.
std::unique_ptr<ImageWriter> CreateFlashImage(FileSystem& files, const std::string& path);

}  // namespace tolvenar::flash
