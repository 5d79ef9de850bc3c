/*
 * Decodes Intel HEX text into a flash image and writes an image out as Intel HEX. HexDecoder::Feed
 * splits the incoming bytes into lines. TakeLine trims each line and turns its digits into record
 * bytes. TakeRecord checks the record's length and checksum, then applies it to image_ and
 * written_ under the current base_ and segmented_. Fail keeps only the first problem, and Feed
 * stops once one is set. Finish must follow the last piece, and TakeHeld must come before
 * TakeImage, because it sizes written_ by image_. HexWriter gathers 16 bytes per data record and
 * puts a segment record before each new 64 KiB block.
 */
#include "flash/intel_hex.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tolvenar::flash {
namespace {

// ":" and the digits of a record with 255 data bytes, and room for blanks after it.
constexpr std::size_t kLongestLine = 1 + 2 * (5 + 255) + 16;
constexpr std::size_t kRecordOverhead = 5;  // length, address (2), type, checksum

// The values of the type byte at record[3]; the start address types are accepted but carry nothing
// into the image.
enum RecordType : std::uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegmentAddress = 0x02,
  kStartSegmentAddress = 0x03,
  kExtendedLinearAddress = 0x04,
  kStartLinearAddress = 0x05,
};

// Uppercase and zero-padded to digits, for example HexNumber(0x3C, 2) gives "3C"; a wider value
// prints all of its digits.
std::string HexNumber(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// Four digits up to 0xFFFF, six above, so 0x1F000 shows as "0x01F000".
std::string Address(std::uint32_t address) {
  return "0x" + HexNumber(address, address > 0xFFFF ? 6 : 4);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The two's complement of the low byte of the sum, so a record's bytes plus its checksum sum to 0
// mod 256: 00 00 00 01 sums to 1 and needs FF, giving ":00000001FF".
std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const std::uint8_t byte : bytes) sum += byte;
  return static_cast<std::uint8_t>(-sum);
}

}  // namespace

std::string HexProblemText(const HexProblem& problem) {
  return "The file is not valid Intel HEX.\nLine " + std::to_string(problem.line) + ": " +
         problem.what + ".";
}

// written_ spans the whole flash from the start so any address below flashSize can be marked;
// image_ grows only as data arrives.
HexDecoder::HexDecoder(std::uint32_t flashSize, std::string_view memory)
    : flashSize_(flashSize), memory_(memory), written_(flashSize) {}

// CR, LF and CR LF each end exactly one line, because an LF right after a CR takes nothing:
// "A\r\nB\n" takes "A" at the CR, skips the LF, and takes "B" at the last LF.
bool HexDecoder::Feed(std::span<const std::uint8_t> text) {
  for (const std::uint8_t byte : text) {
    // Checked per byte because a line taken earlier in this same piece may have failed; nothing
    // after it is consumed.
    if (problem_) return false;
    const bool lineFeed = byte == '\n';
    if (lineFeed || byte == '\r') {
      if (!(lineFeed && afterCr_)) TakeLine();
      afterCr_ = !lineFeed;
      continue;
    }
    afterCr_ = false;
    if (line_.size() < kLongestLine) {
      line_.push_back(static_cast<char>(byte));
    } else {
      // TakeLine never runs for an overlong line, so the count is raised here to name the line
      // being read.
      ++lineNumber_;
      Fail("longer than any record");
    }
  }
  return !problem_;
}

std::optional<HexProblem> HexDecoder::Finish() {
  if (!problem_ && !line_.empty()) TakeLine();  // a last line without its line feed
  if (!problem_ && !ended_) Fail("the file ends here without an end-of-file record");
  return problem_;
}

std::vector<std::uint8_t> HexDecoder::TakeImage() { return std::move(image_); }

std::vector<bool> HexDecoder::TakeHeld() {
  // Shrinks the flags from flash size to the image: a 32768-byte flash whose last data byte is at
  // 0x1FF leaves 512 flags.
  written_.resize(image_.size());
  return std::move(written_);
}

