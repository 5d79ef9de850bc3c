// Image files on the machine's file system, and through the call seam for the
// failures that a real disk does not produce on demand.
#include "flash/image_file_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/flash_pattern.h"
#include "windows_test_support.h"

namespace tolvenar::flash {
namespace {

using testing::Contents;
using testing::Entries;
using testing::Pattern;
using testing::Store;
using testing::TempFolder;
using testing::Utf8;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Reads a page at a time, as Write FLASH does, until a read comes up short.
Bytes ReadAll(ImageReader& reader) {
  Bytes read;
  std::array<std::uint8_t, 32> page{};
  for (;;) {
    const std::optional<std::size_t> got = reader.Read(page);
    if (!got) return {};
    read.insert(read.end(), page.begin(), page.begin() + static_cast<std::ptrdiff_t>(*got));
    if (*got < page.size()) return read;
  }
}

bool WriteAndCommit(FileSystem& files, const std::string& name, const Bytes& bytes) {
  const auto writer = files.CreateImage(name);
  if (!writer) return false;
  for (std::size_t at = 0; at < bytes.size(); at += 128) {
    if (!writer->Write(
            std::span(bytes).subspan(at, std::min<std::size_t>(128, bytes.size() - at)))) {
      return false;
    }
  }
  return writer->Commit();
}

TEST(Win32ImageFiles, AnyNameTheUserCanTypeIsWrittenAndReadBack) {
  // In UTF-8, as the window passes them: Latin, Cyrillic, CJK, a character
  // outside the Basic Multilingual Plane (a UTF-16 surrogate pair), blanks.
  const char* const names[] = {
      "flash.bin",
      "Flash \xC3\x9C"
      "bung.bin",
      "\xD0\xBF\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB0.bin",
      "\xE9\x97\xAA\xE5\xAD\x98.bin",
      "smile \xF0\x9F\x99\x82.bin",
      " spaced  name ",
  };
  const auto files = MakeWin32FileSystem();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const TempFolder folder;
    const fs::path path = folder / name;
    const Bytes flash = Pattern(2048);
    ASSERT_TRUE(WriteAndCommit(*files, Utf8(path), flash));
    EXPECT_EQ(Contents(path), flash);  // under the very name, opened by its UTF-16 form
    EXPECT_EQ(Entries(folder.path()), 1u);

    const auto reader = files->OpenImage(Utf8(path));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Size(), flash.size());
    EXPECT_EQ(ReadAll(*reader), flash);
  }
}

// Device names are refused before anything opens them: opening a serial port
// can reset the board behind it.
TEST(Win32ImageFiles, OnlyRegularFilesAreImages) {
  const TempFolder folder;
  fs::create_directory(folder / "images");
  const std::wstring pipe =
      L"\\\\.\\pipe\\tolvenar-test-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE server =
      ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);

  std::vector<std::wstring> opened;
  os::Win32Calls calls;
  calls.CreateFileW = [&opened](LPCWSTR name, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE model) {
    opened.emplace_back(name);
    return ::CreateFileW(name, access, share, security, disposition, flags, model);
  };
  const auto files = MakeWin32FileSystem(std::make_shared<const os::Win32Calls>(calls));

  struct Case {
    std::string name;
    bool opens;  // whether the check needs to open it
  };
  const Case cases[] = {
      {Utf8(folder / "images"), true},
      {Utf8(folder / "images") + "\\", true},
      {"NUL", false},
      {"nul", false},
      {"COM1", false},
      {"CON", false},
      {Utf8(fs::path(pipe)), false},
      {"", false},
      {"bad \xFF utf-8.bin", false},
      {std::string("zero\0byte.bin", 13), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    EXPECT_EQ(files->OpenImage(c.name), nullptr);
    EXPECT_EQ(files->CreateImage(c.name), nullptr);
    if (!c.opens) {
      EXPECT_TRUE(opened.empty());
    }
  }
  EXPECT_EQ(Entries(folder.path()), 1u);
  ::CloseHandle(server);

  // A name that does not exist cannot be read; a read-out into a missing folder
  // cannot start.
  EXPECT_EQ(files->OpenImage(Utf8(folder / "missing.bin")), nullptr);
  EXPECT_EQ(files->CreateImage(Utf8(folder / "missing" / "flash.bin")), nullptr);
}

TEST(Win32ImageFiles, TheSizeIsMeasuredAtOpening) {
  const TempFolder folder;
  const fs::path path = folder / "image.bin";
  Store(path, Pattern(100));
  const auto reader = MakeWin32FileSystem()->OpenImage(Utf8(path));
  ASSERT_NE(reader, nullptr);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(50, 'x');
  EXPECT_EQ(reader->Size(), 100u);
}

TEST(Win32ImageFiles, AReadOutReplacesTheWholeTarget) {
  const TempFolder folder;
  const fs::path target = folder / "flash.bin";
  Store(target, Bytes(3000, 0x11));  // longer than the flash
  ASSERT_TRUE(WriteAndCommit(*MakeWin32FileSystem(), Utf8(target), Pattern(2048)));
  EXPECT_EQ(Contents(target), Pattern(2048));
  EXPECT_EQ(Entries(folder.path()), 1u);
}

TEST(Win32ImageFiles, AReadOnlyTargetIsRefusedBeforeTheRun) {
  const TempFolder folder;
  const fs::path target = folder / "flash.bin";
  Store(target, Bytes(16, 0x11));
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  const auto writer = MakeWin32FileSystem()->CreateImage(Utf8(target));
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (writer != nullptr && testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine lets root write a read-only file";
  }
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(Entries(folder.path()), 1u);
}

// Whatever fails on the way, the file that was there stays as it was and no
// temporary file is left beside it.
TEST(Win32ImageFiles, AFailedReadOutKeepsThePreviousFile) {
  const auto fail = [](DWORD error) {
    return [error](auto&&...) {
      ::SetLastError(error);
      return FALSE;
    };
  };
  struct Case {
    const char* name;
    std::function<void(os::Win32Calls&)> fault;
    bool writeFails;  // else the commit fails
  };
  const Case cases[] = {
      {"disk full", [&](os::Win32Calls& c) { c.WriteFile = fail(ERROR_DISK_FULL); }, true},
      {"flush refused", [&](os::Win32Calls& c) { c.FlushFileBuffers = fail(ERROR_IO_DEVICE); },
       false},
      {"move refused", [&](os::Win32Calls& c) { c.MoveFileExW = fail(ERROR_ACCESS_DENIED); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const fs::path target = folder / "flash.bin";
    const Bytes previous(100, 0x5A);
    Store(target, previous);
    os::Win32Calls calls;
    c.fault(calls);
    {
      const auto writer = MakeWin32FileSystem(std::make_shared<const os::Win32Calls>(calls))
                              ->CreateImage(Utf8(target));
      ASSERT_NE(writer, nullptr);
      EXPECT_EQ(writer->Write(Pattern(128)), !c.writeFails);
      if (!c.writeFails) {
        EXPECT_FALSE(writer->Commit());
      }
    }
    EXPECT_EQ(Contents(target), previous);
    EXPECT_EQ(Entries(folder.path()), 1u);
  }
}

}  // namespace
}  // namespace tolvenar::flash
