// Image files on the machine's file system, through the system-call seam.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flash/image_file_posix.h"
#include "support/files_on_disk.h"
#include "support/flash_pattern.h"
#include "support/temp_folder.h"

namespace tolvenar::flash {
namespace {

using testing::Contents;
using testing::Entries;
using testing::Pattern;
using testing::Store;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Wraps the given calls in a shared, const os::PosixCalls and builds the POSIX file system on it,
// so that each test can swap in only the system calls it means to disturb.
std::unique_ptr<FileSystem> FilesWith(os::PosixCalls calls) {
  return MakePosixFileSystem(std::make_shared<const os::PosixCalls>(std::move(calls)));
}

// Every other call is interrupted, and the rest move only a few bytes.
os::PosixCalls Flaky() {
  os::PosixCalls calls;
  auto count = std::make_shared<int>(0);
  calls.read = [count](int fd, void* buffer, std::size_t size) -> ssize_t {
    // Odd-numbered calls fail with EINTR. For example, call 1 is interrupted, call 2 moves bytes,
    // and call 3 is interrupted again, whether each call is a read or a write.
    if (++*count % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    // Reads are capped at 5 bytes, so filling a 32-byte page takes at least 7 successful reads,
    // each after an interrupted one.
    return ::read(fd, buffer, std::min<std::size_t>(size, 5));
  };
  calls.write = [count](int fd, const void* buffer, std::size_t size) -> ssize_t {
    if (++*count % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    // Writes are capped at 3 bytes, so one 128-byte block needs at least 43 successful writes (128
    // / 3 rounded up).
    return ::write(fd, buffer, std::min<std::size_t>(size, 3));
  };
  return calls;
}

TEST(PosixImageFiles, InterruptedAndShortCallsLoseNoByte) {
  const testing::TempFolder folder;
  const std::string target = (folder / "flash.bin").string();
  const auto files = FilesWith(Flaky());
  // 2048 bytes go out as 16 blocks of 128.
  const Bytes flash = Pattern(2048);

  const auto writer = files->CreateImage(target);
  ASSERT_NE(writer, nullptr);
  for (std::size_t at = 0; at < flash.size(); at += 128) {
    ASSERT_TRUE(writer->Write(std::span(flash).subspan(at, 128)));
  }
  ASSERT_TRUE(writer->Commit());

  // The file is only opened for reading after Commit has succeeded.
  const auto reader = files->OpenImage(target);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Size(), flash.size());
  Bytes read;
  std::array<std::uint8_t, 32> page{};
  // 2048 is a multiple of 32, so 64 full pages come back and the loop can only end on a read that
  // returns fewer than 32 bytes, which must be 0 for the contents to match.
  for (;;) {
    const std::optional<std::size_t> got = reader->Read(page);
    ASSERT_TRUE(got.has_value());
    // Only the count that Read reports is appended. The rest of the page may hold bytes from the
    // previous read.
    read.insert(read.end(), page.begin(), page.begin() + static_cast<std::ptrdiff_t>(*got));
    if (*got < page.size()) break;
  }
  EXPECT_EQ(read, flash);
}

TEST(PosixImageFiles, AReadErrorIsReported) {
  const testing::TempFolder folder;
  // Gives the reader ten real bytes, so the failure can only come from the injected read.
  std::ofstream(folder / "image.bin") << "some bytes";
  os::PosixCalls calls;
  // Every read fails with EIO. Opening must still succeed, and the first Read must report no value
  // rather than a count.
  calls.read = [](int, void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  const auto reader = FilesWith(calls)->OpenImage((folder / "image.bin").string());
  ASSERT_NE(reader, nullptr);
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_EQ(reader->Read(bytes), std::nullopt);
}

// Whatever fails on the way, the file that was there stays as it was, no
// temporary file is left beside it, and the writer says why in the system's words.
TEST(PosixImageFiles, AFailedReadOutKeepsThePreviousFile) {
  struct Case {
    const char* name;
    std::function<void(os::PosixCalls&)> fault;
    bool writeFails;  // else the commit fails
    const char* reason;
  };
  // A generic lambda that accepts any arguments, so one helper can stand in for write, fsync and
  // rename despite their different signatures.
  const auto fail = [](int error) {
    return [error](auto&&...) {
      errno = error;
      return -1;
    };
  };
  const Case cases[] = {
      {"disk full", [&](os::PosixCalls& c) { c.write = fail(ENOSPC); }, true,
       "No space left on device"},
      {"flush fails", [&](os::PosixCalls& c) { c.fsync = fail(EIO); }, false, "Input/output error"},
      {"close fails",
       [](os::PosixCalls& c) {
         // Closes the descriptor for real before reporting EIO, so the failure is reported without
         // leaving the descriptor open.
         c.close = [](int fd) {
           ::close(fd);
           errno = EIO;
           return -1;
         };
       },
       false, "Input/output error"},
      {"rename fails", [&](os::PosixCalls& c) { c.rename = fail(EXDEV); }, false,
       "Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempFolder folder;
    const fs::path target = folder / "flash.bin";
    // A 300-byte file that must survive unchanged in every case.
    const Bytes previous = Pattern(300);
    Store(target, previous);
    os::PosixCalls calls;
    c.fault(calls);
    if (const auto writer = FilesWith(calls)->CreateImage(target.string())) {
      const Bytes block = Pattern(128);
      // Only in the disk-full case does Write return false, and Commit is then not tried. In the
      // other cases Write succeeds and the failure comes at Commit.
      EXPECT_EQ(writer->Write(block), !c.writeFails);
      if (!c.writeFails) {
        EXPECT_FALSE(writer->Commit());
      }
      // Failure holds the system's text for the errno, e.g. ENOSPC gives "No space left on
      // device".
      EXPECT_EQ(writer->Failure(), c.reason);
    } else {
      ADD_FAILURE() << "no writer";
    }
    EXPECT_EQ(Contents(target), previous);
    // One entry means only the target itself remains in the folder.
    EXPECT_EQ(Entries(folder.path()), 1u);
  }
}

// A name that leads to no file to read or replace is refused with the
// system's reason, which the command line shows beside the name.
TEST(PosixImageFiles, ANameThatIsNoFileIsRefusedWithTheReason) {
  const testing::TempFolder folder;
  fs::create_directory(folder / "folder");
  // A FIFO exists under its name but is not a regular file.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const auto files = MakePosixFileSystem();
  struct Case {
    const char* name;
    bool create;  // else open to read
    const char* reason;
  };
  // The "missing" case for creating uses a file inside a folder that does not exist. For the FIFO,
  // the reason is the file system's own wording, not a system error text.
  const Case cases[] = {
      {"missing", false, "No such file or directory"},
      {"folder", false, "Is a directory"},
      {"fifo", false, "not a regular file"},
      {"missing/out.bin", true, "No such file or directory"},
      {"folder", true, "Is a directory"},
      {"fifo", true, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? ", create" : ", open"));
    const std::string path = (folder / c.name).string();
    if (c.create) {
      EXPECT_EQ(files->CreateImage(path), nullptr);
    } else {
      EXPECT_EQ(files->OpenImage(path), nullptr);
    }
    // With no reader or writer returned, the reason is asked of the file system itself.
    EXPECT_EQ(files->Failure(), c.reason);
  }
}

// A read-out into a symbolic link replaces the file the link names and leaves
// the link in place, as opening the name for writing would.
TEST(PosixImageFiles, AReadOutWritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    bool fileExists;
  };
  for (const Case c : {Case{"link to a file", true}, Case{"link to a file still to come", false}}) {
    SCOPED_TRACE(c.name);
    const testing::TempFolder folder;
    fs::create_directory(folder / "images");
    const fs::path file = folder / "images" / "flash.bin";
    if (c.fileExists) std::ofstream(file) << "previous contents";
    const fs::path link = folder / "latest.bin";
    // The link target is relative, so it resolves against the folder that holds the link.
    fs::create_symlink(fs::path("images") / "flash.bin", link);

    const auto writer = MakePosixFileSystem()->CreateImage(link.string());
    EXPECT_TRUE(writer && writer->Write(Pattern(128)) && writer->Commit());

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("images") / "flash.bin");
    EXPECT_EQ(fs::file_size(file), 128u);
    // The target's folder holds only flash.bin afterwards.
    EXPECT_EQ(Entries(folder / "images"), 1u);
  }

  const testing::TempFolder folder;
  // Two links that name each other. Resolving them never reaches a file, so creation must be
  // refused.
  fs::create_symlink("b.bin", folder / "a.bin");
  fs::create_symlink("a.bin", folder / "b.bin");
  EXPECT_EQ(MakePosixFileSystem()->CreateImage((folder / "a.bin").string()), nullptr);
}

}  // namespace
}  // namespace tolvenar::flash
