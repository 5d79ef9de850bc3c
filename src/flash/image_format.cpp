#include "flash/image_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "flash/intel_hex.h"

namespace tolvenar::flash {
namespace {

// Enough of a file to see its format: the ELF magic, or a HEX file's first line.
constexpr std::size_t kHeadSize = 600;
constexpr std::string_view kElfMagic =
    "\x7F"
    "ELF";

constexpr std::string_view kElfProblem =
    "This is an ELF file, not a flash image.\n"
    "Export it as Intel HEX or raw binary first, for example with\n"
    "avr-objcopy -O ihex -R .eeprom firmware.elf firmware.hex";

bool IsTextByte(std::uint8_t byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\r';
}

// A HEX file, which starts with ':', is text whose first line is a record. A
// raw image may start with ':' as well (the low byte of an RJMP), but not with
// a whole line of text.
bool LooksLikeHex(std::span<const std::uint8_t> head) {
  const auto end = std::find(head.begin(), head.end(), '\n');
  return std::all_of(head.begin(), end, IsTextByte);
}

// Reads exactly target.size() bytes, or reports that the file did not hold them.
bool ReadAll(ImageReader& file, std::span<std::uint8_t> target) {
  return file.Read(target) == target.size();
}

// The bytes already read for a look at the head, then the rest of the file.
class RawImage final : public ImageReader {
 public:
  RawImage(std::vector<std::uint8_t> head, std::unique_ptr<ImageReader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  std::uint64_t Size() const override { return rest_->Size(); }

  std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
    const std::size_t fromHead = std::min(target.size(), head_.size() - used_);
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(used_), fromHead, target.begin());
    used_ += fromHead;
    if (fromHead == target.size()) return fromHead;
    const std::optional<std::size_t> more = rest_->Read(target.subspan(fromHead));
    if (!more) return std::nullopt;
    return fromHead + *more;
  }

 private:
  std::vector<std::uint8_t> head_;
  std::size_t used_ = 0;
  std::unique_ptr<ImageReader> rest_;
};

// A decoded image in memory.
class DecodedImage final : public ImageReader {
 public:
  explicit DecodedImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
    const std::size_t n = std::min(target.size(), bytes_.size() - used_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), n, target.begin());
    used_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

OpenedImage Refused(ImageRefusal refusal, std::string problem = {}) {
  return {nullptr, refusal, std::move(problem)};
}

OpenedImage Opened(std::unique_ptr<ImageReader> image) {
  return {std::move(image), ImageRefusal::None, {}};
}

// Reads the rest of the measured file through the decoder.
OpenedImage DecodeHex(std::span<const std::uint8_t> head, ImageReader& file,
                      std::uint32_t flashSize) {
  HexDecoder decoder(flashSize);
  std::uint64_t left = file.Size() - head.size();
  bool going = decoder.Feed(head);
  std::array<std::uint8_t, 4096> chunk{};
  while (going && left > 0) {
    const std::span<std::uint8_t> piece = std::span(chunk).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    if (!ReadAll(file, piece)) return Refused(ImageRefusal::CantRead);
    left -= piece.size();
    going = decoder.Feed(piece);
  }
  if (const std::optional<HexProblem> problem = decoder.Finish()) {
    return Refused(ImageRefusal::BadImage, HexProblemText(*problem));
  }
  return Opened(std::make_unique<DecodedImage>(decoder.TakeImage()));
}

}  // namespace

bool WritesIntelHex(std::string_view path) {
  constexpr std::string_view kSuffix = ".hex";
  if (path.size() < kSuffix.size()) return false;
  return std::equal(
      kSuffix.begin(), kSuffix.end(), path.end() - kSuffix.size(),
      [](char wanted, char c) { return wanted == std::tolower(static_cast<unsigned char>(c)); });
}

OpenedImage OpenFlashImage(FileSystem& files, const std::string& path, std::uint32_t flashSize) {
  std::unique_ptr<ImageReader> file = files.OpenImage(path);
  if (!file) return Refused(ImageRefusal::CantOpen);

  // A raw image is read no further than its format needs: the rest comes
  // page by page as it is sent.
  std::vector<std::uint8_t> head;
  const auto readHead = [&](std::size_t size) {
    const std::size_t had = head.size();
    head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), size)));
    return ReadAll(*file, std::span(head).subspan(had));
  };
  if (!readHead(kElfMagic.size())) return Refused(ImageRefusal::CantRead);
  if (std::equal(kElfMagic.begin(), kElfMagic.end(), head.begin(), head.end())) {
    return Refused(ImageRefusal::BadImage, std::string(kElfProblem));
  }
  if (!head.empty() && head.front() == ':') {
    if (!readHead(kHeadSize)) return Refused(ImageRefusal::CantRead);
    if (LooksLikeHex(head)) return DecodeHex(head, *file, flashSize);
  }
  return Opened(std::make_unique<RawImage>(std::move(head), std::move(file)));
}

std::unique_ptr<ImageWriter> CreateFlashImage(FileSystem& files, const std::string& path) {
  std::unique_ptr<ImageWriter> file = files.CreateImage(path);
  if (!file || !WritesIntelHex(path)) return file;
  return MakeHexWriter(std::move(file));
}

}  // namespace tolvenar::flash
