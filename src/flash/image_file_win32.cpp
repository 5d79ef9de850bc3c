// Image files on Windows. Names arrive as UTF-8 and are opened by their UTF-16
// form, so any name the user can type works. A read-out is written to a
// temporary file beside its target and moved over it in one step only once it
// is complete, so a failed run never costs the user the file that was there.
#include "flash/image_file_win32.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "os/system_message_win32.h"
#include "os/unique_handle.h"

namespace tolvenar::flash {
namespace {

using Calls = std::shared_ptr<const os::Win32Calls>;

// Others may read and write a file while it is open here, as with any program
// that reads a file; the size measured at opening bounds what is used.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// nullopt for text that is not UTF-8 or that holds a zero byte, which would end the name early.
std::optional<std::wstring> Widen(const std::string& utf8) {
  if (utf8.empty() || utf8.find('\0') != std::string::npos) return std::nullopt;
  const int bytes = static_cast<int>(utf8.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, wide.data(), length);
  return wide;
}

// A path the system fills into a buffer, asked for its length first.
template <typename Fill>
std::optional<std::wstring> FilledPath(Fill fill) {
  const DWORD size = fill(nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring path(size, L'\0');
  const DWORD length = fill(path.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  path.resize(length);
  return path;
}

class Win32ImageReader final : public ImageReader {
 public:
  Win32ImageReader(os::UniqueHandle file, std::uint64_t size, Calls calls)
      : file_(std::move(file)), size_(size), calls_(std::move(calls)) {}

  std::uint64_t Size() const override { return size_; }

  std::optional<std::size_t> Read(std::span<std::uint8_t> target) override {
    std::size_t got = 0;
    while (got < target.size()) {
      const auto wanted = static_cast<DWORD>(std::min<std::size_t>(target.size() - got, MAXDWORD));
      DWORD n = 0;
      if (!calls_->ReadFile(file_.Get(), target.data() + got, wanted, &n, nullptr)) {
        failure_ = os::SystemMessage(calls_->GetLastError());
        return std::nullopt;
      }
      if (n == 0) break;  // the end of the file
      got += n;
    }
    return got;
  }

  std::string Failure() const override { return failure_; }

 private:
  os::UniqueHandle file_;
  std::uint64_t size_;
  Calls calls_;
  std::string failure_;
};

class Win32ImageWriter final : public ImageWriter {
 public:
  Win32ImageWriter(os::UniqueHandle file, std::wstring temporary, std::wstring target, Calls calls)
      : file_(std::move(file)),
        temporary_(std::move(temporary)),
        target_(std::move(target)),
        calls_(std::move(calls)) {}

  ~Win32ImageWriter() override {
    if (committed_) return;
    file_.Close();
    calls_->DeleteFileW(temporary_.c_str());
  }
  Win32ImageWriter(const Win32ImageWriter&) = delete;
  Win32ImageWriter& operator=(const Win32ImageWriter&) = delete;

  bool Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, MAXDWORD));
      DWORD n = 0;
      if (!calls_->WriteFile(file_.Get(), bytes.data() + done, wanted, &n, nullptr)) {
        return Failed();  // a full disk among others
      }
      if (n == 0) {
        failure_ = "the file took no more bytes";
        return false;
      }
      done += n;
    }
    return true;
  }

  bool Commit() override {
    // The data must be on disk before the name points at it.
    if (calls_->FlushFileBuffers(file_.Get()) == FALSE) return Failed();
    if (!file_.Close()) return Failed();
    if (!calls_->MoveFileExW(temporary_.c_str(), target_.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Failed();
    }
    committed_ = true;
    return true;
  }

  std::string Failure() const override { return failure_; }

 private:
  bool Failed() {
    failure_ = os::SystemMessage(calls_->GetLastError());
    return false;
  }

  os::UniqueHandle file_;
  std::wstring temporary_;
  std::wstring target_;
  Calls calls_;
  bool committed_ = false;
  std::string failure_;
};

class Win32FileSystem final : public FileSystem {
 public:
  explicit Win32FileSystem(Calls calls) : calls_(std::move(calls)) {}

