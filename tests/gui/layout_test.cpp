// The window as it comes up: frame, controls, fonts, tab order, boxes, dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <memory>
#include <set>
#include <vector>

#include "app/prompts.h"
#include "app/window_layout.h"
#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

using devices::BitByte;

// Without a chip only Read Chip is enabled and each control named in kChipControls is disabled.
// The bit boxes are hidden, unchecked and have no caption, yet they stay enabled, so hiding alone
// keeps them out of use. The detected device and the page and flash sizes stay empty until a read.
TEST(WindowStart, OpensInTheNoChipState) {
  WindowRig rig;
  EXPECT_EQ(rig.window.windowTitle(), "AVR Tolvenar");
  EXPECT_TRUE(rig.Button("Button1").isEnabled());
  for (const char* name : kChipControls) {
    EXPECT_FALSE(rig.Find<QWidget>(QString::fromLatin1(name)).isEnabled()) << name;
  }
  // The third argument of ForEachBox's callback is not needed here.
  ForEachBox([&](BitByte byte, int bit, std::size_t) {
    const QCheckBox& box = rig.Box(byte, bit);
    EXPECT_TRUE(box.isHidden()) << box.objectName().toStdString();
    EXPECT_FALSE(box.isChecked()) << box.objectName().toStdString();
    EXPECT_TRUE(box.text().isEmpty()) << box.objectName().toStdString();
    EXPECT_TRUE(box.isEnabled()) << box.objectName().toStdString();
  });
  EXPECT_TRUE(rig.Find<QLabel>("DeviceName").text().isEmpty());
  EXPECT_TRUE(rig.Status().isEmpty());
  EXPECT_EQ(rig.Find<QProgressBar>("ProgressBar1").value(), 0);
  EXPECT_EQ(rig.Find<QProgressBar>("ProgressBar1").maximum(), 100);
  EXPECT_TRUE(rig.Edit("Edit1").text().isEmpty());
  EXPECT_TRUE(rig.Edit("Edit2").text().isEmpty());
  EXPECT_EQ(rig.window.DetectedDevice(), nullptr);
  EXPECT_EQ(rig.window.Sizes().pageSize, 0);
  EXPECT_EQ(rig.window.Sizes().flashSize, 0u);
  // Nothing is sent before the user asks.
  EXPECT_TRUE(rig.simulator.Frames().empty());
  EXPECT_TRUE(rig.prompts.shown.empty());
}

// One control's expected place, pixel font size and caption. Bit boxes are placed relative to the
// Fuses group box; every other control is placed relative to the window.
struct Placement {
  const char* name;
  QRect geometry;  // bit boxes: within the group box
  int fontPixels;  // 0: not checked here
  const char* text;
};

