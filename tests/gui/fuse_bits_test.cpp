// The fuse bits as the window explains them: the warning before a write that
// locks the chip out, the bytes and clock shown as the boxes change, the tool
// tips, and what assistive technology reads of every control.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QStatusBar>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

using app::BoxKind;
using devices::BitByte;

constexpr char kFusesQuestion[] = "Are you sure want to write Fuses ?";

struct WarningCase {
  const char* name;
  const char* chip;
  std::vector<std::pair<BitByte, int>> toggled;
  std::deque<bool> answers;
  const char* warningNames;  // in the warning's text; nullptr: no warning
  bool sent;
};

// The rules themselves are tested per chip family in the core tests; here the
// window asks them at the right moment and obeys the answer.
TEST(FuseWarning, ComesAfterTheQuestionAndOnlyYesWrites) {
  const WarningCase cases[] = {
      {"RSTDISBL, answered No", "Mega168", {{BitByte::High, 7}}, {true, false}, "RSTDISBL", false},
      {"RSTDISBL, answered Yes", "Mega168", {{BitByte::High, 7}}, {true, true}, "RSTDISBL", true},
      {"DWEN", "Tiny2313", {{BitByte::High, 7}}, {true, false}, "DWEN programmed", false},
      {"SPIEN", "Mega32", {{BitByte::High, 5}}, {true, false}, "SPIEN unprogrammed", false},
      {"a watch crystal",
       "Mega 8",
       {{BitByte::Low, 3}},
       {true, false},
       "a 32.768 kHz crystal",
       false},
      {"a harmless fuse", "Mega88", {{BitByte::High, 3}}, {true}, nullptr, true},
      {"unchanged", "Mega8515", {}, {true}, nullptr, true},
      {"answered No at the first question",
       "Mega168",
       {{BitByte::High, 7}},
       {false},
       nullptr,
       false},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + ": " + c.name);
    WindowRig rig(Chip(c.chip));
    rig.ReadChip();
    for (const auto& [byte, bit] : c.toggled) rig.Box(byte, bit).toggle();
    rig.prompts.answers = c.answers;

    rig.Click("Button3");

    const std::vector<ShownBox>& shown = rig.prompts.shown;
    ASSERT_EQ(shown.size(), c.answers.size());
    EXPECT_EQ(shown.front(), (ShownBox{BoxKind::Confirmation, kFusesQuestion}));
    if (c.warningNames != nullptr) {
      EXPECT_EQ(shown.back().kind, BoxKind::Warning);
      EXPECT_TRUE(shown.back().text.contains(QString::fromUtf8(c.warningNames)))
          << shown.back().text.toStdString();
    }
    EXPECT_EQ(rig.Status(),
              c.sent ? "Fuses programming completed." : "Fuses programming is canceled.");
    EXPECT_EQ(rig.simulator.Frames().size(), c.sent ? 1u : 0u);
    EXPECT_TRUE(rig.prompts.answers.empty());
  }
}

QString Values(WindowRig& rig) { return rig.Find<QLabel>("FuseValues").text(); }

TEST(FuseValues, FollowTheBoxesAsTheyChange) {
  WindowRig rig(Chip("Mega88"));
  auto& values = rig.Find<QLabel>("FuseValues");
  EXPECT_TRUE(values.isHidden());
  rig.ReadChip();
  EXPECT_TRUE(values.isVisible());
  EXPECT_EQ(Values(rig),
            "Low 0x62\nHigh 0xDF\nExtended 0xF9\nLock 0xFF\nClock: 8 MHz internal RC divided by 8: "
            "1 MHz");

  rig.Box(BitByte::Low, 7).setChecked(true);  // CKDIV8 unprogrammed
  rig.Box(BitByte::Extended, 0).setChecked(false);
  rig.Box(BitByte::Lock, 0).setChecked(false);
  EXPECT_EQ(Values(rig), "Low 0xE2\nHigh 0xDF\nExtended 0xF8\nLock 0xFE\nClock: 8 MHz internal RC");

  // A chip without extended fuse bits shows no extended byte.
  rig.simulator.SetChip(Chip("Mega32"));
  rig.Click("Button1");
  EXPECT_EQ(Values(rig), "Low 0xE1\nHigh 0x99\nLock 0xFF\nClock: 1 MHz internal RC");

  rig.simulator.SetChip(std::nullopt);
  rig.Click("Button1");
  EXPECT_TRUE(values.isHidden());
}