  std::unique_ptr<ImageReader> OpenImage(const std::string& path) override {
    failure_.clear();
    const std::optional<std::wstring> full = FileFullPath(path);
    if (!full) return nullptr;
    os::UniqueHandle file(calls_->CreateFileW(full->c_str(), GENERIC_READ, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                          calls_);
    if (!file.Valid()) return Refused(os::SystemMessage(calls_->GetLastError()));
    const std::optional<std::uint64_t> size = RegularFileSize(file);
    if (!size) return nullptr;
    return std::make_unique<Win32ImageReader>(std::move(file), *size, calls_);
  }

  std::string Failure() const override { return failure_; }

  std::unique_ptr<ImageWriter> CreateImage(const std::string& path) override {
    failure_.clear();
    std::optional<std::wstring> target = FileFullPath(path);
    if (!target) return nullptr;
    // An existing target must be a regular file that may be written; the
    // read-out replaces the file that the name leads to, through any links.
    os::UniqueHandle existing(
        calls_->CreateFileW(target->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr),
        calls_);
    if (existing.Valid()) {
      if (!RegularFileSize(existing)) return nullptr;
      target = FilledPath([&](LPWSTR buffer, DWORD size) {
        return calls_->GetFinalPathNameByHandleW(existing.Get(), buffer, size,
                                                 FILE_NAME_NORMALIZED);
      });
      if (!target) return Refused(os::SystemMessage(calls_->GetLastError()));
    } else if (const DWORD error = calls_->GetLastError(); error != ERROR_FILE_NOT_FOUND) {
      // A missing folder, a directory, a read-only file, no permission.
      return Refused(os::SystemMessage(error));
    }
    existing.Close();

    const std::size_t split = target->find_last_of(L"\\/:");
    const std::wstring folder = split == std::wstring::npos ? L"" : target->substr(0, split + 1);
    const std::wstring stem = split == std::wstring::npos ? *target : target->substr(split + 1);
    if (stem.empty()) return Refused("a folder, not a file");  // the name ends in a separator
    auto [file, temporary] = CreateTemporary(folder, stem);
    if (!file.Valid()) return nullptr;
    return std::make_unique<Win32ImageWriter>(std::move(file), std::move(temporary),
                                              std::move(*target), calls_);
  }

 private:
  // The full path of a name that may be a file. Device names (NUL, CON, COM1,
  // LPT1, ...) come back in the device namespace "\\.\" and are refused before
  // anything opens them: opening a serial port can reset the board behind it.
  std::optional<std::wstring> FileFullPath(const std::string& path) {
    const std::optional<std::wstring> name = Widen(path);
    if (!name) {
      failure_ = "not a valid file name";
      return std::nullopt;
    }
    std::optional<std::wstring> full = FilledPath([&](LPWSTR buffer, DWORD size) {
      return calls_->GetFullPathNameW(name->c_str(), size, buffer, nullptr);
    });
    if (!full) {
      failure_ = os::SystemMessage(calls_->GetLastError());
      return std::nullopt;
    }
    if (full->starts_with(L"\\\\.\\")) {
      failure_ = "a device, not a file";
      return std::nullopt;
    }
    return full;
  }

  // The size of an open regular file; nullopt for a device, a pipe or a directory.
  std::optional<std::uint64_t> RegularFileSize(const os::UniqueHandle& file) {
    if (calls_->GetFileType(file.Get()) != FILE_TYPE_DISK) {
      failure_ = "not a regular file";
      return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!calls_->GetFileInformationByHandle(file.Get(), &info)) {
      failure_ = os::SystemMessage(calls_->GetLastError());
      return std::nullopt;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      failure_ = "a folder, not a file";
      return std::nullopt;
    }
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }

  // Keeps the reason; nullptr for either kind of file.
  std::nullptr_t Refused(std::string reason) {
    failure_ = std::move(reason);
    return nullptr;
  }

  // Creates a new file with a name no one else uses in folder.
  std::pair<os::UniqueHandle, std::wstring> CreateTemporary(const std::wstring& folder,
                                                            const std::wstring& stem) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      wchar_t suffix[16];
      std::swprintf(suffix, std::size(suffix), L"%08x", static_cast<unsigned>(entropy()));
      std::wstring name = folder + L"." + stem + L"." + suffix + L".part";
      os::UniqueHandle file(calls_->CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr),
                            calls_);
      if (file.Valid()) return {std::move(file), std::move(name)};
      const DWORD error = calls_->GetLastError();
      if (error != ERROR_FILE_EXISTS) {
        failure_ = os::SystemMessage(error);
        return {};
      }
    }
    failure_ = os::SystemMessage(ERROR_FILE_EXISTS);
    return {};
  }

  Calls calls_;
  std::string failure_;  // see Failure
};

}  // namespace

std::unique_ptr<FileSystem> MakeWin32FileSystem(Calls calls) {
  return std::make_unique<Win32FileSystem>(std::move(calls));
}

FileSystem& SystemFileSystem() {
  // Its only state is the last failure's words, which each call sets anew.
  static Win32FileSystem files(os::SystemCalls());
  return files;
}

}  // namespace tolvenar::flash