void HexDecoder::Fail(std::string what) {
  // Only the first problem is kept; later calls change nothing.
  if (!problem_) problem_ = HexProblem{std::max<std::size_t>(lineNumber_, 1), std::move(what)};
}

void HexDecoder::TakeLine() {
  ++lineNumber_;
  std::string line = std::exchange(line_, {});
  // Blanks around a record and empty lines are not part of any record.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\x1A'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  // Leading blanks, including 0x1A, go too; a line left empty is skipped even after the
  // end-of-file record.
  const auto first = std::find_if_not(line.begin(), line.end(), blank);
  line.erase(line.begin(), first);
  if (line.empty()) return;
  if (ended_) return Fail("a record after the end-of-file record");
  if (line.front() != ':') return Fail("it does not start with a colon");

  const std::string_view digits = std::string_view(line).substr(1);
  std::vector<std::uint8_t> record;
  record.reserve(digits.size() / 2);
  // Even digits give the high nibble and odd ones complete it: "3C" pushes 0x30, then makes it
  // 0x3C. A bad character is reported before an odd digit count.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int value = DigitValue(digits[i]);
    if (value < 0) return Fail("a character that is not a hexadecimal digit");
    if (i % 2 == 0) {
      record.push_back(static_cast<std::uint8_t>(value << 4));
    } else {
      record.back() = static_cast<std::uint8_t>(record.back() | value);
    }
  }
  if (digits.size() % 2 != 0) return Fail("an odd number of hexadecimal digits");
  // Five bytes at least: length, two address bytes, type and checksum, as in an end-of-file
  // record.
  if (record.size() < kRecordOverhead) return Fail("too short for a record");
  TakeRecord(record);
}

void HexDecoder::TakeRecord(std::span<const std::uint8_t> record) {
  // record[0] is the data length, [1] and [2] the big-endian offset, [3] the type, then the data,
  // with the checksum last.
  const std::size_t length = record[0];
  const std::size_t held = record.size() - kRecordOverhead;
  if (held < length) {
    return Fail("truncated: its length byte says " + std::to_string(length) +
                " data bytes, the line holds " + std::to_string(held));
  }
  if (held > length) {
    return Fail("more data bytes than its length byte says (" + std::to_string(length) + ")");
  }
  const std::uint8_t needed = Checksum(record.first(record.size() - 1));
  if (needed != record.back()) {
    return Fail("bad checksum 0x" + HexNumber(record.back(), 2) + "; the record needs 0x" +
                HexNumber(needed, 2));
  }

  const std::uint32_t offset = (std::uint32_t{record[1]} << 8) | record[2];
  const std::uint8_t type = record[3];
  const std::span<const std::uint8_t> data = record.subspan(4, length);
  // Only called after expectLength(2), so data holds both bytes.
  const auto addressValue = [&] { return (std::uint32_t{data[0]} << 8) | data[1]; };
  const auto expectLength = [&](std::size_t wanted, const char* what) {
    if (length == wanted) return true;
    Fail(std::string(what) + " holds " + std::to_string(wanted) + " bytes, not " +
         std::to_string(length));
    return false;
  };

  switch (type) {
    case kData:
      for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t within = offset + static_cast<std::uint32_t>(i);
        // With segment base 0x10000, offset 0xFFFF plus one wraps to 0x0000, giving 0x10000 rather
        // than 0x20000; linear offsets carry on past 0xFFFF instead.
        if (segmented_) within &= 0xFFFF;  // a segment's offsets wrap at 64 KiB
        const std::uint32_t address = base_ + within;
        // Refused before anything is written, so the image never holds a byte at or beyond
        // flashSize_.
        if (address >= flashSize_) {
          return Fail("data at " + Address(address) + ", beyond the " + std::to_string(flashSize_) +
                      "-byte " + memory_);
        }
        const auto at = static_cast<std::size_t>(address);
        if (written_[at]) {
          return Fail("data at " + Address(address) + " overlaps an earlier record");
        }
        written_[at] = true;
        // Bytes between records that no record holds stay 0xFF.
        if (image_.size() <= at) image_.resize(at + 1, 0xFF);
        image_[at] = data[i];
      }
      return;
    case kEndOfFile:
      if (length != 0) return Fail("an end-of-file record carries no data");
      ended_ = true;
      return;
    case kExtendedSegmentAddress:
      if (!expectLength(2, "an extended segment address record")) return;
      // A paragraph number: 0x1000 gives base 0x10000.
      base_ = addressValue() << 4;
      segmented_ = true;
      return;
    case kExtendedLinearAddress:
      if (!expectLength(2, "an extended linear address record")) return;
      // The upper 16 address bits: 0x0001 gives base 0x10000.
      base_ = addressValue() << 16;
      segmented_ = false;
      return;
    case kStartSegmentAddress:
    case kStartLinearAddress:
      // Only the length is checked; a wrong one sets the problem, and the address itself is
      // discarded.
      expectLength(4, "a start address record");
      return;
    default:
      return Fail("record type " + HexNumber(type, 2) + " is not allowed");
  }
}

