#include "app/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <array>

namespace tolvenar::app {

namespace {

QPixmap DrawChip(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Everything is laid out on a 32-unit grid and scaled, so that every size
  // shows the same picture.
  painter.scale(size / 32.0, size / 32.0);

  constexpr int kPinsPerSide = 4;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xC8, 0xC8, 0xC8));
  for (int pin = 0; pin < kPinsPerSide; ++pin) {
    const qreal top = 6.0 + pin * 6.0;
    painter.drawRect(QRectF(3.0, top, 5.0, 3.0));
    painter.drawRect(QRectF(24.0, top, 5.0, 3.0));
  }

  painter.setBrush(QColor(0x2B, 0x2B, 0x30));
  painter.drawRoundedRect(QRectF(7.0, 3.0, 18.0, 26.0), 2.0, 2.0);

  // The notch and pin-1 dot that tell a chip's orientation.
  painter.setBrush(QColor(0x55, 0x55, 0x5C));
  painter.drawEllipse(QPointF(16.0, 3.0), 3.5, 3.5);
  painter.drawEllipse(QPointF(11.0, 8.0), 1.5, 1.5);

  // A downward arrow: data going into the chip.
  painter.setBrush(QColor(0x3C, 0xC8, 0x50));
  QPainterPath arrow;
  arrow.moveTo(14.0, 11.0);
  arrow.lineTo(18.0, 11.0);
  arrow.lineTo(18.0, 17.0);
  arrow.lineTo(21.5, 17.0);
  arrow.lineTo(16.0, 24.0);
  arrow.lineTo(10.5, 17.0);
  arrow.lineTo(14.0, 17.0);
  arrow.closeSubpath();
  painter.drawPath(arrow);
  return pixmap;
}

}  // namespace

QIcon MakeApplicationIcon() {
  QIcon icon;
  for (const int size : std::array{16, 24, 32, 48, 64}) icon.addPixmap(DrawChip(size));
  return icon;
}

}  // namespace tolvenar::app