// Label and button fonts: 11 px is the window's own.
const std::vector<Placement> kPlacements{
    {"Label1", {40, 8, 32, 20}, 16, "Chip"},
    {"Label3", {256, 8, 58, 16}, 13, "High Byte"},
    {"Label4", {360, 8, 87, 16}, 13, "Extended Byte"},
    {"Label2", {160, 8, 54, 16}, 13, "Low Byte"},
    {"Label5", {464, 8, 54, 16}, 13, "Lock Bits"},
    {"Fuses", {144, 32, 385, 209}, 11, "Fuses"},
    {"Button1", {32, 72, 81, 25}, 11, "Read Chip"},
    {"Button2", {32, 192, 81, 25}, 11, "Chip Erase"},
    {"Button3", {32, 112, 81, 25}, 11, "Write Fuses"},
    {"Button4", {32, 152, 81, 25}, 11, "Write Lock Bits"},
    {"StatusBar1", {0, 320, 536, 27}, 0, ""},
    {"Button5", {32, 248, 81, 25}, 11, "Write FLASH"},
    {"Button6", {32, 288, 81, 25}, 11, "Verify FLASH"},
    {"Button7", {144, 288, 81, 25}, 11, "Read FLASH"},
    {"Edit1", {144, 248, 353, 25}, 13, ""},
    {"Edit2", {240, 288, 257, 25}, 13, ""},
    {"Button8", {504, 248, 25, 25}, 11, ""},
    {"Button9", {504, 288, 25, 25}, 11, ""},
    {"ProgressBar1", {240, 323, 294, 23}, 0, ""},
    {"LowByte_Bit7", {8, 16, 89, 17}, 11, ""},
    {"LowByte_Bit6", {8, 40, 89, 17}, 11, ""},
    {"LowByte_Bit5", {8, 64, 89, 17}, 11, ""},
    {"LowByte_Bit4", {8, 88, 89, 17}, 11, ""},
    {"LowByte_Bit3", {8, 112, 89, 17}, 11, ""},
    {"LowByte_Bit2", {8, 136, 89, 17}, 11, ""},
    {"LowByte_Bit1", {8, 160, 89, 17}, 11, ""},
    {"LowByte_Bit0", {8, 184, 89, 17}, 11, ""},
    {"HighByte_Bit7", {104, 16, 89, 17}, 11, ""},
    {"HighByte_Bit6", {104, 40, 89, 17}, 11, ""},
    {"HighByte_Bit5", {104, 64, 97, 17}, 11, ""},
    {"HighByte_Bit4", {104, 88, 97, 17}, 11, ""},
    {"HighByte_Bit3", {104, 112, 97, 17}, 11, ""},
    {"HighByte_Bit2", {104, 136, 97, 17}, 11, ""},
    {"HighByte_Bit1", {104, 160, 97, 17}, 11, ""},
    {"HighByte_Bit0", {104, 184, 97, 17}, 11, ""},
    {"ExtendedByte_Bit2", {208, 136, 105, 17}, 11, ""},
    {"ExtendedByte_Bit1", {208, 160, 105, 17}, 11, ""},
    {"ExtendedByte_Bit0", {208, 184, 105, 17}, 11, ""},
    {"LockByte_Bit5", {320, 64, 57, 17}, 11, ""},
    {"LockByte_Bit4", {320, 88, 57, 17}, 11, ""},
    {"LockByte_Bit3", {320, 112, 57, 17}, 11, ""},
    {"LockByte_Bit2", {320, 136, 57, 17}, 11, ""},
    {"LockByte_Bit1", {320, 160, 57, 17}, 13, ""},
    {"LockByte_Bit0", {320, 184, 57, 17}, 13, ""},
};

// Reads the caption from the property each kind of widget keeps it in. These four classes are
// disjoint, so the order of the casts does not matter. Any other widget, such as the progress bar
// or the status bar, gives an empty string, which matches their "" entries.
QString TextOf(const QWidget& widget) {
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
  if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) return group->title();
  if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) return edit->text();
  return {};
}

// Before any chip is read, each listed control must sit at its exact place under its expected
// parent and carry its caption but no tool tip.
TEST(WindowLayout, EveryControlHasItsPlaceFontAndText) {
  WindowRig rig;
  const QWidget& group = rig.Find<QWidget>("Fuses");
  for (const Placement& expected : kPlacements) {
    SCOPED_TRACE(expected.name);
    const QWidget& control = rig.Find<QWidget>(QString::fromLatin1(expected.name));
    // "LowByte_Bit7" contains "_Bit", so it must be a child of the group box; "Button1" does not,
    // so its parent must be the window itself.
    const bool isBitBox = QByteArray(expected.name).contains("_Bit");
    EXPECT_EQ(control.parentWidget(), isBitBox ? &group : &rig.window);
    EXPECT_EQ(control.geometry(), expected.geometry);
    if (expected.fontPixels != 0) {
      EXPECT_EQ(control.font().pixelSize(), expected.fontPixels);
      EXPECT_EQ(control.font().family(), "MS Sans Serif");
    }
    EXPECT_EQ(TextOf(control), QString::fromLatin1(expected.text));
    EXPECT_TRUE(control.toolTip().isEmpty());
  }
  // The window's own 11 px font is the size the buttons and bit boxes list as theirs.
  EXPECT_EQ(rig.window.font().pixelSize(), 11);
}

