// Every caption fits its control, in the font the control shows it in: its
// text width and height from the font's metrics against the room that the
// control's style gives the caption. Run with the machine's fonts, and by the
// test command once more with only a wide face installed.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <ostream>
#include <string>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

// Where the control's style lays out the caption.
QRect CaptionRoom(const QWidget& control, const QString& text) {
  if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    const QStyle::SubElement element = qobject_cast<const QCheckBox*>(button) != nullptr
                                           ? QStyle::SE_CheckBoxContents
                                           : QStyle::SE_PushButtonContents;
    return control.style()->subElementRect(element, &option, button);
  }
  return control.contentsRect();
}

void ExpectCaptionFits(const QWidget& control, const QString& text) {
  SCOPED_TRACE(control.objectName().toStdString() + " \"" + text.toStdString() + "\" in " +
               QFontInfo(control.font()).family().toStdString());
  const QFontMetrics metrics(control.font());
  const QRect room = CaptionRoom(control, text);
  EXPECT_LE(metrics.horizontalAdvance(text), room.width());
  EXPECT_LE(metrics.height(), room.height());
}

TEST(CaptionsFit, FixedCaptions) {
  WindowRig rig;
  for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5"}) {
    const auto& label = rig.Find<QLabel>(QString::fromLatin1(name));
    ExpectCaptionFits(label, label.text());
  }
  for (const char* name :
       {"Button1", "Button2", "Button3", "Button4", "Button5", "Button6", "Button7"}) {
    ExpectCaptionFits(rig.Button(name), rig.Button(name).text());
  }
}

class CaptionsFitForEachChip : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CaptionsFitForEachChip, EveryBitBoxCaption) {
  WindowRig rig(Chip(GetParam()));
  rig.Click("Button1");
  EXPECT_EQ(rig.Status(), "Device found.");
  int shown = 0;
  ForEachBox([&](devices::BitByte byte, int bit, std::size_t) {
    const QCheckBox& box = rig.Box(byte, bit);
    if (box.isHidden()) return;
    ++shown;
    ExpectCaptionFits(box, box.text());
  });
  EXPECT_GT(shown, 0);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CaptionsFitForEachChip,
                         ::testing::ValuesIn(testing::CatalogueChipNames()), testing::ChipTestName);

}  // namespace
}  // namespace tolvenar::gui_test