// The label sits where no chip has a bit box: showing it changes no other pixel.
TEST(FuseValues, PaintNothingOutsideTheirOwnPlace) {
  for (const char* chip : {"Mega168", "Tiny2313", "Mega16"}) {
    SCOPED_TRACE(chip);
    WindowRig rig(Chip(chip));
    rig.ReadChip();
    auto& values = rig.Find<QLabel>("FuseValues");
    const QRect place(values.mapTo(&rig.window, QPoint(0, 0)), values.size());
    for (const QObject* child : rig.Find<QGroupBox>("Fuses").children()) {
      const auto* box = qobject_cast<const QCheckBox*>(child);
      if (box != nullptr && box->isVisible()) {
        EXPECT_FALSE(box->geometry().intersects(values.geometry()))
            << box->objectName().toStdString();
      }
    }
    const QImage shown = rig.window.grab().toImage();
    values.hide();
    const QImage without = rig.window.grab().toImage();
    ASSERT_EQ(shown.size(), without.size());
    int differing = 0;
    int inside = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        if (shown.pixel(x, y) == without.pixel(x, y)) continue;
        (place.contains(x, y) ? inside : differing) += 1;
      }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(inside, 0);
  }
}

// Each clock family's longest clock line, in the font the machine gives the
// label (and, run as CaptionsFitWithOnlyAWideFace, in a wide one), fits its
// place.
class CaptionsFitFuseValues : public ::testing::TestWithParam<std::string_view> {};

// The first chip of each clock family in the catalogue.
std::vector<std::string_view> OneChipPerClockFamily() {
  std::vector<std::string_view> names;
  std::vector<devices::ClockFamily> seen;
  for (const devices::DeviceInfo& entry : devices::DeviceCatalogue::Entries()) {
    if (std::find(seen.begin(), seen.end(), entry.Clock) != seen.end()) continue;
    seen.push_back(entry.Clock);
    names.push_back(entry.DisplayName);
  }
  return names;
}

// The chip as the simulated devices make it, or its signature alone where
// they do not know it: only the captions and the clock line count here.
sim::ChipState AnyChip(std::string_view name) {
  if (std::optional<sim::ChipState> chip = sim::FactoryChip(name)) return *chip;
  const devices::DeviceInfo* entry = devices::DeviceCatalogue::FindByName(name);
  sim::ChipState chip;
  chip.signature = entry->Signature;
  chip.flash.assign(entry->FlashSize, 0xFF);
  return chip;
}

