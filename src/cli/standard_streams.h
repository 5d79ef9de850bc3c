// "-" as a file name, as command-line programs take it: standard input for an
// image to write or verify, standard output for a read-out. Every other name
// goes to the file system.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "flash/image_file.h"

namespace tolvenar::cli {

inline constexpr char kStandardStream[] = "-";

class StandardStreams final : public flash::FileSystem {
 public:
  // files, in and out must outlive this.
  StandardStreams(flash::FileSystem& files, std::FILE* in, std::FILE* out)
      : files_(files), in_(in), out_(out) {}

  // "-": the whole of standard input, read at once, since a pipe has no size
  // to measure and cannot be read twice.
  std::unique_ptr<flash::ImageReader> OpenImage(const std::string& path) override;
  // "-": standard output, which gets the read-out only on Commit, so that a
  // failed run leaves no half image in a pipe either.
  std::unique_ptr<flash::ImageWriter> CreateImage(const std::string& path) override;
  std::string Failure() const override;

 private:
  flash::FileSystem& files_;
  std::FILE* in_;
  std::FILE* out_;
  std::string failure_;  // of the last "-"; empty: the file system's
};

}  // namespace tolvenar::cli