TEST(WindowLayout, TitleLabelsAreBlueAndDeviceNameIsLargeBold) {
  WindowRig rig;
  const QColor blue(0, 0, 255);
  const QLabel& chip = rig.Find<QLabel>("Label1");
  const QLabel& name = rig.Find<QLabel>("DeviceName");
  EXPECT_EQ(chip.palette().color(QPalette::WindowText), blue);
  EXPECT_EQ(name.palette().color(QPalette::WindowText), blue);
  // Label2 is checked so that the blue of the two title labels is shown not to reach the other
  // labels.
  EXPECT_NE(rig.Find<QLabel>("Label2").palette().color(QPalette::WindowText), blue);
  EXPECT_EQ(name.font().pixelSize(), 24);
  EXPECT_TRUE(name.font().bold());
  EXPECT_EQ(name.pos(), QPoint(8, 32));
  EXPECT_EQ(name.height(), 29);
}

// Every chip's name, in its large bold face, stays left of the Fuses frame;
// the nine-character ones ("Mega328PB", "Mega324PA") take a smaller size.
TEST(WindowLayout, EveryChipNameFitsBesideTheFuses) {
  // Each catalogue name is passed through app::SetDeviceNameText, the same call the window uses,
  // so any font shrinking it does is what gets measured.
  WindowRig rig;
  QLabel& name = rig.Find<QLabel>("DeviceName");
  const QRect fuses = rig.Find<QWidget>("Fuses").geometry();
  for (const devices::DeviceInfo& entry : devices::DeviceCatalogue::Entries()) {
    const QString text = QString::fromUtf8(entry.DisplayName.data(),
                                           static_cast<qsizetype>(entry.DisplayName.size()));
    app::SetDeviceNameText(name, text);
    EXPECT_GE(name.width(), name.fontMetrics().horizontalAdvance(text)) << entry.DisplayName;
    // right() is left + width - 1. With Fuses at x 144, the label's last pixel column must be 143
    // or less, so the two never share a column.
    EXPECT_LT(name.geometry().right(), fuses.left()) << entry.DisplayName;
    EXPECT_GE(name.font().pixelSize(), 20) << entry.DisplayName;
  }
  // A short name after a long one is as large as ever.
  app::SetDeviceNameText(name, QStringLiteral("Mega 8"));
  // The font size is chosen again for every name: a 24 px size shrunk for a nine-character name
  // must not carry over to the next one.
  EXPECT_EQ(name.font().pixelSize(), 24);
}

// The order in which Tab visits the controls that can take focus.
TEST(WindowLayout, TabVisitsTheControlsInTheirOrder) {
  WindowRig rig;
  const std::vector<QString> expected{
      "Button1",       "HighByte_Bit6", "HighByte_Bit7",     "LowByte_Bit3",
      "LowByte_Bit2",  "LowByte_Bit1",  "LowByte_Bit0",      "LowByte_Bit6",
      "LowByte_Bit7",  "HighByte_Bit3", "HighByte_Bit2",     "HighByte_Bit1",
      "HighByte_Bit0", "HighByte_Bit5", "ExtendedByte_Bit0", "LowByte_Bit4",
      "LowByte_Bit5",  "HighByte_Bit4", "ExtendedByte_Bit1", "ExtendedByte_Bit2",
      "LockByte_Bit0", "LockByte_Bit1", "LockByte_Bit2",     "LockByte_Bit3",
      "LockByte_Bit4", "LockByte_Bit5", "Button2",           "Button3",
      "Button4",       "Button5",       "Button6",           "Button7",
      "Edit1",         "Edit2",         "Button8",           "Button9"};
  // Only these names are recorded. Other widgets in Qt's focus chain are stepped over, not counted
  // as errors.
  const std::set<QString> tabStops(expected.begin(), expected.end());

  std::vector<QString> visited;
  QWidget* widget = &rig.Button("Button1");
  // do/while lets the walk start at Button1 and record it first. The walk stops when Qt's circular
  // focus chain comes back to Button1.
  do {
    if (tabStops.count(widget->objectName()) != 0) {
      // Being in the chain is not enough: each stop must also accept focus from the Tab key.
      EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus) << widget->objectName().toStdString();
      visited.push_back(widget->objectName());
    }
    widget = widget->nextInFocusChain();
  } while (widget != &rig.Button("Button1"));
  EXPECT_EQ(visited, expected);

  // These three are drawn but must never take focus.
  for (const char* name : {"Fuses", "ProgressBar1", "StatusBar1"}) {
    EXPECT_EQ(rig.Find<QWidget>(QString::fromLatin1(name)).focusPolicy(), Qt::NoFocus) << name;
  }
}