TEST_P(CaptionsFitFuseValues, ForEveryClockSelection) {
  WindowRig rig(AnyChip(GetParam()));
  rig.ReadChip();
  ASSERT_EQ(rig.window.DetectedDevice(), devices::DeviceCatalogue::FindByName(GetParam()));
  auto& values = rig.Find<QLabel>("FuseValues");
  for (int low = 0; low < 0x100; low += 1) {
    for (int bit = 0; bit < 8; ++bit)
      rig.Box(BitByte::Low, bit).setChecked(((low >> bit) & 1) != 0);
    for (const bool ckopt : {false, true}) {
      rig.Box(BitByte::High, 4).setChecked(ckopt);
      EXPECT_LE(values.heightForWidth(values.width()), values.height())
          << values.text().toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachFamily, CaptionsFitFuseValues,
                         ::testing::ValuesIn(OneChipPerClockFamily()), testing::ChipTestName);

TEST(BitBoxes, ExplainThemselvesInToolTipsWhileTheyAreShown) {
  WindowRig rig(Chip("Mega 8"));
  rig.ReadChip();
  ForEachBox([&](BitByte byte, int bit, std::size_t) {
    const QCheckBox& box = rig.Box(byte, bit);
    SCOPED_TRACE(box.objectName().toStdString());
    if (box.isHidden()) {
      EXPECT_TRUE(box.toolTip().isEmpty());
      return;
    }
    EXPECT_TRUE(box.toolTip().startsWith(box.text() + ": "));
    EXPECT_TRUE(box.toolTip().endsWith(
        "Checked: the bit is 1, unprogrammed. Unchecked: the bit is 0, programmed."));
    EXPECT_EQ(box.accessibleDescription(), box.toolTip());
  });
  EXPECT_TRUE(rig.Box(BitByte::High, 7).toolTip().contains("RSTDISBL: high fuse byte, bit 7."));

  rig.simulator.SetChip(std::nullopt);
  rig.Click("Button1");
  ForEachBox([&](BitByte byte, int bit, std::size_t) {
    EXPECT_TRUE(rig.Box(byte, bit).toolTip().isEmpty());
  });
}

// What a screen reader gets through Qt's accessibility interface.
TEST(Accessibility, EveryControlHasANameAndADescription) {
  WindowRig rig(Chip("Mega88"));
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<QWidget*> controls{&rig.window};
    for (QWidget* child : rig.window.findChildren<QWidget*>()) {
      // Qt's own parts of a control (a group box's layout, a status bar's
      // label) have no name of ours.
      if (!child->objectName().isEmpty() && child->isVisibleTo(&rig.window)) {
        controls.push_back(child);
      }
    }
    EXPECT_GE(controls.size(), 20u);  // the window, its labels, buttons, edits and bars
    for (QWidget* control : controls) {
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
      ASSERT_NE(accessible, nullptr) << control->objectName().toStdString();
      EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
          << control->objectName().toStdString();
      EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty())
          << control->objectName().toStdString();
    }
  };
  check("at start");
  rig.ReadChip();
  check("after Read Chip");
  const auto name = [](QWidget& control) {
    return QAccessible::queryAccessibleInterface(&control)->text(QAccessible::Name);
  };
  EXPECT_EQ(name(rig.Edit("Edit1")), "Image file to write or verify");
  EXPECT_EQ(name(rig.Edit("Edit2")), "File to read the flash into");
  EXPECT_EQ(name(rig.Find<QWidget>("ProgressBar1")), "Progress");
  EXPECT_EQ(name(rig.Box(BitByte::High, 6)), "DWEN");
}

// A screen reader announces the status bar's name as it changes: every
// command's outcome must become that name, and the bar must have one before
// the first command.
TEST(Accessibility, TheStatusBarIsNamedByEachCommandsOutcome) {
  WindowRig rig(Chip("Mega16"));
  QAccessibleInterface* status =
      QAccessible::queryAccessibleInterface(&rig.Find<QStatusBar>("StatusBar1"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(QAccessible::Name).toStdString(), "Status");
  struct Step {
    const char* outcome;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"Device found.", [&] { rig.Click("Button1"); }},
      {"Device erasing is canceled.",
       [&] {
         rig.prompts.answers = {false};
         rig.Click("Button2");
       }},
      {"Fuses programming completed.",
       [&] {
         rig.prompts.answers = {true};
         rig.Click("Button3");
       }},
      {"Incorrect file name.", [&] { rig.Click("Button5"); }},  // no file name in Edit1
      {"Operation aborted.",
       [&] {
         rig.simulator.SetFaults({.silent = true});
         rig.prompts.answers = {true};
         rig.Click("Button4");
       }},
      {"Can`t find target device.",
       [&] {
         rig.simulator.SetFaults({});
         rig.simulator.RemoveChip();
         rig.Click("Button1");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.outcome);
    step.act();
    EXPECT_EQ(rig.Status().toStdString(), step.outcome);
    EXPECT_EQ(status->text(QAccessible::Name).toStdString(), step.outcome);
  }
}

}  // namespace
}  // namespace tolvenar::gui_test
