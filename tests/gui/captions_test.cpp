// Every caption shows whole: all the ink that its text makes in the control's
// font appears in the control as drawn, none of it cut off at the room the
// control gives its caption. Run with the machine's fonts, and by the test
// command once more with only a wide face installed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <ostream>
#include <string>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

// The smallest rectangle that holds every pixel where two images of one size differ.
QRect Difference(const QImage& a, const QImage& b) {
  QRect ink;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) ink |= QRect(x, y, 1, 1);
    }
  }
  return ink;
}

// The ink that text makes in this font with nothing to cut it off.
QRect InkOfText(const QFont& font, const QString& text) {
  const QFontMetrics metrics(font);
  const QSize room(metrics.horizontalAdvance(text) + 4 * metrics.height(), 3 * metrics.height());
  QImage blank(room, QImage::Format_RGB32);
  blank.fill(Qt::white);
  QImage written = blank;
  QPainter painter(&written);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QPoint(2 * metrics.height(), metrics.height() + metrics.ascent()), text);
  painter.end();
  return Difference(blank, written);
}

// The ink of the control's caption as the control draws it: what changes
// when the caption is taken away.
template <typename Control>
QRect InkShown(Control& control) {
  const QString text = control.text();
  const QImage shown = control.grab().toImage();
  control.setText(QString());
  const QImage bare = control.grab().toImage();
  control.setText(text);
  return Difference(shown, bare);
}

template <typename Control>
void ExpectCaptionShowsWhole(Control& control) {
  SCOPED_TRACE(control.objectName().toStdString() + " \"" + control.text().toStdString() +
               "\" in " + QFontInfo(control.font()).family().toStdString());
  const QRect whole = InkOfText(control.font(), control.text());
  const QRect shown = InkShown(control);
  ASSERT_FALSE(whole.isEmpty());
  // A pixel of slack for where antialiasing falls at another position.
  EXPECT_GE(shown.width(), whole.width() - 1);
  EXPECT_GE(shown.height(), whole.height() - 1);
}

TEST(CaptionsFit, FixedCaptions) {
  WindowRig rig;
  for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5"}) {
    ExpectCaptionShowsWhole(rig.Find<QLabel>(QString::fromLatin1(name)));
  }
  for (const char* name :
       {"Button1", "Button2", "Button3", "Button4", "Button5", "Button6", "Button7"}) {
    ExpectCaptionShowsWhole(rig.Button(name));
  }
}

class CaptionsFitForEachChip : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CaptionsFitForEachChip, EveryBitBoxCaption) {
  WindowRig rig(Chip(GetParam()));
  rig.Click("Button1");
  EXPECT_EQ(rig.Status(), "Device found.");
  int shown = 0;
  ForEachBox([&](devices::BitByte byte, int bit, std::size_t) {
    QCheckBox& box = rig.Box(byte, bit);
    if (box.isHidden()) return;
    ++shown;
    ExpectCaptionShowsWhole(box);
  });
  EXPECT_GT(shown, 0);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CaptionsFitForEachChip,
                         ::testing::ValuesIn(testing::CatalogueChipNames()), testing::ChipTestName);

}  // namespace
}  // namespace tolvenar::gui_test
