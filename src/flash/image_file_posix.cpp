// Image files on a POSIX file system. A read-out is written to a temporary
// file beside its target and renamed over it only once it is complete, so a
// failed run never costs the user the file that was there before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include "flash/image_file.h"

namespace tolvenar::flash {
namespace {

class PosixImageReader final : public ImageReader {
 public:
  PosixImageReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PosixImageReader() override { ::close(fd_); }
  PosixImageReader(const PosixImageReader&) = delete;
  PosixImageReader& operator=(const PosixImageReader&) = delete;

  std::uint64_t Size() const override { return size_; }

  std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
    std::size_t got = 0;
    while (got < target.size()) {
      const ssize_t n = ::read(fd_, target.data() + got, target.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
    return got;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

class PosixImageWriter final : public ImageWriter {
 public:
  PosixImageWriter(int fd, std::string temporary, std::string target)
      : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {}

  ~PosixImageWriter() override {
    if (committed_) return;
    if (fd_ >= 0) ::close(fd_);
    ::unlink(temporary_.c_str());
  }
  PosixImageWriter(const PosixImageWriter&) = delete;
  PosixImageWriter& operator=(const PosixImageWriter&) = delete;

  bool Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  bool Commit() override {
    // The data must be on disk before the name points at it.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || ::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  int fd_;
  std::string temporary_;
  std::string target_;
  bool committed_ = false;
};

// Opens a new file with a name no one else uses in folder. The mode lets the
// process umask apply, as for any file the user creates.
std::pair<int, std::string> CreateTemporary(const std::filesystem::path& folder,
                                            const std::string& stem) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
    std::string name = (folder / ("." + stem + "." + suffix + ".part")).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(name)};
    if (errno != EEXIST) break;
  }
  return {-1, {}};
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<ImageReader> OpenImage(const std::string& path) override {
    // Non-blocking so that a FIFO cannot hold the open; only regular files are images.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PosixImageReader>(fd, static_cast<std::uint64_t>(info.st_size));
  }

  std::unique_ptr<ImageWriter> CreateImage(const std::string& path) override {
    std::error_code error;
    std::filesystem::path target(path);
    // Write through a link to the file it names, not over the link.
    if (std::filesystem::is_symlink(target, error)) {
      target = std::filesystem::weakly_canonical(target, error);
      if (error) return nullptr;
    }
    const std::string stem = target.filename().string();
    if (stem.empty()) return nullptr;  // a name that ends in a folder separator

    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (exists) {
      // Replacing a directory, a device or a FIFO is never what a read-out means.
      if (!S_ISREG(info.st_mode) || ::access(target.c_str(), W_OK) != 0) return nullptr;
    } else if (errno != ENOENT) {
      return nullptr;
    }

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    auto [fd, temporary] = CreateTemporary(folder, stem);
    if (fd < 0) return nullptr;                      // missing folder or no permission
    if (exists) ::fchmod(fd, info.st_mode & 07777);  // the replacement keeps the file's mode
    return std::make_unique<PosixImageWriter>(fd, std::move(temporary), target.string());
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static PosixFileSystem files;  // stateless
  return files;
}

}  // namespace tolvenar::flash
