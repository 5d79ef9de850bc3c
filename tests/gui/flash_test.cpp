// The flash commands and their browse buttons through the window.
#include <gtest/gtest.h>

#include <QFile>
#include <QProgressBar>
#include <QTemporaryDir>
#include <ostream>
#include <string>
#include <vector>

#include "support/flash_pattern.h"
#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

using testing::Pattern;

struct BrowseCase {
  const char* button;
  const char* edit;
  const char* dialog;
  const char* chosen;     // typed into the dialog before OK
  const char* confirmed;  // what the dialog makes of it
};

void PrintTo(const BrowseCase& c, std::ostream* out) { *out << c.dialog; }

class Browse : public ::testing::TestWithParam<BrowseCase> {};

TEST_P(Browse, EditTakesTheNameLastConfirmedInTheDialog) {
  const BrowseCase& c = GetParam();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  WindowRig rig(Chip("Mega16"));
  rig.ReadChip();
  QLineEdit& edit = rig.Edit(c.edit);
  ScriptedPrompts& user = rig.prompts;

  // Cancelling the first browse empties the edit, even a name typed into the dialog.
  edit.setText("typed by hand.bin");
  user.dialogActions = {{false, folder.filePath("abandoned.bin")}};
  rig.Click(c.button);
  EXPECT_EQ(edit.text(), "");

  user.dialogActions = {{true, folder.filePath(c.chosen)}};
  rig.Click(c.button);
  EXPECT_EQ(edit.text(), folder.filePath(c.confirmed));

  // Cancel puts the confirmed name back over whatever was typed since.
  edit.setText("typed by hand.bin");
  user.dialogActions = {{false, folder.filePath("other.bin")}, {false, {}}};
  rig.Click(c.button);
  EXPECT_EQ(edit.text(), folder.filePath(c.confirmed));
  rig.Click(c.button);
  EXPECT_EQ(edit.text(), folder.filePath(c.confirmed));

  // Each browse opened on the name last confirmed, never on the edit's text.
  EXPECT_EQ(user.openedOn, (std::vector<QString>{"", "", folder.filePath(c.confirmed),
                                                 folder.filePath(c.confirmed)}));
  EXPECT_TRUE(user.shown.empty());
  EXPECT_TRUE(user.dialogActions.empty());
}

INSTANTIATE_TEST_SUITE_P(
    BothDialogs, Browse,
    ::testing::Values(BrowseCase{"Button8", "Edit1", "OpenDialog1", "image.hex", "image.hex"},
                      // The save dialog completes a name without extension.
                      BrowseCase{"Button9", "Edit2", "SaveDialog1", "readout", "readout.bin"}),
    [](const auto& info) { return std::string(info.param.dialog); });

QByteArray AsBytes(const std::vector<std::uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

// Write, verify and read back a whole Tiny2313 through the buttons, with
// file names that need the file system's encoding.
TEST(FlashThroughTheWindow, WriteVerifyReadRoundTrip) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::vector<std::uint8_t> image = Pattern(2048);
  const QString imagePath = folder.filePath("Abbild-ä.bin");
  const QString readPath = folder.filePath("Auslese-ö.bin");
  {
    QFile file(imagePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(AsBytes(image));
  }

  WindowRig rig(Chip("Tiny2313"));
  rig.ReadChip();
  auto& progress = rig.Find<QProgressBar>("ProgressBar1");

  rig.Edit("Edit1").setText(imagePath);
  rig.Click("Button5");
  EXPECT_EQ(rig.Status(), "Flash programming completed.");
  EXPECT_EQ(progress.maximum(), 2048 + 16);
  EXPECT_EQ(progress.value(), 0);
  const std::optional<sim::ChipState> chip = rig.simulator.Chip();
  ASSERT_TRUE(chip.has_value());
  EXPECT_EQ(chip->flash, image);

  rig.Click("Button6");
  EXPECT_EQ(rig.Status(), "Flash verifying completed. No errors.");

  rig.Edit("Edit2").setText(readPath);
  rig.Click("Button7");
  EXPECT_EQ(rig.Status(), "Flash reading completed.");
  QFile readBack(readPath);
  ASSERT_TRUE(readBack.open(QIODevice::ReadOnly));
  EXPECT_EQ(readBack.readAll(), AsBytes(image));

  EXPECT_TRUE(rig.prompts.shown.empty());
}

}  // namespace
}  // namespace tolvenar::gui_test
