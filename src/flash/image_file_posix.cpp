// A read-out is written to a temporary file beside its target and renamed
// over it only once it is complete, so a failed run never costs the user the
// file that was there before.
#include "flash/image_file_posix.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "os/retry.h"
#include "os/unique_fd.h"

namespace tolvenar::flash {
namespace {

using Calls = std::shared_ptr<const os::PosixCalls>;

std::string SystemText(int error) { return std::generic_category().message(error); }

// What a name leads to when it is not a file to read or replace.
std::string NotAFile(mode_t mode) {
  return S_ISDIR(mode) ? SystemText(EISDIR) : "not a regular file";
}

class PosixImageReader final : public ImageReader {
 public:
  PosixImageReader(os::UniqueFd fd, std::uint64_t size, Calls calls)
      : fd_(std::move(fd)), size_(size), calls_(std::move(calls)) {}

  std::uint64_t Size() const override { return size_; }

  std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
    std::size_t got = 0;
    while (got < target.size()) {
      const ssize_t n = os::RetryOnInterrupt(
          [&] { return calls_->read(fd_.Get(), target.data() + got, target.size() - got); });
      if (n < 0) {
        failure_ = SystemText(errno);
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  std::string Failure() const override { return failure_; }

 private:
  os::UniqueFd fd_;
  std::uint64_t size_;
  Calls calls_;
  std::string failure_;
};

class PosixImageWriter final : public ImageWriter {
 public:
  PosixImageWriter(os::UniqueFd fd, std::string temporary, std::string target, Calls calls)
      : fd_(std::move(fd)),
        temporary_(std::move(temporary)),
        target_(std::move(target)),
        calls_(std::move(calls)) {}

  ~PosixImageWriter() override {
    if (committed_) return;
    fd_.Close();
    calls_->unlink(temporary_.c_str());
  }
  PosixImageWriter(const PosixImageWriter&) = delete;
  PosixImageWriter& operator=(const PosixImageWriter&) = delete;

  bool Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = os::RetryOnInterrupt(
          [&] { return calls_->write(fd_.Get(), bytes.data() + done, bytes.size() - done); });
      if (n <= 0) {
        failure_ = n < 0 ? SystemText(errno) : "the file took no more bytes";
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Commit() override {
    // The data must be on disk before the name points at it.
    if (calls_->fsync(fd_.Get()) != 0) return Failed(errno);
    if (!fd_.Close()) return Failed(errno);
    if (calls_->rename(temporary_.c_str(), target_.c_str()) != 0) return Failed(errno);
    committed_ = true;
    return true;
  }

  std::string Failure() const override { return failure_; }

 private:
  bool Failed(int error) {
    failure_ = SystemText(error);
    return false;
  }

  os::UniqueFd fd_;
  std::string temporary_;
  std::string target_;
  Calls calls_;
  bool committed_ = false;
  std::string failure_;
};

// The file that a name leads to through symbolic links, as opening it for
// writing would find it (also when the last link names a file still to be
// created): a read-out replaces that file and leaves the links in place.
// nullopt for a loop of links or one that cannot be read.
std::optional<std::filesystem::path> FollowLinks(std::filesystem::path path) {
  constexpr int kMostLinks = 40;  // as the kernel allows in one path
  std::error_code error;
  for (int links = 0; std::filesystem::is_symlink(path, error); ++links) {
    if (links == kMostLinks) return std::nullopt;
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
  }
  return path;
}

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(Calls calls) : calls_(std::move(calls)) {}

  std::unique_ptr<ImageReader> OpenImage(const std::string& path) override {
    failure_.clear();
    // Non-blocking so that a FIFO cannot hold the open; only regular files are images.
    os::UniqueFd fd(calls_->open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0), calls_);
    if (!fd.Valid()) return Refused(SystemText(errno));
    struct stat info {};
    if (calls_->fstat(fd.Get(), &info) != 0) return Refused(SystemText(errno));
    if (!S_ISREG(info.st_mode)) return Refused(NotAFile(info.st_mode));
    return std::make_unique<PosixImageReader>(std::move(fd),
                                              static_cast<std::uint64_t>(info.st_size), calls_);
  }

  std::unique_ptr<ImageWriter> CreateImage(const std::string& path) override {
    failure_.clear();
    const std::optional<std::filesystem::path> followed = FollowLinks(path);
    if (!followed) return Refused(SystemText(ELOOP));
    const std::filesystem::path& target = *followed;
    const std::string stem = target.filename().string();
    if (stem.empty()) return Refused(SystemText(EISDIR));  // a name that ends in a separator

    struct stat info {};
    const bool exists = calls_->stat(target.c_str(), &info) == 0;
    if (exists) {
      // Replacing a directory, a device or a FIFO is never what a read-out means.
      if (!S_ISREG(info.st_mode)) return Refused(NotAFile(info.st_mode));
      if (calls_->access(target.c_str(), W_OK) != 0) return Refused(SystemText(errno));
    } else if (errno != ENOENT) {
      return Refused(SystemText(errno));
    }

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    auto [fd, temporary] = CreateTemporary(folder, stem);
    if (!fd.Valid()) return nullptr;  // a missing folder or no permission to write there
    // The replacement keeps the mode of the file it replaces.
    if (exists) calls_->fchmod(fd.Get(), info.st_mode & 07777);
    return std::make_unique<PosixImageWriter>(std::move(fd), std::move(temporary), target.string(),
                                              calls_);
  }

  std::string Failure() const override { return failure_; }

 private:
  // Opens a new file with a name no one else uses in folder. The mode lets the
  // process umask apply, as for any file the user creates.
  std::pair<os::UniqueFd, std::string> CreateTemporary(const std::filesystem::path& folder,
                                                       const std::string& stem) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
      std::string name = (folder / ("." + stem + "." + suffix + ".part")).string();
      os::UniqueFd fd(calls_->open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666),
                      calls_);
      if (fd.Valid()) return {std::move(fd), std::move(name)};
      if (errno != EEXIST) {
        failure_ = SystemText(errno);
        return {};
      }
    }
    failure_ = SystemText(EEXIST);
    return {};
  }

  // Keeps the reason; nullptr for either kind of file.
  std::nullptr_t Refused(std::string reason) {
    failure_ = std::move(reason);
    return nullptr;
  }

  Calls calls_;
  std::string failure_;  // see Failure
};

}  // namespace

std::unique_ptr<FileSystem> MakePosixFileSystem(Calls calls) {
  return std::make_unique<PosixFileSystem>(std::move(calls));
}

FileSystem& SystemFileSystem() {
  // Its only state is the last failure's words, which each call sets anew.
  static PosixFileSystem files(os::SystemCalls());
  return files;
}

}  // namespace tolvenar::flash
