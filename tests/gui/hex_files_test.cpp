// Intel HEX files through the window's buttons.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <utility>
#include <vector>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

// A chip read through the window, and a HEX file named in Edit1.
struct HexRig {
  HexRig(const char* chip, const char* name, const QByteArray& content) : rig(Chip(chip)) {
    EXPECT_TRUE(folder.isValid());
    QFile file(folder.filePath(QString::fromUtf8(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    rig.ReadChip();
    rig.Edit("Edit1").setText(file.fileName());
  }
  QTemporaryDir folder;
  WindowRig rig;
};

TEST(HexThroughTheWindow, WriteVerifyAndReadBack) {
  HexRig hex("Mega88", "Firmware-é.HEX",
             ":0400000001020304F2\r\n:02001000AABB89\r\n:00000001FF\r\n");
  WindowRig& rig = hex.rig;
  rig.Click("Button5");
  EXPECT_EQ(rig.Status(), "Flash programming completed.");
  const std::vector<std::uint8_t> flash = rig.simulator.Chip()->flash;
  EXPECT_EQ(std::vector(flash.begin(), flash.begin() + 19),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB, 0xFF}));
  rig.Click("Button6");
  EXPECT_EQ(rig.Status(), "Flash verifying completed. No errors.");

  const QString readPath = hex.folder.filePath("read-out.hex");
  rig.Edit("Edit2").setText(readPath);
  rig.Click("Button7");
  EXPECT_EQ(rig.Status(), "Flash reading completed.");
  QFile readOut(readPath);
  ASSERT_TRUE(readOut.open(QIODevice::ReadOnly));
  EXPECT_TRUE(readOut.readAll().startsWith(":1000000001020304FFFFFFFFFFFFFFFFFFFFFFFF"));

  rig.Edit("Edit1").setText(readPath);
  rig.Click("Button6");
  EXPECT_EQ(rig.Status(), "Flash verifying completed. No errors.");
  EXPECT_TRUE(rig.prompts.shown.empty());
}

// A HEX file as a Windows editor saves it, with a byte-order mark and a blank
// line before its first record, is HEX: its records reach the flash, not its text.
TEST(HexThroughTheWindow, AFileWithAByteOrderMarkIsHex) {
  HexRig hex("Mega88", "firmware.hex",
             "\xEF\xBB\xBF\r\n:0400000001020304F2\r\n:02001000AABB89\r\n:00000001FF\r\n");
  WindowRig& rig = hex.rig;
  rig.Click("Button5");
  EXPECT_EQ(rig.Status(), "Flash programming completed.");
  const std::vector<std::uint8_t> flash = rig.simulator.Chip()->flash;
  EXPECT_EQ(std::vector(flash.begin(), flash.begin() + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(flash[0x10], 0xAA);
  rig.Click("Button6");
  EXPECT_EQ(rig.Status(), "Flash verifying completed. No errors.");
  EXPECT_TRUE(rig.prompts.shown.empty());
}

// Also behind a byte-order mark and a blank line, which make it no less HEX:
// the line counts from the file's first.
TEST(HexThroughTheWindow, AMalformedFileShowsItsLineAndSendsNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Line 2"},
      {"\xEF\xBB\xBF\n", "Line 3"},
  };
  for (const auto& [before, line] : cases) {
    HexRig hex("Mega16", "firmware.hex",
               QByteArray(before) + ":0400000001020304F2\n:02001000AABB88\n:00000001FF\n");
    WindowRig& rig = hex.rig;
    for (const char* button : {"Button5", "Button6"}) {
      SCOPED_TRACE(std::string(line) + ", " + button);
      rig.prompts.shown.clear();
      rig.Click(button);
      const std::vector<ShownBox> expected{
          {app::BoxKind::Error, QString("The file is not valid Intel HEX.\n%1: bad checksum 0x88; "
                                        "the record needs 0x89.")
                                    .arg(line)}};
      EXPECT_EQ(rig.prompts.shown, expected);
      EXPECT_EQ(rig.Status(), "Operation aborted.");
      EXPECT_TRUE(rig.simulator.Frames().empty());
    }
  }
}

}  // namespace
}  // namespace tolvenar::gui_test
