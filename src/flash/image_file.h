// Image files as the system holds them: a file opened and measured, or one
// written beside its target and put in its place; the bytes in them are the
// business of the image formats (image_format.h). Reading and writing go
// through FileSystem so that tests can inject faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolvenar::flash {

// An image opened for reading. Closed on destruction.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  // The size measured when the file was opened.
  virtual std::uint64_t Size() const = 0;
  // Reads up to target.size() bytes from the current position; fewer only at
  // the end of the file. nullopt on a read error.
  virtual std::optional<std::size_t> Read(std::span<std::uint8_t> target) = 0;
  // Why the last Read failed, in the system's words; empty when it did not.
  virtual std::string Failure() const { return {}; }
};

// An image being written. Nothing replaces the target until Commit succeeds;
// destroying an uncommitted writer removes every trace of it.
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Flushes and closes the file and puts it in the target's place.
  virtual bool Commit() = 0;
  // Why the last Write or Commit failed, in the system's words ("No space
  // left on device"); empty when it did not.
  virtual std::string Failure() const { return {}; }
};

// Paths are UTF-8 on every system, so that any name the user can type reaches
// the file system unchanged (Windows opens files by their UTF-16 form).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // nullptr unless path names a regular file that can be opened for reading.
  virtual std::unique_ptr<ImageReader> OpenImage(const std::string& path) = 0;
  // nullptr when the target cannot be written: a missing folder, no permission,
  // a directory in its place.
  virtual std::unique_ptr<ImageWriter> CreateImage(const std::string& path) = 0;
  // Why the last OpenImage or CreateImage gave nullptr, in the system's words
  // ("No such file or directory", "not a regular file"); empty when unknown.
  virtual std::string Failure() const { return {}; }
};

// The machine's own file system.
FileSystem& SystemFileSystem();

}  // namespace tolvenar::flash
