// Intel HEX files through the window's buttons.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

void Store(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

TEST(HexThroughTheWindow, WriteVerifyAndReadBack) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString imagePath = folder.filePath("Firmware-é.HEX");
  Store(imagePath, ":0400000001020304F2\r\n:02001000AABB89\r\n:00000001FF\r\n");
  WindowRig rig(Chip("Mega88"));
  rig.ReadChip();

  rig.Edit("Edit1").setText(imagePath);
  rig.Click("Button5");
  EXPECT_EQ(rig.Status(), "Flash programming completed.");
  const std::vector<std::uint8_t> flash = rig.simulator.Chip()->flash;
  EXPECT_EQ(std::vector(flash.begin(), flash.begin() + 19),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB, 0xFF}));
  rig.Click("Button6");
  EXPECT_EQ(rig.Status(), "Flash verifying completed. No errors.");

  const QString readPath = folder.filePath("read-out.hex");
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

TEST(HexThroughTheWindow, AMalformedFileShowsItsLineAndSendsNothing) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString imagePath = folder.filePath("firmware.hex");
  Store(imagePath, ":0400000001020304F2\n:02001000AABB88\n:00000001FF\n");
  WindowRig rig(Chip("Mega16"));
  rig.ReadChip();
  rig.Edit("Edit1").setText(imagePath);
  for (const char* button : {"Button5", "Button6"}) {
    SCOPED_TRACE(button);
    rig.prompts.shown.clear();
    rig.Click(button);
    const std::vector<ShownBox> expected{
        {app::BoxKind::Error,
         "The file is not valid Intel HEX.\nLine 2: bad checksum 0x88; the record needs 0x89."}};
    EXPECT_EQ(rig.prompts.shown, expected);
    EXPECT_EQ(rig.Status(), "Operation aborted.");
    EXPECT_TRUE(rig.simulator.Frames().empty());
  }
}

}  // namespace
}  // namespace tolvenar::gui_test
