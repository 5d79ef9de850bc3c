#include "app/group_frame_style.h"

#include <qdrawutil.h>

#include <QApplication>
#include <QGroupBox>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleOption>
#include <algorithm>
#include <utility>

namespace tolvenar::app {

namespace {

constexpr char kFusionFrameImage[] =
    ":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png";

class FusionGroupFrameStyle final : public QProxyStyle {
 public:
  explicit FusionGroupFrameStyle(QPixmap frame)
      : QProxyStyle(QStringLiteral("fusion")), frame_(std::move(frame)) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_FrameGroupBox) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    // Placed as Fusion places it: below the title's line, which is at least
    // as high as a radio button, with the image's 6-pixel corners kept.
    constexpr int kTopMargin = 3;
    const auto* group = qobject_cast<const QGroupBox*>(widget);
    const bool untitled = group != nullptr && !group->isCheckable() && group->title().isEmpty();
    const int top = untitled ? kTopMargin
                             : std::max(pixelMetric(PM_ExclusiveIndicatorHeight),
                                        option->fontMetrics.height()) +
                                   kTopMargin;
    qDrawBorderPixmap(painter, option->rect.adjusted(0, top, 0, 0), QMargins(6, 6, 6, 6), frame_);
  }

 private:
  QPixmap frame_;
};

}  // namespace

void DrawFrameWithoutImagePlugins(QGroupBox& group) {
  if (group.style()->name() != QLatin1String("fusion")) return;
  QImageReader reader(QString::fromLatin1(kFusionFrameImage), "png");
  // Told the format and kept from guessing, the reader asks no plugin.
  reader.setAutoDetectImageFormat(false);
  const QImage frame = reader.read();
  if (frame.isNull()) return;
  auto* style = new FusionGroupFrameStyle(QPixmap::fromImage(frame));
  style->setParent(&group);
  group.setStyle(style);
}

}  // namespace tolvenar::app
