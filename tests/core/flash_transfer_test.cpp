/*
 * Tests the flash transfers (WriteFlash, VerifyFlash, VerifyFlashByBlocks and ReadFlash) and the
 * check of whether a name calls for Intel HEX. Most tests run them against a simulated programmer
 * reached through a MemoryLink and an in-memory file system bundled in a Bench. A few use the real
 * file system, a pseudo-terminal line, or avr-gcc output. Each case sets up the simulated chip,
 * its faults and the file, runs one operation, and then checks several things: the status line and
 * message boxes the ui recorded, the progress counters, the frames the simulator saw, and the
 * resulting flash or file. The simulator keeps every frame of a bench, so counts taken after a
 * second operation include the first one's frames.
 */
#include "flash/flash_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "devices/chip_commands.h"
#include "flash/image_format.h"
#include "support/catalogue_chips.h"
#include "support/files_on_disk.h"
#include "support/flash_pattern.h"
#include "support/hex_text.h"
#include "support/link_fixture.h"
#include "support/memory_files.h"
#include "support/temp_folder.h"

namespace tolvenar::flash {
namespace {

using link::CommandCode;
using link::CommandFrame;
using testing::Error;
using testing::Information;
using testing::MemoryFiles;
using testing::MemoryLink;
using testing::Pattern;
using Bytes = std::vector<std::uint8_t>;

// Keeps, in order, the recorded frames whose first byte is the given command's code. Tests use it
// to count ReadWord or ReadBlock exchanges among the page and closing frames.
std::vector<CommandFrame> FramesWithCode(const sim::MemoryProgrammer& simulator, CommandCode code) {
  std::vector<CommandFrame> frames;
  for (const CommandFrame& frame : simulator.Frames()) {
    if (frame[0] == link::ToByte(code)) frames.push_back(frame);
  }
  return frames;
}

// Copies the characters byte for byte, with no terminating zero, so HEX text can be stored as a
// file's contents.
Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A link to a simulated chip plus an in-memory file system.
struct Bench : MemoryLink {
  explicit Bench(std::string_view chip) : MemoryLink(chip) {}
  // Built fresh on each call from the bench's link, ui and in-memory files, so a test can run
  // several operations on one bench.
  TransferContext Context() { return {link, ui, files}; }
  // Replaces any earlier image.bin and programs it. The result is read afterwards from the ui and
  // the simulator.
  void Write(const Bytes& image) {
    files.files["image.bin"] = image;
    WriteFlash(Context(), "image.bin");
  }
  // Tests also set its failure knobs: failReadAfter, changeAfterOpen, failWriteNumber and
  // failCommit.
  MemoryFiles files;
};

// One write case: the image size, the pages expected to reach the device, and the expected
// ui.maximum. The cases below fit pages = size / pageSize + 1 and maximum = size + pageSize / 2.
struct PageCase {
  const char* chip;
  std::size_t size;
  std::size_t pages;
  std::uint32_t progressMaximum;
};

// Makes gtest name a failing parameter by chip and size instead of dumping the struct's bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.chip << ", " << c.size << " bytes"; }

class WritePages : public ::testing::TestWithParam<PageCase> {};

// An image that ends exactly on a page boundary still gets one further page, all 0xFF. For
// example, 128 bytes on a 64-byte page go out as three pages.
TEST_P(WritePages, SendsEveryPagePaddedWithOnesAndOneMoreAfterAWholePage) {
  const PageCase& c = GetParam();
  Bench bench(c.chip);
  // The page size comes from the link's identified sizes, not from the case.
  const std::size_t pageSize = bench.link.Sizes().pageSize;
  const Bytes image = Pattern(c.size);

  bench.Write(image);

  EXPECT_EQ(bench.ui.status, "Flash programming completed.");
  EXPECT_TRUE(bench.ui.boxes.empty());
  EXPECT_EQ(bench.ui.maximum, c.progressMaximum);
  // One progress step for each page sent, and the position is reset to 0 when the run ends.
  EXPECT_EQ(bench.ui.steps, static_cast<int>(c.pages));
  EXPECT_EQ(bench.ui.position, 0u);

  const auto pages = bench.simulator.Pages();
  ASSERT_EQ(pages.size(), c.pages);
  Bytes expected = image;
  // The expected stream is the image padded with 0xFF out to the last whole page.
  expected.resize(c.pages * pageSize, 0xFF);
  Bytes sent;
  for (const auto& page : pages) sent.insert(sent.end(), page.begin(), page.end());
  EXPECT_EQ(sent, expected);

  const auto frames = bench.simulator.Frames();
  // Each page is one frame, followed by the FinishTransfer that closes the run.
  ASSERT_EQ(frames.size(), c.pages + 1);
  EXPECT_EQ(frames[0][0], link::ToByte(CommandCode::WritePage));
  // The first WritePage frame carries the page size in byte 1, and the closing frame carries 0
  // there.
  EXPECT_EQ(frames[0][1], pageSize);
  EXPECT_EQ(frames.back()[0], link::ToByte(CommandCode::FinishTransfer));
  EXPECT_EQ(frames.back()[1], 0);

  const auto flash = bench.simulator.Chip()->flash;
  // Only the image's own bytes are compared; the flash past it is not checked.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// Worked against the formulas. Mega48 has 64-byte pages: 100 bytes give 100/64+1 = 2 pages and
// 100+32 = 132. Tiny2313 has 32-byte pages: 96 bytes give 4 pages and 112. Mega32 has 128-byte
// pages: 32768 bytes give 257 pages and 32832.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WritePages,
    ::testing::Values(PageCase{"Mega48", 0, 1, 32}, PageCase{"Mega48", 1, 1, 33},
                      PageCase{"Mega48", 100, 2, 132}, PageCase{"Mega48", 128, 3, 160},
                      PageCase{"Tiny2313", 96, 4, 112}, PageCase{"Tiny2313", 2048, 65, 2064},
                      PageCase{"Mega32", 32768, 257, 32832}));

TEST(WriteFlash, RefusesBadInputBeforeAnyExchange) {
  struct Case {
    const char* name;
    std::string fileName;
    // 2049 is one byte more than the Tiny2313's 2048-byte flash.
    std::size_t size;  // of the file "image.bin"
    std::vector<testing::Box> boxes;
    const char* status;
    std::uint8_t code;  // frame byte 0 afterwards
  };
  // An empty name is refused before the frame is touched. A missing or oversized file is refused
  // after byte 0 already holds code 5 and byte 1 holds the 32-byte page size.
  const Case cases[] = {
      {"empty name",
       "",
       10,
       {Error("Input file name for Flash programming.")},
       "Incorrect file name.",
       0xEE},
      {"missing file", "missing.bin", 10, {Error("Can`t open file.")}, "Operation aborted.", 5},
      {"one byte more than the flash",
       "image.bin",
       2049,
       {Error("File size is greater than size of Flash for target device.\n"
              "Operation aborted. Please select correct file.")},
       "Incorrect file size.",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    // Filling the frame with 0xEE shows which bytes the refusal wrote before it stopped.
    bench.link.Frame() = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    bench.files.files["image.bin"] = Pattern(c.size);
    // Runs on the case's name, which need not be the image.bin stored above.
    WriteFlash(bench.Context(), c.fileName);
    EXPECT_EQ(bench.ui.boxes, c.boxes);
    EXPECT_EQ(bench.ui.status, c.status);
    // Nothing reached the simulated device in any of these cases.
    EXPECT_TRUE(bench.simulator.Frames().empty());
    EXPECT_EQ(bench.link.Frame()[0], c.code);
    EXPECT_EQ(bench.link.Frame()[1], c.code == 5 ? 32 : 0xEE);
  }
}

// Runs on the real file system. A directory and a FIFO, both with a .bin name, are each refused as
// files that cannot be opened, before any exchange.
TEST(WriteFlash, OnlyRegularFilesAreImages) {
  const testing::TempFolder folder;
  std::filesystem::create_directories(folder / "folder.bin");
  // The FIFO must be created, or the assertion ends the test here.
  ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
  for (const auto& name : {folder / "folder.bin", folder / "fifo.bin"}) {
    // A new link for each name, so the boxes and frames of one do not carry into the next.
    MemoryLink line("Tiny2313");
    WriteFlash({line.link, line.ui, SystemFileSystem()}, name.string());
    EXPECT_EQ(line.ui.boxes, std::vector{Error("Can`t open file.")});
    EXPECT_EQ(line.ui.status, "Operation aborted.");
    EXPECT_TRUE(line.simulator.Frames().empty());
  }
}

// The window's box, and in the result what the box leaves unsaid: which
// exchange went unanswered, the system's reason, and how far the write got.
TEST(WriteFlash, StopsAtTheFirstFailedExchangeAndClosesTheRun) {
  struct Case {
    const char* name;
    sim::Faults faults;
    bool portMissing;
    std::vector<testing::Box> boxes;
    std::size_t frames;  // that reached the device, the closing one included
    const char* detail;
    std::uint32_t pagesWritten;  // of 4
  };
  // Each case breaks a different exchange of a four-page write, so the detail and pagesWritten
  // show how far the run got.
  const Case cases[] = {
      // The closing frame cannot be sent either, and says so nowhere.
      {"port missing",
       {},
       true,
       {Information("Can`t open COM1 port.")},
       0,
       "cannot open the port: No such file or directory",
       0},
      {"silent device",
       {.silent = true},
       false,
       {Information("Programmer does not answer.")},
       2,
       "no acknowledgement of the frame of the page at 0x0000",
       0},
      {"page not taken",
       {.withholdSecondAck = true},
       false,
       {Information("Programmer does not answer.")},
       2,
       "no acknowledgement of the page at 0x0000",
       0},
      // Every page is acknowledged, but the closing frame gets no reply byte.
      {"no answer to the end of the run",
       {.answerOnly = 0},
       false,
       {Information("Programmer does not answer.")},
       5,
       "no reply to the FinishTransfer that ends the run",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    bench.simulator.SetFaults(c.faults);
    // An opener for a path that does not exist. The link built on it shares the bench's ui, so its
    // box is recorded there.
    std::unique_ptr<link::PortOpener> missing = link::MakeSystemPortOpener("/nonexistent/port");
    link::ProgrammerLink brokenLink(*missing, bench.ui);
    // Copying the identified sizes lets the run get past the chip check. With zero sizes it would
    // stop with "Can`t find target device." before trying the port.
    brokenLink.Sizes() = bench.link.Sizes();
    // On the Tiny2313's 32-byte pages, 100 bytes make 100/32+1 = 4 pages, matching result.pages.
    bench.files.files["image.bin"] = Pattern(100);
    const TransferResult result =
        WriteFlash({c.portMissing ? brokenLink : bench.link, bench.ui, bench.files}, "image.bin");
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_EQ(result.pagesWritten, c.pagesWritten);
    EXPECT_EQ(result.pages, 4u);
    EXPECT_EQ(bench.ui.boxes, c.boxes);
    EXPECT_EQ(bench.ui.status, "Operation aborted.");
    EXPECT_EQ(bench.ui.position, 0u);
    const auto frames = bench.simulator.Frames();
    // The silent and page-not-taken cases both stop after the first page's frame, leaving that
    // frame and the closing one. The last case sends all 4 pages plus the closing frame.
    ASSERT_EQ(frames.size(), c.frames);
    if (!frames.empty()) {
      // Whenever anything was sent, the run's last frame is the FinishTransfer, including after a
      // failure.
      EXPECT_EQ(frames.back()[0], link::ToByte(CommandCode::FinishTransfer));
    }
  }
}

// The device counts a run's addresses itself. A run that failed halfway is
// closed, so that the user's retry starts at address 0 again.
TEST(FlashRuns, ARetryAfterAFailedRunStartsAtAddressZero) {
  // A pattern as long as the Tiny2313's whole 2048-byte flash.
  const Bytes image = Pattern(2048, 3);
  struct Case {
    const char* name;
    std::function<void(Bench&)> run;
    const char* status;
    std::function<void(Bench&)> check;
  };
  const Case cases[] = {
      {"write", [&](Bench& b) { b.Write(image); }, "Flash programming completed.",
       [&](Bench& b) { EXPECT_EQ(b.simulator.Chip()->flash, image); }},
      {"verify",
       [&](Bench& b) {
         b.files.files["image.bin"] = image;
         VerifyFlash(b.Context(), "image.bin");
       },
       "Flash verifying completed. No errors.", [](Bench&) {}},
      {"read", [&](Bench& b) { ReadFlash(b.Context(), "readout.bin"); }, "Flash reading completed.",
       [&](Bench& b) { EXPECT_EQ(b.files.files["readout.bin"], image); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    // For verify and read, the flash is preloaded with the image so the retried run can succeed. A
    // write starts from the chip as the bench made it.
    auto chip = *bench.simulator.Chip();
    if (std::string_view(c.name) != "write") chip.flash = image;
    bench.simulator.SetChip(chip);
    // The device takes the run's first frame but its answer is lost.
    bench.simulator.SetFaults({.silent = true});
    c.run(bench);
    ASSERT_EQ(bench.ui.status, "Operation aborted.");
    // Faults are cleared on the same bench. If the failed run had not been closed, the device's
    // address count would carry over into the retry.
    bench.simulator.SetFaults({});
    c.run(bench);
    EXPECT_EQ(bench.ui.status, c.status);
    c.check(bench);
  }
}

// With zero flash size, whatever the other field holds, none of the three operations sends a
// frame, shows a box, writes its file or touches the frame.
TEST(FlashRuns, WithNoChipIdentifiedNothingHappens) {
  for (const link::ChipSizes sizes : {link::ChipSizes{0, 0}, link::ChipSizes{0, 2048}}) {
    Bench bench("Tiny2313");
    bench.link.Sizes() = sizes;
    bench.link.Frame() = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // An empty image would otherwise be a valid one-page write, so the refusal here comes from the
    // sizes alone.
    bench.files.files["image.bin"] = {};
    WriteFlash(bench.Context(), "image.bin");
    VerifyFlash(bench.Context(), "image.bin");
    ReadFlash(bench.Context(), "readout.bin");
    EXPECT_EQ(bench.ui.status, "Can`t find target device.");
    EXPECT_TRUE(bench.ui.boxes.empty());
    EXPECT_TRUE(bench.simulator.Frames().empty());
    EXPECT_FALSE(bench.files.files.contains("readout.bin"));
    EXPECT_EQ(bench.link.Frame()[0], 0xEE);
  }
}

// The file is read whole before the first exchange: a read error leaves the
// chip as it was, never half written.
TEST(FlashRuns, AReadErrorStopsTheRunBeforeAnyExchange) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "write");
    Bench bench("Tiny2313");
    // 14 bytes of record, 5000 newlines and the 12-byte end record make 5026 bytes, so reading
    // fails past byte 4096.
    bench.files.files["image.hex"] =
        AsBytes(":0100000042BD\n" + std::string(5000, '\n') + ":00000001FF\n");
    bench.files.failReadAfter = 4096;  // the first piece reads fine
    const TransferResult result = verify ? VerifyFlash(bench.Context(), "image.hex")
                                         : WriteFlash(bench.Context(), "image.hex");
    // A CantRead outcome with no frames: the file is read whole before anything is sent.
    EXPECT_EQ(result.outcome, TransferOutcome::CantRead);
    EXPECT_EQ(result.detail, "a read error");
    EXPECT_TRUE(bench.simulator.Frames().empty());
    EXPECT_EQ(bench.ui.boxes, std::vector{Error("Can`t read file.")});
    EXPECT_EQ(bench.ui.status, "Operation aborted.");
  }
}

// A build may write the image while it is programmed or verified: the run
// uses the file as it was measured at opening, or stops.
TEST(FlashRuns, UseNoByteBeyondTheSizeMeasuredAtOpening) {
  struct Case {
    const char* name;
    bool verify;
    std::ptrdiff_t change;  // bytes gained (0xA5 each) or lost after opening
    std::size_t size;
    const char* status;
  };
  // Growth is ignored. The 64-byte case grows to 69 bytes and still sends 64 bytes as 3 pages. Any
  // shrink is a read error.
  const Case cases[] = {
      {"write, file grows", false, 1000, 70, "Flash programming completed."},
      {"write, file grows by less than a page", false, 5, 64, "Flash programming completed."},
      {"write, file shrinks", false, -10, 70, "Operation aborted."},
      {"verify, file grows", true, 1000, 7, "Flash verifying completed. No errors."},
      {"verify, file shrinks", true, -3, 7, "Operation aborted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    const Bytes image = Pattern(c.size);
    auto chip = *bench.simulator.Chip();
    // The flash already holds the image, so a verify of the measured bytes finds no difference.
    std::copy(image.begin(), image.end(), chip.flash.begin());
    bench.simulator.SetChip(chip);
    bench.files.files["image.bin"] = image;
    // The file changes by this many bytes after the run has measured it.
    bench.files.changeAfterOpen = c.change;

    if (c.verify) {
      VerifyFlash(bench.Context(), "image.bin");
    } else {
      // For a write the chip goes back to its factory state, so the pages alone must bring the
      // image.
      bench.simulator.SetChip(sim::FactoryChip("Tiny2313"));
      WriteFlash(bench.Context(), "image.bin");
    }
    EXPECT_EQ(bench.ui.status, c.status);
    // A shrunken file stops the run before its first frame.
    if (c.change < 0) {
      EXPECT_EQ(bench.ui.boxes, std::vector{Error("Can`t read file.")});
      EXPECT_TRUE(bench.simulator.Frames().empty());
      continue;
    }
    if (c.verify) {
      // A verify of n bytes makes n / 2 + 1 ReadWord exchanges; 7 bytes give 4.
      EXPECT_EQ(FramesWithCode(bench.simulator, CommandCode::ReadWord).size(), c.size / 2 + 1);
      continue;
    }
    // The pages carry the image as measured, padded with 0xFF; not one 0xA5.
    Bytes sent;
    for (const auto& page : bench.simulator.Pages())
      sent.insert(sent.end(), page.begin(), page.end());
    Bytes expected = image;
    // For example, 70 bytes pad to (70/32+1)*32 = 96, and 64 bytes also pad to 96.
    expected.resize((c.size / 32 + 1) * 32, 0xFF);
    EXPECT_EQ(sent, expected);
  }
}

struct VerifyCase {
  const char* name;
  std::size_t size;
  // Every listed offset lies below size, since VerifySetup indexes the image with it.
  std::vector<std::size_t> changed;  // file offsets that differ from the flash
  std::size_t words;                 // ReadWord exchanges
  const char* status;
};

// Errors are counted in bytes, not words, so both bytes of one word count 2. The ReadWord count
// follows size / 2 + 1: 100 bytes give 51, 0 give 1 and 2048 give 1025.
const VerifyCase kVerifyCases[] = {
    {"equal", 100, {}, 51, "Flash verifying completed. No errors."},
    {"one word, both bytes", 100, {10, 11}, 51, "Flash verifying failed: 2 errors."},
    {"two words, one byte each", 100, {10, 13}, 51, "Flash verifying failed: 2 errors."},
    {"one byte", 100, {99}, 51, "Flash verifying failed: 1 errors."},
    {"empty file", 0, {}, 1, "Flash verifying completed. No errors."},
    {"three bytes", 3, {}, 2, "Flash verifying completed. No errors."},
    {"odd length, last byte differs", 3, {2}, 2, "Flash verifying failed: 1 errors."},
    {"the whole flash", 2048, {0, 2047}, 1025, "Flash verifying failed: 2 errors."},
};

// A Tiny2313 whose flash holds a pattern, and in image.bin the case's part of
// it with the case's bytes changed; returns that image.
Bytes VerifySetup(Bench& bench, const VerifyCase& c) {
  auto chip = *bench.simulator.Chip();
  chip.flash = Pattern(2048, 3);
  bench.simulator.SetChip(chip);
  // The image is the first size bytes of the flash, so it differs only where the case changes it.
  Bytes image(chip.flash.begin(), chip.flash.begin() + static_cast<std::ptrdiff_t>(c.size));
  // XOR with 0x5A changes each listed byte. An offset listed twice would be restored.
  for (std::size_t offset : c.changed) image[offset] ^= 0x5A;
  bench.files.files["image.bin"] = image;
  return image;
}

TEST(VerifyFlash, CountsTheDifferingBytes) {
  for (const VerifyCase& c : kVerifyCases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    VerifySetup(bench, c);
    // A verify sets only what it needs in the frame. The first ReadWord frame keeps bytes 1 to 7
    // as 0x44 with code 7 in byte 0. The closing frame has bytes 0 and 1 zeroed.
    bench.link.Frame() = {0, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44};

    VerifyFlash(bench.Context(), "image.bin");

    EXPECT_EQ(bench.ui.status, c.status);
    EXPECT_TRUE(bench.ui.boxes.empty());
    // The progress maximum is two more than the file size: 100 bytes give 102, an empty file gives
    // 2.
    EXPECT_EQ(bench.ui.maximum, c.size + 2);
    EXPECT_EQ(bench.ui.position, 0u);
    const auto words = FramesWithCode(bench.simulator, CommandCode::ReadWord);
    EXPECT_EQ(words.size(), c.words);
    if (!words.empty()) {
      EXPECT_EQ(words[0], (CommandFrame{7, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}));
    }
    EXPECT_EQ(bench.simulator.Frames().back(),
              (CommandFrame{0, 0, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}));
  }
}

// 2049 bytes is one more than the flash holds. The refusal leaves byte 0 set to the ReadWord code
// and sends nothing. After that an empty name gets its own box.
TEST(VerifyFlash, RefusesAFileLargerThanTheFlash) {
  Bench bench("Tiny2313");
  bench.files.files["image.bin"] = Pattern(2049);
  VerifyFlash(bench.Context(), "image.bin");
  EXPECT_EQ(bench.ui.status, "Incorrect file size.");
  EXPECT_TRUE(bench.simulator.Frames().empty());
  EXPECT_EQ(bench.link.Frame()[0], link::ToByte(CommandCode::ReadWord));

  VerifyFlash(bench.Context(), "");
  EXPECT_EQ(bench.ui.boxes.back(), Error("Input file name to verify Flash."));
  EXPECT_EQ(bench.ui.status, "Incorrect file name.");
}

// A verify compares the bytes the file holds: a HEX file's gaps are no part of
// it. A boot loader's file, with data only at the top of the flash, verifies
// over a chip that also holds an application, by words and by blocks alike.
TEST(VerifyFlash, ComparesOnlyTheBytesTheFileHolds) {
  // The whole flash holds a pattern, standing for an application below the loader.
  const Bytes flash = Pattern(2048, 3);
  // The top 512 bytes as the chip holds them, and once with the byte at 0x700 changed.
  const Bytes loader(flash.begin() + 0x600, flash.end());
  Bytes changed = loader;
  changed[0x100] ^= 0x5A;
  // HEX for those bytes placed at 0x600, so the file has nothing below that address.
  const std::string hex = testing::HexOf(loader, 0x600);

  for (const bool byBlocks : {false, true}) {
    for (const bool differs : {false, true}) {
      SCOPED_TRACE(std::string(byBlocks ? "blocks" : "words") + (differs ? ", one byte" : ""));
      Bench bench("Tiny2313");
      auto chip = *bench.simulator.Chip();
      chip.flash = flash;
      bench.simulator.SetChip(chip);
      bench.files.files["loader.hex"] = AsBytes(differs ? testing::HexOf(changed, 0x600) : hex);
      const TransferResult result = byBlocks ? VerifyFlashByBlocks(bench.Context(), "loader.hex")
                                             : VerifyFlash(bench.Context(), "loader.hex");
      EXPECT_EQ(result.outcome, TransferOutcome::Completed);
      // Only one difference, or none, even though the file's gap below 0x600 covers flash that
      // holds the pattern rather than 0xFF.
      EXPECT_EQ(result.errors, differs ? 1 : 0);
      EXPECT_EQ(bench.ui.status, differs ? "Flash verifying failed: 1 errors."
                                         : "Flash verifying completed. No errors.");
      if (byBlocks && differs) {
        ASSERT_EQ(result.differences.size(), 1u);
        // The by-blocks verify reports the flash address, not the offset within the file.
        EXPECT_EQ(result.differences[0].address, 0x700u);
      }
    }
  }
}

// A verify from 128-byte blocks gives the word-by-word verify's answer, and
// names the first differences, from as few blocks as the image covers.
TEST(VerifyFlashByBlocks, GivesTheAnswerOfTheWordByWordVerify) {
  for (const VerifyCase& c : kVerifyCases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    const Bytes image = VerifySetup(bench, c);
    // A copy of the flash, so the reported flash bytes can be compared after the run.
    const Bytes flash = bench.simulator.Chip()->flash;

    const TransferResult result = VerifyFlashByBlocks(bench.Context(), "image.bin");

    EXPECT_EQ(bench.ui.status, c.status);
    EXPECT_EQ(result.outcome, TransferOutcome::Completed);
    EXPECT_EQ(result.errors, static_cast<std::int32_t>(c.changed.size()));
    ASSERT_EQ(result.differences.size(), c.changed.size());
    for (std::size_t i = 0; i < c.changed.size(); ++i) {
      const std::size_t at = c.changed[i];
      EXPECT_EQ(result.differences[i].address, at);
      EXPECT_EQ(result.differences[i].image, image[at]);
      EXPECT_EQ(result.differences[i].flash, flash[at]);
    }
    // One ReadBlock for each 128 bytes started: 100 bytes take 1, 0 take none and 2048 take 16.
    EXPECT_EQ(FramesWithCode(bench.simulator, CommandCode::ReadBlock).size(), (c.size + 127) / 128);
    EXPECT_TRUE(FramesWithCode(bench.simulator, CommandCode::ReadWord).empty());
    EXPECT_EQ(bench.simulator.Frames().back()[0], link::ToByte(CommandCode::FinishTransfer));
  }

  // Only the first few differences are kept; all are counted.
  Bench bench("Tiny2313");
  // 300 zero bytes against the factory flash: the error count of 300 shows every one differs.
  bench.files.files["image.bin"] = Bytes(300, 0x00);
  const TransferResult erased = VerifyFlashByBlocks(bench.Context(), "image.bin");
  EXPECT_EQ(erased.errors, 300);
  // All 300 are counted, but only kDifferencesKept of them are listed.
  EXPECT_EQ(erased.differences.size(), kDifferencesKept);
  EXPECT_EQ(bench.ui.status, "Flash verifying failed: 300 errors.");
}

// A run asked to stop between two exchanges is closed by its FinishTransfer,
// and a read-out leaves no file behind.
TEST(FlashRuns, AStopEndsTheRunWithItsFinishTransfer) {
  const testing::TempFolder folder;
  enum class Run { Write, Verify, VerifyByBlocks, Read };
  for (const Run run : {Run::Write, Run::Verify, Run::VerifyByBlocks, Run::Read}) {
    SCOPED_TRACE(static_cast<int>(run));
    Bench bench("Tiny2313");
    bench.files.files["image.bin"] = Pattern(2048);
    // The stop request is answered yes once three steps have been taken.
    bench.ui.stop = [](int steps) { return steps >= 3; };
    const std::string readOut = (folder / "flash.bin").string();
    TransferResult result;
    switch (run) {
      case Run::Write:
        result = WriteFlash(bench.Context(), "image.bin");
        break;
      case Run::Verify:
        result = VerifyFlash(bench.Context(), "image.bin");
        break;
      case Run::VerifyByBlocks:
        result = VerifyFlashByBlocks(bench.Context(), "image.bin");
        break;
      case Run::Read:
        // The read-out goes to the real folder, so a leftover file or temporary would show up
        // there.
        result = ReadFlash({bench.link, bench.ui, SystemFileSystem()}, readOut);
        break;
    }
    EXPECT_EQ(result.outcome, TransferOutcome::Stopped);
    EXPECT_EQ(bench.ui.status, "Operation aborted.");
    EXPECT_TRUE(bench.ui.boxes.empty());
    const auto frames = bench.simulator.Frames();
    ASSERT_EQ(frames.size(), 4u);  // three exchanges, then the closing frame
    EXPECT_EQ(frames.back()[0], link::ToByte(CommandCode::FinishTransfer));
    // For the write and both verifies the folder stays empty trivially. For the read it shows the
    // stopped run left nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  }
}

TEST(VerifyFlash, StopsOnAShortReplyOrAReadError) {
  struct Case {
    const char* name;
    sim::Faults faults;
    std::optional<std::size_t> failReadAfter;
    testing::Box box;
    std::size_t words;
  };
  // A read error at the first byte stops before any ReadWord. A silent device or a one-byte answer
  // stops after the first one.
  const Case cases[] = {
      {"silent", {.silent = true}, {}, Information("Programmer does not answer."), 1},
      {"one byte of two", {.answerOnly = 1}, {}, Information("Programmer does not answer."), 1},
      {"read error", {}, 0, Error("Can`t read file."), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench("Tiny2313");
    bench.simulator.SetFaults(c.faults);
    bench.files.failReadAfter = c.failReadAfter;
    bench.files.files["image.bin"] = Bytes(100, 0xFF);
    VerifyFlash(bench.Context(), "image.bin");
    EXPECT_EQ(bench.ui.boxes, std::vector{c.box});
    EXPECT_EQ(bench.ui.status, "Operation aborted.");
    EXPECT_EQ(FramesWithCode(bench.simulator, CommandCode::ReadWord).size(), c.words);
  }
}

TEST(ReadFlash, WritesTheWholeFlashBlockByBlock) {
  // 2048 and 32768 bytes read in 128-byte blocks give 16 and 256 ReadBlocks.
  for (const auto& [chip, blocks] : {std::pair{"Tiny2313", 16u}, std::pair{"Mega32", 256u}}) {
    SCOPED_TRACE(chip);
    Bench bench(chip);
    auto state = *bench.simulator.Chip();
    state.flash = Pattern(state.flash.size(), 5);
    bench.simulator.SetChip(state);
    // The chip read leaves its reply in the link's frame, and the read-out sends bytes 1 to 7 as
    // it finds them.
    devices::ReadChip(bench.link);
    const CommandFrame reply = bench.link.Frame();
    // The file is longer than the flash beforehand, so an equal result shows it was replaced, not
    // overwritten in place with an old tail left.
    bench.files.files["out.bin"] = Bytes(40000, 0x11);  // longer than any flash

    ReadFlash(bench.Context(), "out.bin");

    EXPECT_EQ(bench.ui.status, "Flash reading completed.");
    EXPECT_EQ(bench.files.files["out.bin"], state.flash);
    const auto frames = FramesWithCode(bench.simulator, CommandCode::ReadBlock);
    EXPECT_EQ(frames.size(), blocks);
    // Bytes 1 to 7 are not set by a read-out: the chip read's reply goes out in them.
    CommandFrame expected = reply;
    expected[0] = link::ToByte(CommandCode::ReadBlock);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0], expected);
    }
    expected[0] = link::ToByte(CommandCode::FinishTransfer);
    EXPECT_EQ(bench.simulator.Frames().back(), expected);
  }
}

TEST(ReadFlash, RefusesNamesItCannotWrite) {
  const testing::TempFolder folder;
  std::filesystem::create_directories(folder / "a-folder");
  struct Case {
    std::string name;
    testing::Box box;
    const char* status;
  };
  // An empty name gets its own box. A file in a missing folder, or a name that is a folder, cannot
  // be opened. All three are refused before any exchange.
  const Case cases[] = {
      {"", Error("Input file name to save Flash."), "Incorrect file name."},
      {(folder / "missing" / "out.bin").string(), Error("Can`t open file."), "Operation aborted."},
      {(folder / "a-folder").string(), Error("Can`t open file."), "Operation aborted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLink line("Tiny2313");
    ReadFlash({line.link, line.ui, SystemFileSystem()}, c.name);
    EXPECT_EQ(line.ui.boxes, std::vector{c.box});
    EXPECT_EQ(line.ui.status, c.status);
    EXPECT_TRUE(line.simulator.Frames().empty());
  }
}

TEST(ReadFlash, AFailedRunLeavesThePreviousFileAndNoTemporary) {
  const testing::TempFolder folder;
  const auto target = folder / "flash.bin";
  std::ofstream(target) << "previous contents";

  struct Case {
    const char* name;
    sim::Faults faults;
    int afterBlocks;  // the device turns faulty after this many blocks
  };
  const Case cases[] = {
      {"device goes silent in the middle", {.silent = true}, 5},
      {"short block", {.answerOnly = 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLink line("Tiny2313");
    // Faults start either at once (afterBlocks 0) or when the step count reaches afterBlocks.
    const auto turnFaulty = [&] { line.simulator.SetFaults(c.faults); };
    if (c.afterBlocks == 0) turnFaulty();
    line.ui.onStep = [&](int steps) {
      if (steps == c.afterBlocks) turnFaulty();
    };
    ReadFlash({line.link, line.ui, SystemFileSystem()}, target.string());
    EXPECT_EQ(line.ui.boxes, std::vector{Information("Programmer does not answer.")});
    EXPECT_EQ(line.ui.status, "Operation aborted.");
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "previous contents");
    // Only the target is left in the folder: no temporary survives the failed run.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  }

  // And a run that completes replaces it, keeping its mode.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  MemoryLink line("Tiny2313");
  ReadFlash({line.link, line.ui, SystemFileSystem()}, target.string());
  EXPECT_EQ(line.ui.status, "Flash reading completed.");
  // 2048 bytes because a .bin name gets the raw flash, not HEX.
  EXPECT_EQ(std::filesystem::file_size(target), 2048u);
  // The replacing file keeps the owner and group bits the target had before the run.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(ReadFlash, AWriteErrorIsReportedAndNothingReplacesTheTarget) {
  for (const bool failCommit : {false, true}) {
    SCOPED_TRACE(failCommit ? "close fails" : "write fails");
    Bench bench("Tiny2313");
    bench.files.files["out.bin"] = {1, 2, 3};
    // Either the third write fails or the final commit does. In both cases the old contents must
    // survive.
    bench.files.failWriteNumber = failCommit ? std::nullopt : std::optional(3);
    bench.files.failCommit = failCommit;
    ReadFlash(bench.Context(), "out.bin");
    EXPECT_EQ(bench.ui.boxes, std::vector{Error("Can`t write file.")});
    EXPECT_EQ(bench.ui.status, "Operation aborted.");
    EXPECT_EQ(bench.files.files["out.bin"], (Bytes{1, 2, 3}));
    // Even after the file error, the device run is closed with its FinishTransfer.
    EXPECT_EQ(bench.simulator.Frames().back()[0], link::ToByte(CommandCode::FinishTransfer));
  }
}

class FlashRoundTrip : public ::testing::TestWithParam<std::string_view> {};

TEST_P(FlashRoundTrip, WriteReadOutAndVerifyAgree) {
  Bench bench(GetParam());
  // An image as large as the chip's whole flash, so write, read-out and verify each cover every
  // byte.
  const Bytes image = Pattern(bench.link.Sizes().flashSize, 11);
  bench.Write(image);
  ASSERT_EQ(bench.ui.status, "Flash programming completed.");
  ReadFlash(bench.Context(), "out.bin");
  ASSERT_EQ(bench.ui.status, "Flash reading completed.");
  EXPECT_EQ(bench.files.files["out.bin"], image);
  VerifyFlash(bench.Context(), "out.bin");
  EXPECT_EQ(bench.ui.status, "Flash verifying completed. No errors.");
  EXPECT_EQ(bench.ui.boxes, std::vector<testing::Box>{});
}

// One instance per catalogue chip, named by ChipTestName.
INSTANTIATE_TEST_SUITE_P(Catalogue, FlashRoundTrip,
                         ::testing::ValuesIn(testing::CatalogueChipNames()), testing::ChipTestName);

// The same through a real serial line: the pseudo-terminal of the simulated
// programmer, with the port's own time-outs.
TEST(FlashRoundTripOnALine, WriteReadOutAndVerifyAgree) {
  testing::SimulatedLink line("Tiny2313");
  MemoryFiles files;
  // One context shared by all three operations, so the read-out file is the one the verify then
  // reads.
  const TransferContext context{line.link, line.ui, files};
  const Bytes image = Pattern(line.link.Sizes().flashSize, 5);
  files.files["image.bin"] = image;
  WriteFlash(context, "image.bin");
  ASSERT_EQ(line.ui.status, "Flash programming completed.");
  ReadFlash(context, "out.bin");
  ASSERT_EQ(line.ui.status, "Flash reading completed.");
  EXPECT_EQ(files.files["out.bin"], image);
  VerifyFlash(context, "out.bin");
  EXPECT_EQ(line.ui.status, "Flash verifying completed. No errors.");
  EXPECT_EQ(line.ui.boxes, std::vector<testing::Box>{});
}

// --- Intel HEX ------------------------------------------------------------

// Runs a shell command; true when it exits with 0.
bool Run(const std::string& command) {
  // The redirect discards the command's output. A non-zero result means a tool failed or is not
  // installed.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A program as avr-gcc builds it: its HEX file and the image it stands for,
// with a table placed apart from the code so that the image has a gap.
struct CompiledProgram {
  Bytes hex;
  // Produced by avr-objcopy with --gap-fill 0xFF, so it runs from address 0 to the end of the tail
  // at 0x700.
  Bytes image;  // gaps filled with 0xFF
};

std::optional<CompiledProgram> Compile(const char* mcu) {
  const testing::TempFolder folder;
  {
    // The stream is inside a block so it is closed, and the source flushed, before avr-gcc reads
    // it.
    std::ofstream source(folder / "program.c");
    // The loop reads the whole table, and "used" keeps tail, so the linker drops neither.
    source << "#include <avr/pgmspace.h>\n"
              "const unsigned char table[200] PROGMEM = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};\n"
              "__attribute__((section(\".tail\"), used))\n"
              "const unsigned char tail[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};\n"
              "volatile unsigned char sum;\n"
              "int main(void) {\n"
              "  for (unsigned i = 0; i < sizeof table; ++i) sum += pgm_read_byte(&table[i]);\n"
              "  for (;;) {}\n"
              "}\n";
  }
  const std::string dir = folder.path().string();
  // Compile, then HEX and a gap-filled binary, with .eeprom left out of both. Any failing step
  // returns nullopt.
  if (!Run("cd '" + dir + "' && avr-gcc -mmcu=" + mcu +
           " -Os -Wl,--section-start=.tail=0x700 -o program.elf program.c && "
           "avr-objcopy -O ihex -R .eeprom program.elf program.hex && "
           "avr-objcopy -O binary --gap-fill 0xFF -R .eeprom program.elf program.bin")) {
    return std::nullopt;
  }
  return CompiledProgram{testing::Contents(folder / "program.hex"),
                         testing::Contents(folder / "program.bin")};
}

// The HEX file that avr-objcopy makes of these bytes.
std::optional<Bytes> ObjcopyHex(const Bytes& bytes) {
  const testing::TempFolder folder;
  testing::Store(folder / "flash.bin", bytes);
  const std::string dir = folder.path().string();
  // HEX of the raw bytes from address 0, as a reference for the read-out's format.
  if (!Run("cd '" + dir + "' && avr-objcopy -I binary -O ihex flash.bin flash.hex")) {
    return std::nullopt;
  }
  return testing::Contents(folder / "flash.hex");
}

class HexRoundTrip : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Each parameter pairs the catalogue name with the -mmcu name avr-gcc expects.
TEST_P(HexRoundTrip, ACompilersHexFileIsWrittenVerifiedAndReadBack) {
  const auto [chip, mcu] = GetParam();
  const std::optional<CompiledProgram> program = Compile(mcu);
  // Without the AVR tool chain the test is skipped, not failed.
  if (!program) GTEST_SKIP() << "avr-gcc and avr-objcopy are not installed";
  Bench bench(chip);
  bench.files.files["program.hex"] = program->hex;

  WriteFlash(bench.Context(), "program.hex");
  ASSERT_EQ(bench.ui.status, "Flash programming completed.");
  // The pages carry the image, the gap before the table as 0xFF, up to its last byte.
  const Bytes flash = bench.simulator.Chip()->flash;
  EXPECT_TRUE(std::equal(program->image.begin(), program->image.end(), flash.begin()));
  // The progress maximum follows the WritePages formula of size plus half a page.
  EXPECT_EQ(bench.ui.maximum, program->image.size() + bench.link.Sizes().pageSize / 2);
  const std::size_t pageSize = bench.link.Sizes().pageSize;
  // The pages run up to the tail's last byte, plus the extra page a whole-page end gets.
  EXPECT_EQ(bench.simulator.Pages().size(), program->image.size() / pageSize + 1);

  VerifyFlash(bench.Context(), "program.hex");
  EXPECT_EQ(bench.ui.status, "Flash verifying completed. No errors.");
  EXPECT_EQ(FramesWithCode(bench.simulator, CommandCode::ReadWord).size(),
            program->image.size() / 2 + 1);

  // A .hex name makes ReadFlash write Intel HEX, which must match avr-objcopy's HEX of the same
  // flash byte for byte.
  ReadFlash(bench.Context(), "read-out.hex");
  ASSERT_EQ(bench.ui.status, "Flash reading completed.");
  const Bytes& readOut = bench.files.files["read-out.hex"];
  EXPECT_EQ(std::optional(readOut), ObjcopyHex(flash));
  VerifyFlash(bench.Context(), "read-out.hex");
  EXPECT_EQ(bench.ui.status, "Flash verifying completed. No errors.");
  // The simulator keeps the earlier verify's frames, so the count adds both verifies: the
  // program's bytes and then the whole flash.
  EXPECT_EQ(FramesWithCode(bench.simulator, CommandCode::ReadWord).size(),
            program->image.size() / 2 + 1 + flash.size() / 2 + 1);
  EXPECT_TRUE(bench.ui.boxes.empty());
}

// Instances are named by the chip alone.
INSTANTIATE_TEST_SUITE_P(Chips, HexRoundTrip,
                         ::testing::Values(std::pair{"Tiny2313", "attiny2313"},
                                           std::pair{"Mega88", "atmega88"},
                                           std::pair{"Mega32", "atmega32"}),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(HexImages, GapsAreErasedFlashAndTheImageEndsAtItsLastByte) {
  // The Mega48's 64-byte page holds the whole image in one page.
  Bench bench("Mega48");
  // Four bytes at 0, a segment record, two bytes at 0x10, a start address
  // record as a linker's entry point adds it; lower-case digits, CR LF and LF.
  bench.files.files["image.hex"] = AsBytes(
      ":0400000001020304F2\r\n"
      ":020000020000FC\n"
      ":02001000aabb89\r\n"
      ":0400000300003800C1\n"
      ":00000001FF\r\n");
  WriteFlash(bench.Context(), "image.hex");
  EXPECT_EQ(bench.ui.status, "Flash programming completed.");
  const auto pages = bench.simulator.Pages();
  ASSERT_EQ(pages.size(), 1u);
  // Bytes 0 to 3, an 0xFF gap up to 0x10, then AA BB: 18 bytes. The type-03 record adds nothing.
  Bytes expected{1, 2, 3, 4};
  expected.resize(16, 0xFF);
  expected.insert(expected.end(), {0xAA, 0xBB});
  // 18 bytes plus half of a 64-byte page gives 50.
  EXPECT_EQ(bench.ui.maximum, expected.size() + 32);
  expected.resize(64, 0xFF);
  EXPECT_EQ(pages[0], expected);
}

// HEX files as editors and people leave them: a Windows editor's byte-order
// mark, blank lines or spaces before the first record, CR LF or CR alone, lower
// case, the end-of-file character of old editors. Each is the same image, and
// none of its text may reach the flash as raw bytes.
TEST(HexImages, AreReadAsPeopleHaveThem) {
  // Every case decodes to the same image. The UTF-16 case among the bad files is refused rather
  // than read.
  const std::pair<const char*, std::string> cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF:0400000001020304F2\r\n:02001000AABB89\r\n:00000001FF\r\n"},
      {"blank lines first", "\r\n\n:0400000001020304F2\n:02001000AABB89\n:00000001FF\n"},
      {"a mark and a blank line",
       "\xEF\xBB\xBF\r\n:0400000001020304F2\r\n:02001000AABB89\r\n:00000001FF"},
      {"spaces and tabs around records",
       "  :0400000001020304F2\t\n\t:02001000AABB89  \n :00000001FF\n"},
      {"CR alone", ":0400000001020304F2\r:02001000AABB89\r:00000001FF\r"},
      {"lower case", ":0400000001020304f2\n:02001000aabb89\n:00000001ff\n"},
      {"end-of-file character", ":0400000001020304F2\r\n:02001000AABB89\r\n:00000001FF\r\n\x1A"},
  };
  // The flash after the write: the records, the gap between them erased, and
  // nothing past the last.
  Bytes expected{1, 2, 3, 4};
  expected.resize(16, 0xFF);
  // The trailing 0xFF checks that no byte of the text, such as the end-of-file character, was
  // written after the last record.
  expected.insert(expected.end(), {0xAA, 0xBB, 0xFF});
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Bench bench("Tiny2313");
    bench.files.files["image.hex"] = AsBytes(text);
    WriteFlash(bench.Context(), "image.hex");
    EXPECT_EQ(bench.ui.status, "Flash programming completed.");
    const Bytes flash = bench.simulator.Chip()->flash;
    // Only the first 19 bytes are compared; the rest of the flash is not checked.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 19), expected);
    // The verify must decode the file the same way the write did.
    VerifyFlash(bench.Context(), "image.hex");
    EXPECT_EQ(bench.ui.status, "Flash verifying completed. No errors.");
    EXPECT_TRUE(bench.ui.boxes.empty());
  }
}

struct BadFileCase {
  const char* name;
  Bytes content;
  std::ptrdiff_t change;  // bytes gained or lost after opening
  std::string box;
};

// Every one stops before anything is sent, with a box that names the problem
// and its line, for Write FLASH and Verify FLASH alike.
TEST(HexImages, ABadFileStopsBeforeAnyExchange) {
  // The length argument keeps the embedded zero bytes, which a plain C-string constructor would
  // stop at.
  const std::string elf(
      "\x7F"
      "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x53\0",
      20);
  // Each case's box names the failing line as the decoder counts it. Blank lines and a byte-order
  // mark are still counted as lines.
  const BadFileCase cases[] = {
      {"bad checksum", AsBytes(":0100000000FE\n:00000001FF\n"), 0,
       "Line 1: bad checksum 0xFE; the record needs 0xFF."},
      {"odd digits", AsBytes(":0100000000FF\n:0100010000F\n:00000001FF\n"), 0,
       "Line 2: an odd number of hexadecimal digits."},
      {"not a digit", AsBytes(":01000000G0FF\n:00000001FF\n"), 0,
       "Line 1: a character that is not a hexadecimal digit."},
      {"record type not allowed", AsBytes(":0100000000FF\n:00000006FA\n:00000001FF\n"), 0,
       "Line 2: record type 06 is not allowed."},
      {"a line without a colon", AsBytes(":0100000000FF\r\n0100010000FE\r\n:00000001FF\r\n"), 0,
       "Line 2: it does not start with a colon."},
      {"data past the flash", AsBytes(":0108000000F7\n:00000001FF\n"), 0,
       "Line 1: data at 0x0800, beyond the 2048-byte flash."},
      {"data past the flash through a linear address",
       AsBytes(":020000040001F9\n:0100000000FF\n:00000001FF\n"), 0,
       "Line 2: data at 0x010000, beyond the 2048-byte flash."},
      {"overlapping records out of order",
       AsBytes(":0400100001020304E2\n:0400000001020304F2\n:020011000506E2\n:00000001FF\n"), 0,
       "Line 3: data at 0x0011 overlaps an earlier record."},
      {"a truncated line", AsBytes(":100000000102030405\n:00000001FF\n"), 0,
       "Line 1: truncated: its length byte says 16 data bytes, the line holds 4."},
      {"too short for a record", AsBytes(":0100000000FF\n:0000\n"), 0,
       "Line 2: too short for a record."},
      {"a missing end record", AsBytes(":0100000000FF\n:0100010000FE\n"), 0,
       "Line 2: the file ends here without an end-of-file record."},
      // Looks like HEX behind what editors add, so it is HEX, and refused.
      {"a bad record behind a byte-order mark and blank lines",
       AsBytes("\xEF\xBB\xBF\r\n\r\n:0100000000FE\r\n:00000001FF\r\n"), 0,
       "Line 3: bad checksum 0xFE; the record needs 0xFF."},
      {"a bad record after CR line ends", AsBytes(":0100000000FF\r:0100010000FF\r:00000001FF\r"), 0,
       "Line 2: bad checksum 0xFF; the record needs 0xFE."},
      {"text saved as UTF-16", Bytes{0xFF, 0xFE, ':', 0, '0', 0, '1', 0}, 0,
       "Line 1: the text is UTF-16; save the file as ASCII or UTF-8."},
      {"a record after the end", AsBytes(":00000001FF\n\n:0100000000FF\n"), 0,
       "Line 3: a record after the end-of-file record."},
      {"a line longer than any record", AsBytes(":" + std::string(700, '0') + "\n"), 0,
       "Line 1: longer than any record."},
      {"a file that shrinks while it is read", AsBytes(":0100000000FF\n:00000001FF\n"), -4,
       "Can`t read file."},
      {"an ELF file", Bytes(elf.begin(), elf.end()), 0,
       "This is an ELF file, not a flash image.\n"
       "Export it as Intel HEX or raw binary first, for example with\n"
       "avr-objcopy -O ihex -R .eeprom firmware.elf firmware.hex"},
  };
  for (const BadFileCase& c : cases) {
    for (const bool verify : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (verify ? ", verify" : ", write"));
      Bench bench("Tiny2313");
      bench.files.files["image.hex"] = c.content;
      bench.files.changeAfterOpen = c.change;
      if (verify) {
        VerifyFlash(bench.Context(), "image.hex");
      } else {
        WriteFlash(bench.Context(), "image.hex");
      }
      // Line errors are shown under the Intel HEX heading. The read error and the ELF message
      // stand alone.
      const std::string box =
          c.box.starts_with("Line ") ? "The file is not valid Intel HEX.\n" + c.box : c.box;
      EXPECT_EQ(bench.ui.boxes, std::vector{Error(box)});
      EXPECT_EQ(bench.ui.status, "Operation aborted.");
      // Every case is refused before any exchange, for write and verify alike.
      EXPECT_TRUE(bench.simulator.Frames().empty());
    }
  }
}

// A file that grows after it was measured: the bytes it gains are never read.
TEST(HexImages, AFileThatGrowsWhileItIsReadIsDecodedAsMeasured) {
  Bench bench("Tiny2313");
  bench.files.files["image.hex"] = AsBytes(":0100000042BD\n:00000001FF\n");
  // The 500 bytes added after the end record would not be valid HEX, so success shows they were
  // never read.
  bench.files.changeAfterOpen = 500;
  WriteFlash(bench.Context(), "image.hex");
  EXPECT_EQ(bench.ui.status, "Flash programming completed.");
  EXPECT_EQ(bench.simulator.Chip()->flash[0], 0x42);
}

// A binary whose first byte happens to be ':' (the low byte of an RJMP) is raw.
TEST(HexImages, ABinaryThatStartsWithAColonIsRaw) {
  // One binary starts with ':'. The other starts like a valid record but holds binary bytes in its
  // first line. Both must go out as raw bytes.
  const Bytes cases[] = {
      {':', 0xC0, 0x11, 0x24, 0x1F, 0xBE},
      AsBytes(":0100000000FF\x01\x02\n:00000001FF\n"),  // binary in its first line
  };
  for (const Bytes& image : cases) {
    Bench bench("Tiny2313");
    bench.Write(image);
    EXPECT_EQ(bench.ui.status, "Flash programming completed.");
    ASSERT_EQ(bench.simulator.Pages().size(), 1u);
    Bytes expected = image;
    expected.resize(32, 0xFF);
    // Raw means the file's bytes themselves, padded to the Tiny2313's 32-byte page.
    EXPECT_EQ(bench.simulator.Pages()[0], expected);
  }
}

// A 100 MB file is refused at once: a raw one by its size, a HEX one at the
// first line that is no record, without reading the rest.
TEST(HexImages, AHundredMegabyteFileIsRefusedBeforeAnyExchange) {
  const testing::TempFolder folder;
  // 100 << 20 is 104857600 bytes.
  constexpr std::uintmax_t kSize = 100u << 20;
  struct Case {
    const char* name;
    std::string start;
    testing::Box box;
    const char* status;
  };
  const Case cases[] = {
      {"raw", "", Error(kFileTooLargeText), "Incorrect file size."},
      {"HEX", ":0100000000FF\n",
       Error("The file is not valid Intel HEX.\nLine 2: longer than any record."),
       "Operation aborted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / (std::string(c.name) + ".img");
    // Only the start text is written; the resize below adds the zeros.
    std::ofstream(path) << c.start;
    std::filesystem::resize_file(path, kSize);  // sparse: zeros that take no disk
    // The Mega32's 32768-byte flash is far smaller than either file.
    MemoryLink line("Mega32");
    WriteFlash({line.link, line.ui, SystemFileSystem()}, path.string());
    // The HEX file's second line is zeros without an end, so it is refused at the line-length
    // limit instead of being read to the end.
    EXPECT_EQ(line.ui.boxes, std::vector{c.box});
    EXPECT_EQ(line.ui.status, c.status);
    EXPECT_TRUE(line.simulator.Frames().empty());
  }
}

TEST(ImageNames, IntelHexForANameEndingInHexInAnyCase) {
  // Only a name ending in ".hex", in any mix of case, gives HEX, ".hex" alone included. "hex"
  // without a dot, ".hexdump" and the empty name do not.
  const std::pair<const char*, bool> cases[] = {
      {"out.hex", true},      {"OUT.HEX", true},   {"out.hEx", true},
      {".hex", true},         {"a.bin.hex", true}, {"out.bin", false},
      {"out.hexdump", false}, {"hex", false},      {"out.hex.bin", false},
      {"outhex", false},      {"", false},
  };
  for (const auto& [name, hex] : cases) EXPECT_EQ(WritesIntelHex(name), hex) << name;
}

TEST(ReadFlash, WritesTheFormatTheNameCallsFor) {
  const std::pair<const char*, bool> cases[] = {{"out.hex", true},      {"OUT.HEX", true},
                                                {"out.Hex", true},      {"out.bin", false},
                                                {"out.hexdump", false}, {"hex", false}};
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    Bench bench("Tiny2313");
    auto chip = *bench.simulator.Chip();
    // A pattern over the whole flash, so the read-out shows every byte.
    chip.flash = Pattern(chip.flash.size(), 9);
    bench.simulator.SetChip(chip);
    ReadFlash(bench.Context(), name);
    ASSERT_EQ(bench.ui.status, "Flash reading completed.");
    const Bytes& written = bench.files.files[name];
    if (!hex) {
      // A non-HEX name gets exactly the raw flash.
      EXPECT_EQ(written, chip.flash);
      continue;
    }
    // 128 records of 16 bytes and the end record, each line ending in CR LF.
    EXPECT_EQ(written.size(), 128u * (1 + 2 * (5 + 16) + 2) + 13);
    const std::string text(written.begin(), written.end());
    EXPECT_TRUE(text.starts_with(":10000000"));
    EXPECT_TRUE(text.ends_with("\r\n:00000001FF\r\n"));
    // Reading the written HEX back must match the flash it came from.
    VerifyFlash(bench.Context(), name);
    EXPECT_EQ(bench.ui.status, "Flash verifying completed. No errors.");
  }
}

}  // namespace
}  // namespace tolvenar::flash