namespace {

// Takes image bytes in order from address 0 and keeps up to 16 in pending_; address_ is the
// address of pending_[0].
class HexWriter final : public ImageWriter {
 public:
  explicit HexWriter(std::unique_ptr<ImageWriter> file) : file_(std::move(file)) {}

  bool Write(std::span<const std::uint8_t> bytes) override {
    for (const std::uint8_t byte : bytes) {
      pending_.push_back(byte);
      if (pending_.size() == kBytesPerRecord && !PutData()) return false;
    }
    return true;
  }

  // A short last record goes out first, then the end-of-file record; the wrapped file is committed
  // only if every record was written.
  bool Commit() override {
    if (!pending_.empty() && !PutData()) return false;
    return PutRecord(kEndOfFile, 0, {}) && file_->Commit();
  }

 private:
  static constexpr std::size_t kBytesPerRecord = 16;

  bool PutData() {
    // Records start at multiples of 16, so none crosses a 64 KiB boundary.
    const std::uint32_t segment = address_ >> 16;
    // segment_ starts at 0, so no segment record precedes the first 64 KiB. Segment 1 gives
    // paragraph 0x1000, written as 10 00, which the decoder turns back into 0x10000.
    if (segment != segment_) {
      const auto base = static_cast<std::uint16_t>(segment << 12);  // in 16-byte paragraphs
      const std::uint8_t value[] = {static_cast<std::uint8_t>(base >> 8),
                                    static_cast<std::uint8_t>(base)};
      if (!PutRecord(kExtendedSegmentAddress, 0, value)) return false;
      segment_ = segment;
    }
    const bool put = PutRecord(kData, static_cast<std::uint16_t>(address_), pending_);
    // address_ advances and pending_ clears even when the write failed; the false return stops
    // Write and Commit.
    address_ += static_cast<std::uint32_t>(pending_.size());
    pending_.clear();
    return put;
  }

  // Builds length, offset, type, data and checksum, then writes them as uppercase hex digits after
  // ":" with CR LF.
  bool PutRecord(std::uint8_t type, std::uint16_t offset, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(data.size()),
                                     static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset), type};
    record.insert(record.end(), data.begin(), data.end());
    record.push_back(Checksum(record));
    std::string line = ":";
    for (const std::uint8_t byte : record) line += HexNumber(byte, 2);
    line += "\r\n";
    return file_->Write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }

  std::unique_ptr<ImageWriter> file_;
  std::vector<std::uint8_t> pending_;
  std::uint32_t address_ = 0;
  std::uint32_t segment_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> MakeHexWriter(std::unique_ptr<ImageWriter> file) {
  return std::make_unique<HexWriter>(std::move(file));
}

}  // namespace tolvenar::flash