TEST(WindowLayout, WindowIsFixedCentredAndCarriesItsIcon) {
  WindowRig rig;
  QWidget& window = rig.window;
  // 536 wide matches the status bar's width, and 347 is the status bar's top (320) plus its height
  // (27). Equal minimum and maximum sizes keep the window from being resized.
  EXPECT_EQ(window.size(), QSize(536, 347));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());

  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

  const QRect available = window.screen()->availableGeometry();
  // One pixel of Manhattan distance allows for rounding when the spare space is odd.
  EXPECT_LE((window.frameGeometry().center() - available.center()).manhattanLength(), 1);

  const QIcon icon = window.windowIcon();
  ASSERT_FALSE(icon.isNull());
  // The icon carries five image sizes, and the 16 px pixmap comes out exactly 16 by 16 rather than
  // scaled from another size.
  EXPECT_EQ(icon.availableSizes().size(), 5);
  EXPECT_EQ(icon.pixmap(16).size(), QSize(16, 16));

  // The window's background must take the button colour and must actually be painted.
  EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
  EXPECT_TRUE(window.autoFillBackground());
}

TEST(WindowLayout, StatusBarAndBrowseButtonsAreBare) {
  WindowRig rig;
  const auto& status = rig.Find<QStatusBar>("StatusBar1");
  EXPECT_FALSE(status.isSizeGripEnabled());
  // The progress bar is drawn over the right-hand part of the status bar.
  const QObjectList& children = rig.window.children();
  // Children later in the list are painted above earlier siblings. The progress bar, at y 323 to
  // 345, must therefore come after the status bar it overlaps (y 320 to 346).
  EXPECT_GT(children.indexOf(&rig.Find<QProgressBar>("ProgressBar1")), children.indexOf(&status));

  // The browse buttons have no caption, so each needs its own accessible name to be told apart.
  EXPECT_FALSE(rig.Button("Button8").accessibleName().isEmpty());
  EXPECT_FALSE(rig.Button("Button9").accessibleName().isEmpty());
  EXPECT_NE(rig.Button("Button8").accessibleName(), rig.Button("Button9").accessibleName());
  EXPECT_EQ(rig.Button("Button1").accessibleDescription(),
            "Press For Detect Chip And Read Fuse & Lock Bits Value");
}

// The group box gets a style of its own only to spare Qt's image plugins; it
// must draw what Fusion draws.
TEST(WindowLayout, GroupBoxLooksAsFusionDrawsIt) {
  WindowRig rig(Chip("Mega16"));
  rig.ReadChip();
  auto& fuses = rig.Find<QGroupBox>("Fuses");
  // The comparison only means something when the application itself runs in Fusion.
  if (QApplication::style()->name() != "fusion") GTEST_SKIP() << "the window is not in Fusion";
  QStyle* own = fuses.style();
  EXPECT_NE(own, QApplication::style());
  const QImage drawn = fuses.grab().toImage();

  // The unique_ptr owns the fresh Fusion style. setStyle(own) runs before that style is destroyed,
  // so the group box is never left pointing at a deleted style.
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create("fusion"));
  fuses.setStyle(fusion.get());
  const QImage byFusion = fuses.grab().toImage();
  fuses.setStyle(own);
  EXPECT_EQ(drawn, byFusion);
}

