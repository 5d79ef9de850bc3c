#include "flash/image_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flash/intel_hex.h"

namespace tolvenar::flash {
namespace {

// Enough of a file to see its format: the ELF magic, or a HEX file's first
// record behind a byte-order mark and a few blank lines.
constexpr std::size_t kHeadSize = 4096;
constexpr std::string_view kElfMagic =
    "\x7F"
    "ELF";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

constexpr std::string_view kElfProblem =
    "This is an ELF file, not a flash image.\n"
    "Export it as Intel HEX or raw binary first, for example with\n"
    "avr-objcopy -O ihex -R .eeprom firmware.elf firmware.hex";

bool IsTextByte(std::uint8_t byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\r';
}

bool IsBlank(std::uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A HEX file is text whose first record line starts with ':'; editors put a
// byte-order mark before it and people blank lines or spaces. A raw image may
// start with ':' as well (the low byte of an RJMP), but not with a whole line
// of text.
bool LooksLikeHex(std::span<const std::uint8_t> head) {
  std::size_t at = StartsWith(head, kUtf8Bom) ? kUtf8Bom.size() : 0;
  while (at < head.size() && IsBlank(head[at])) ++at;
  if (at == head.size() || head[at] != ':') return false;
  const auto line = head.subspan(at);
  return std::all_of(line.begin(), std::find(line.begin(), line.end(), '\n'), IsTextByte);
}

// HEX text saved as UTF-16, as some Windows editors offer: each character
// takes two bytes, after a byte-order mark that says in which order.
bool LooksLikeUtf16Hex(std::span<const std::uint8_t> head) {
  const bool little = StartsWith(head, "\xFF\xFE");
  if (!little && !StartsWith(head, "\xFE\xFF")) return false;
  for (std::size_t at = 2; at + 1 < head.size(); at += 2) {
    const unsigned unit = little ? head[at] | (head[at + 1] << 8) : (head[at] << 8) | head[at + 1];
    if (unit == ':') return true;
    if (unit > 0x7F || !IsBlank(static_cast<std::uint8_t>(unit))) return false;
  }
  return false;
}

// Reads exactly target.size() bytes: nothing when it did, else why it did not.
std::optional<std::string> FailedRead(ImageReader& file, std::span<std::uint8_t> target) {
  if (target.empty()) return std::nullopt;
  const std::optional<std::size_t> got = file.Read(target);
  if (!got) {
    const std::string reason = file.Failure();
    return reason.empty() ? "a read error" : reason;
  }
  if (*got < target.size()) return "the file became shorter while it was read";
  return std::nullopt;
}

LoadedImage Refused(ImageRefusal refusal, std::string detail, std::string problem = {}) {
  LoadedImage loaded;
  loaded.refusal = refusal;
  loaded.detail = std::move(detail);
  loaded.problem = std::move(problem);
  return loaded;
}

LoadedImage BadHex(const HexProblem& problem) {
  return Refused(ImageRefusal::BadImage,
                 "not valid Intel HEX: line " + std::to_string(problem.line) + ": " + problem.what,
                 HexProblemText(problem));
}

// Reads the rest of the measured file through the decoder.
LoadedImage DecodeHex(std::span<const std::uint8_t> head, ImageReader& file,
                      std::uint32_t flashSize, std::string_view memory) {
  HexDecoder decoder(flashSize, memory);
  std::uint64_t left = file.Size() - head.size();
  // The byte-order mark belongs to the text's encoding, not to its first line.
  bool going = decoder.Feed(StartsWith(head, kUtf8Bom) ? head.subspan(kUtf8Bom.size()) : head);
  std::array<std::uint8_t, 4096> chunk{};
  while (going && left > 0) {
    const std::span<std::uint8_t> piece = std::span(chunk).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    if (std::optional<std::string> failed = FailedRead(file, piece)) {
      return Refused(ImageRefusal::CantRead, std::move(*failed));
    }
    left -= piece.size();
    going = decoder.Feed(piece);
  }
  if (const std::optional<HexProblem> problem = decoder.Finish()) return BadHex(*problem);
  LoadedImage loaded;
  loaded.image.held = decoder.TakeHeld();
  loaded.image.bytes = decoder.TakeImage();
  return loaded;
}

}  // namespace

bool WritesIntelHex(std::string_view path) {
  constexpr std::string_view kSuffix = ".hex";
  if (path.size() < kSuffix.size()) return false;
  return std::equal(
      kSuffix.begin(), kSuffix.end(), path.end() - kSuffix.size(),
      [](char wanted, char c) { return wanted == std::tolower(static_cast<unsigned char>(c)); });
}

LoadedImage LoadFlashImage(FileSystem& files, const std::string& path, std::uint32_t flashSize,
                           std::string_view memory) {
  const std::unique_ptr<ImageReader> file = files.OpenImage(path);
  if (!file) return Refused(ImageRefusal::CantOpen, files.Failure());

  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), kHeadSize)));
  if (std::optional<std::string> failed = FailedRead(*file, head)) {
    return Refused(ImageRefusal::CantRead, std::move(*failed));
  }
  if (StartsWith(head, kElfMagic)) {
    return Refused(ImageRefusal::BadImage,
                   "an ELF file, not a flash image: export it as Intel HEX or raw binary first "
                   "(avr-objcopy -O ihex -R .eeprom firmware.elf firmware.hex)",
                   std::string(kElfProblem));
  }
  if (LooksLikeUtf16Hex(head)) {
    return BadHex({1, "the text is UTF-16; save the file as ASCII or UTF-8"});
  }
  if (LooksLikeHex(head)) return DecodeHex(head, *file, flashSize, memory);

  // A raw image larger than the flash is refused by its size, unread.
  if (file->Size() > flashSize) {
    return Refused(ImageRefusal::TooLarge, std::to_string(file->Size()) + " bytes, more than the " +
                                               std::to_string(flashSize) + " bytes of " +
                                               std::string(memory));
  }
  LoadedImage loaded;
  loaded.image.bytes = std::move(head);
  const std::size_t had = loaded.image.bytes.size();
  loaded.image.bytes.resize(static_cast<std::size_t>(file->Size()));
  if (std::optional<std::string> failed =
          FailedRead(*file, std::span(loaded.image.bytes).subspan(had))) {
    return Refused(ImageRefusal::CantRead, std::move(*failed));
  }
  return loaded;
}

std::unique_ptr<ImageWriter> CreateFlashImage(FileSystem& files, const std::string& path) {
  std::unique_ptr<ImageWriter> file = files.CreateImage(path);
  if (!file || !WritesIntelHex(path)) return file;
  return MakeHexWriter(std::move(file));
}

}  // namespace tolvenar::flash
