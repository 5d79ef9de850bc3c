// What the Windows tests share: a fresh folder of a test's own, text in UTF-8
// and UTF-16, and whether the tests run under Wine.
#pragma once

#include <windows.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "support/files_on_disk.h"

namespace tolvenar::testing {

// True under Wine, which differs from Windows in a few known ways.
inline bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A folder in the temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          ("tolvenar-" + std::to_string(entropy()) + "-" + std::to_string(::GetCurrentProcessId()));
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder");
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name in the folder; utf8: the name in UTF-8.
  std::filesystem::path operator/(const std::string& utf8) const {
    return path_ / PathFromUtf8(utf8);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvenar::testing
