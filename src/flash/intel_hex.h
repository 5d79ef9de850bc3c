// Intel HEX, as avr-objcopy and every AVR toolchain write it: one record a
// line, ":" then hexadecimal digits for a length, an address, a type, the
// data and a checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flash/image_file.h"

namespace tolvenar::flash {

// What is wrong with a HEX file, and where.
struct HexProblem {
  std::size_t line;  // from 1
  std::string what;  // "bad checksum 0x3C; the record needs 0x3D"
};

// The error box's text: "The file is not valid Intel HEX.\nLine 12: ...".
std::string HexProblemText(const HexProblem& problem);

// Turns the text of a HEX file, fed in pieces as it is read, into a flash
// image: data records (type 00) at their address within the extended segment
// (02) or linear (04) address, gaps 0xFF, the image ending at the highest
// address written; the start address records (03, 05) that a linker's entry
// point adds say nothing about the flash and are skipped. The first problem
// ends the decoding: data beyond the flash, a byte written twice, and every
// kind of malformed line, as well as a missing end-of-file record. Lines end
// in LF, CR LF or CR; blank lines, and blanks around a record, are no part of
// it, nor is the end-of-file character (0x1A) that old editors append.
class HexDecoder {
 public:
  // memory: what the image is for, as a problem names it ("flash", "EEPROM").
  explicit HexDecoder(std::uint32_t flashSize, std::string_view memory = "flash");

  // False once a problem has been found; the rest need not be fed.
  bool Feed(std::span<const std::uint8_t> text);
  // After the last piece: the problem, if any.
  std::optional<HexProblem> Finish();
  // The image, once Finish found no problem.
  std::vector<std::uint8_t> TakeImage();
  // Which bytes of the image the records hold, once Finish found no problem;
  // before TakeImage, which the count of bytes comes from.
  std::vector<bool> TakeHeld();

 private:
  void TakeLine();
  void TakeRecord(std::span<const std::uint8_t> record);
  void Fail(std::string what);

  std::uint32_t flashSize_;
  std::string memory_;
  std::vector<std::uint8_t> image_;
  std::vector<bool> written_;
  std::string line_;
  std::size_t lineNumber_ = 0;
  std::uint32_t base_ = 0;  // from the last extended address record
  bool segmented_ = false;  // offsets wrap within 64 KiB after a segment record
  bool ended_ = false;      // the end-of-file record has been read
  bool afterCr_ = false;    // the last byte ended a line with CR: an LF now ends none
  std::optional<HexProblem> problem_;
};

// Writes an image as Intel HEX through file: 16 data bytes a record, an
// extended segment address record where the address passes 64 KiB, the
// end-of-file record on Commit; lines end in CR LF, as avr-objcopy writes them.
std::unique_ptr<ImageWriter> MakeHexWriter(std::unique_ptr<ImageWriter> file);

}  // namespace tolvenar::flash