TEST(WindowProgress, PositionPastTheMaximumShowsAFullBar) {
  WindowRig rig;
  auto& bar = rig.Find<QProgressBar>("ProgressBar1");
  // A 128-byte image with 64-byte pages: three steps of 64 towards 160.
  rig.window.SetupProgress(160, 64);
  EXPECT_EQ(bar.maximum(), 160);
  EXPECT_EQ(bar.value(), 0);
  rig.window.StepProgress();
  rig.window.StepProgress();
  EXPECT_EQ(bar.value(), 128);
  rig.window.StepProgress();
  EXPECT_EQ(bar.value(), 160);
  rig.window.ResetProgress();
  EXPECT_EQ(bar.value(), 0);
  // The reset forgets the overshoot: counting starts again from 0.
  rig.window.StepProgress();
  EXPECT_EQ(bar.value(), 64);

  // Here the maximum is 32832 and the step 128. After 256 steps the position is 32768, and the
  // 257th step reaches 32896, which must show as the maximum 32832.
  rig.window.SetupProgress(32768 + 64, 128);
  for (int i = 0; i < 257; ++i) rig.window.StepProgress();
  EXPECT_EQ(bar.value(), 32768 + 64);
}

TEST(WindowDialogs, AreMadeOnTheirFirstBrowseAndFilterBinFilesFirst) {
  WindowRig rig(Chip("Mega16"));
  // Building a file dialog costs more than the rest of the window: none is made at start.
  EXPECT_EQ(rig.window.findChild<QFileDialog*>(), nullptr);
  rig.ReadChip();
  // Two queued dialog actions, one for each of the two browse clicks.
  rig.prompts.dialogActions = {{false, {}}, {false, {}}};
  rig.Click("Button8");
  rig.Click("Button9");

  const auto& open = rig.Find<QFileDialog>("OpenDialog1");
  const auto& save = rig.Find<QFileDialog>("SaveDialog1");
  for (const QFileDialog* dialog : {&open, &save}) {
    SCOPED_TRACE(dialog->objectName().toStdString());
    EXPECT_EQ(dialog->parentWidget(), &rig.window);
    // Both dialogs list the same three filters, with *.bin first and selected. Both use Qt's own
    // widget dialog rather than the platform's native one.
    EXPECT_EQ(dialog->nameFilters(), (QStringList{"*.bin", "*.hex", "All files (*)"}));
    EXPECT_EQ(dialog->selectedNameFilter(), "*.bin");
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
    EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly));
  }
  EXPECT_EQ(open.acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_TRUE(open.defaultSuffix().isEmpty());
  EXPECT_EQ(save.acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(save.defaultSuffix(), "bin");
  // Saving over an existing file asks no question.
  EXPECT_TRUE(save.testOption(QFileDialog::DontConfirmOverwrite));
  // The extension added to a bare name follows the chosen filter.
  auto& saveDialog = rig.Find<QFileDialog>("SaveDialog1");
  saveDialog.selectNameFilter("*.hex");
  // The test emits filterSelected itself, as a user's pick would, because the suffix must follow
  // that signal. "All files (*)" sets the suffix back to "bin".
  emit saveDialog.filterSelected("*.hex");
  EXPECT_EQ(save.defaultSuffix(), "hex");
  saveDialog.selectNameFilter("All files (*)");
  emit saveDialog.filterSelected("All files (*)");
  EXPECT_EQ(save.defaultSuffix(), "bin");

  // A second browse uses the same dialog.
  rig.prompts.dialogActions = {{false, {}}};
  rig.Click("Button8");
  // After a third browse there are still exactly two dialogs, so the open dialog was reused rather
  // than built again.
  EXPECT_EQ(rig.window.findChildren<QFileDialog*>().size(), 2);
}

}  // namespace
}  // namespace tolvenar::gui_test
