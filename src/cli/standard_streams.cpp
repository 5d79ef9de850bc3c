/*
 * Sends the file name "-" to the standard streams and every other name to the wrapped file system.
 * Reading "-" takes all of standard input into memory in 64 KB chunks, up to a 64 MB limit, and
 * hands out a reader over those bytes. Writing "-" buffers every Write and sends the bytes to
 * standard output only on Commit. failure_ holds the reason of the last "-" call and is cleared on
 * each open, so Failure otherwise gives the file system's reason.
 */
#include "cli/standard_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tolvenar::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Far more than the HEX text of the largest flash (256 KB in one-byte
// records is under 4 MB): standard input beyond it is no image, and is not
// kept in memory.
constexpr std::size_t kMostInput = std::size_t{64} << 20;

// Image bytes pass unchanged: no CR LF translation on Windows.
void Binary([[maybe_unused]] std::FILE* stream) {
#ifdef _WIN32
  _setmode(_fileno(stream), _O_BINARY);
#endif
}

std::string SystemText(int error) { return std::generic_category().message(error); }

class InputImage final : public flash::ImageReader {
 public:
  explicit InputImage(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
    // Never reads past the end: once every byte is used, each call returns 0.
    const std::size_t n = std::min(target.size(), bytes_.size() - used_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), n, target.begin());
    used_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

class OutputImage final : public flash::ImageWriter {
 public:
  explicit OutputImage(std::FILE* out) : out_(out) {}
  bool Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    // Only buffers, so it cannot fail here; an output failure shows up at Commit.
    return true;
  }
  bool Commit() override {
    Binary(out_);
    // Cleared so that a short write which sets no errno gets the plain text below, not a stale
    // code.
    errno = 0;
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), out_) != bytes_.size() ||
        std::fflush(out_) != 0) {
      failure_ = errno != 0 ? SystemText(errno) : "standard output took no more bytes";
      return false;
    }
    return true;
  }
  std::string Failure() const override { return failure_; }

 private:
  std::FILE* out_;
  Bytes bytes_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<flash::ImageReader> StandardStreams::OpenImage(const std::string& path) {
  failure_.clear();
  if (path != kStandardStream) return files_.OpenImage(path);
  Binary(in_);
  errno = 0;
  Bytes bytes;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in_);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    // Checked after each chunk, so at most one chunk beyond the limit is held before giving up.
    if (bytes.size() > kMostInput) {
      failure_ = "more than " + std::to_string(kMostInput >> 20) + " MB, more than any image";
      return nullptr;
    }
    // A short read is either the end of input or an error; ferror below tells the two apart.
    if (n < chunk.size()) break;
  }
  if (std::ferror(in_) != 0) {
    failure_ = errno != 0 ? SystemText(errno) : "a read error";
    return nullptr;
  }
  return std::make_unique<InputImage>(std::move(bytes));
}

std::unique_ptr<flash::ImageWriter> StandardStreams::CreateImage(const std::string& path) {
  failure_.clear();
  if (path != kStandardStream) return files_.CreateImage(path);
  return std::make_unique<OutputImage>(out_);
}

std::string StandardStreams::Failure() const {
  return failure_.empty() ? files_.Failure() : failure_;
}

}  // namespace tolvenar::cli
