// Whole flash runs of a Tiny2313 through the system's serial driver and the
// system's file system: image files under non-ASCII names, written, verified
// and read back against the simulated programmer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "flash/flash_transfer.h"
#include "flash/image_file.h"
#include "simulated_link.h"
#include "support/flash_pattern.h"
#include "windows_test_support.h"

namespace tolvenar::flash {
namespace {

using testing::Contents;
using testing::Entries;
using testing::Pattern;
using testing::SimulatedLink;
using testing::Store;
using testing::TempFolder;
using testing::Utf8;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Every byte value, 0x00, 0x0A, 0x0D, 0x11 and 0x13 among them.

class FlashThroughCom1 : public SimulatedLink {
 protected:
  TransferContext Context() { return {link, ui, SystemFileSystem()}; }
  TempFolder folder;
};

TEST_F(FlashThroughCom1, WriteVerifyAndReadBackTheWholeFlash) {
  const Bytes image = Pattern(2048);
  const fs::path written = folder /
                           "Flash \xC3\x9C"
                           "bung.bin";
  Store(written, image);

  WriteFlash(Context(), Utf8(written));
  EXPECT_EQ(ui.status, "Flash programming completed.");
  EXPECT_EQ(simulator.Pages().size(), 65u);  // 64 pages of the image, then one of 0xFF
  EXPECT_EQ(simulator.Flash(), image);

  VerifyFlash(Context(), Utf8(written));
  EXPECT_EQ(ui.status, "Flash verifying completed. No errors.");

  Bytes changed = image;
  changed[100] ^= 0x01;
  changed[2047] ^= 0x80;
  const fs::path other = folder / "\xD0\xB8\xD0\xB7\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x91\xD0\xBD.bin";
  Store(other, changed);
  VerifyFlash(Context(), Utf8(other));
  EXPECT_EQ(ui.status, "Flash verifying failed: 2 errors.");

  // Read back over an older, longer file.
  const fs::path readOut = folder / "\xE8\xAF\xBB\xE5\x87\xBA.bin";
  Store(readOut, Bytes(3000, 0x11));
  ReadFlash(Context(), Utf8(readOut));
  EXPECT_EQ(ui.status, "Flash reading completed.");
  EXPECT_EQ(Contents(readOut), image);
  EXPECT_EQ(Entries(folder.path()), 3u);  // no temporary file left
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(FlashThroughCom1, AReadOutThatFailsKeepsThePreviousFile) {
  const fs::path target = folder / "flash.bin";
  const Bytes previous(2048, 0x5A);
  Store(target, previous);
  simulator.Tell("faults silent");
  ReadFlash(Context(), Utf8(target));
  EXPECT_EQ(ui.status, "Operation aborted.");
  EXPECT_EQ(ui.boxes, std::vector{testing::Information("Programmer does not answer.")});
  EXPECT_EQ(Contents(target), previous);
  EXPECT_EQ(Entries(folder.path()), 1u);
}

TEST_F(FlashThroughCom1, NamesThatAreNoRegularFileStopBeforeAnyExchange) {
  for (const std::string& name : {std::string("NUL"), std::string("COM1"), Utf8(folder.path())}) {
    SCOPED_TRACE(name);
    ui.boxes.clear();
    WriteFlash(Context(), name);
    EXPECT_EQ(ui.boxes, std::vector{testing::Error("Can`t open file.")});
    ReadFlash(Context(), name);
    EXPECT_EQ(ui.status, "Operation aborted.");
  }
  EXPECT_TRUE(simulator.Frames().empty());
}

}  // namespace
}  // namespace tolvenar::flash
