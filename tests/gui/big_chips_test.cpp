// The window with a chip of 256 KB of flash and 256-byte pages, the Arduino
// Mega's ATmega2560: the whole flash written from a file, verified and read
// out into Intel HEX through the buttons.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <span>
#include <vector>

#include "flash/intel_hex.h"
#include "support/flash_pattern.h"
#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

using testing::Pattern;

TEST(BigChips, TheWholeFlashOfAMega2560ThroughTheButtons) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::vector<std::uint8_t> image = Pattern(256 * 1024);
  const QString imagePath = folder.filePath("mega.bin");
  const QString readPath = folder.filePath("mega.hex");
  {
    QFile file(imagePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<qsizetype>(image.size()));
  }
  WindowRig rig(Chip("Mega2560"));
  rig.ReadChip();
  EXPECT_EQ(rig.Find<QLabel>("DeviceName").text(), "Mega2560");

  rig.Edit("Edit1").setText(imagePath);
  rig.Click("Button5");
  EXPECT_EQ(rig.Status(), "Flash programming completed.");
  // Each 256-byte page goes out as two exchanges of 128 bytes.
  EXPECT_EQ(rig.Find<QProgressBar>("ProgressBar1").maximum(), 256 * 1024 + 64);
  ASSERT_TRUE(rig.simulator.Chip().has_value());
  EXPECT_EQ(rig.simulator.Chip()->flash, image);

  rig.Click("Button6");
  EXPECT_EQ(rig.Status(), "Flash verifying completed. No errors.");

  rig.Edit("Edit2").setText(readPath);
  rig.Click("Button7");
  EXPECT_EQ(rig.Status(), "Flash reading completed.");
  QFile readBack(readPath);
  ASSERT_TRUE(readBack.open(QIODevice::ReadOnly));
  const QByteArray text = readBack.readAll();
  flash::HexDecoder decoder(256 * 1024);
  decoder.Feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<std::size_t>(text.size())));
  EXPECT_FALSE(decoder.Finish().has_value());
  EXPECT_EQ(decoder.TakeImage(), image);
  EXPECT_TRUE(rig.prompts.shown.empty());
}

}  // namespace
}  // namespace tolvenar::gui_test
