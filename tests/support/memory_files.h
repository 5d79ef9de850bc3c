// An in-memory file system for flash runs, with faults to inject.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flash/image_file.h"

namespace tolvenar::testing {

// An in-memory file system whose readers get a copy of a file's bytes made at opening, so later
// changes to files do not reach an open reader, and whose writers collect bytes and store them
// under their path only on a successful Commit.
class MemoryFiles final : public flash::FileSystem {
 public:
  using Bytes = std::vector<std::uint8_t>;

  std::map<std::string, Bytes> files;
  std::optional<std::size_t> failReadAfter;  // a read error once this many bytes were read
  // Bytes the file gains (0xA5 each) or, when negative, loses after it was measured.
  std::ptrdiff_t changeAfterOpen = 0;
  std::optional<int> failWriteNumber;  // the n-th write (from 1) fails
  bool failCommit = false;

  std::unique_ptr<flash::ImageReader> OpenImage(const std::string& path) override {
    const auto it = files.find(path);
    if (it == files.end()) return nullptr;
    Bytes content = it->second;
    // The size is taken before changeAfterOpen applies: a 100-byte file with changeAfterOpen 50
    // reports Size 100 but reads 150 bytes, the last 50 being 0xA5; with -20 it reports 100 and
    // reads 80.
    const std::size_t measured = content.size();
    content.resize(
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(content.size()) + changeAfterOpen),
        0xA5);
    return std::make_unique<Reader>(std::move(content), measured, failReadAfter);
  }

  std::unique_ptr<flash::ImageWriter> CreateImage(const std::string& path) override {
    return std::make_unique<Writer>(*this, path);
  }

 private:
  struct Reader final : flash::ImageReader {
    Reader(Bytes content, std::size_t measured, std::optional<std::size_t> failAfter)
        : content(std::move(content)), measured(measured), failAfter(failAfter) {}
    std::uint64_t Size() const override { return measured; }
    std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
      // The limit is checked before each read, so a read that crosses it still succeeds in full:
      // with failAfter 50 and 32-byte reads, reads at 0 and 32 succeed and the one at 64 fails. At
      // the end a read gives 0.
      if (failAfter && position >= *failAfter) return std::nullopt;
      const std::size_t n = std::min(target.size(), content.size() - position);
      std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(position), n, target.begin());
      position += n;
      return n;
    }
    Bytes content;
    std::size_t measured;
    std::optional<std::size_t> failAfter;
    std::size_t position = 0;
  };

  struct Writer final : flash::ImageWriter {
    Writer(MemoryFiles& files, std::string path) : files(files), path(std::move(path)) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
      // Writes are counted only while failWriteNumber is set; with 2, the second Write fails and
      // its bytes are dropped, and later writes succeed again.
      if (files.failWriteNumber && ++writes == *files.failWriteNumber) return false;
      data.insert(data.end(), bytes.begin(), bytes.end());
      return true;
    }
    bool Commit() override {
      if (files.failCommit) return false;
      // Replaces any earlier file under the path; the writer refers to its MemoryFiles, so it must
      // not outlive it.
      files.files[path] = data;
      return true;
    }
    MemoryFiles& files;
    std::string path;
    Bytes data;
    int writes = 0;
  };
};

}  // namespace tolvenar::testing
