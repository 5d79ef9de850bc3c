#include "app/ui_fonts.h"

#include <QFontMetrics>
#include <QWidget>
#include <algorithm>

namespace tolvenar::app {

namespace {

// Below this a caption would be too squeezed to read; the layout is not
// meant for faces that need it.
constexpr int kNarrowestStretch = 60;

// How many captions overflow their room at the stretch; worstRatio gets the
// smallest room-to-width ratio among them.
int CountOverflowing(std::span<const CaptionRoom> captions, int stretch, double& worstRatio) {
  int overflowing = 0;
  worstRatio = 1.0;
  for (const CaptionRoom& caption : captions) {
    QFont font = caption.control->font();
    if (stretch != 100) font.setStretch(stretch);
    const int width = QFontMetrics(font).horizontalAdvance(caption.text);
    if (width <= caption.room) continue;
    ++overflowing;
    worstRatio = std::min(worstRatio, static_cast<double>(caption.room) / width);
  }
  return overflowing;
}

}  // namespace

QFont UiFont(int pixels, bool bold) {
  // The controls are sized for the narrow letters of "MS Sans Serif"; where it
  // is missing, faces of similar width come first, and the style hint picks
  // any sans-serif after them.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("DejaVu Sans Condensed")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

int StretchToFit(std::span<const CaptionRoom> captions) {
  int stretch = 100;
  double worstRatio = 1.0;
  // Glyph widths are rounded to whole pixels, so the first guess from the
  // ratio can still leave a pixel over; each pass narrows a little further.
  while (CountOverflowing(captions, stretch, worstRatio) > 0 && stretch > kNarrowestStretch) {
    stretch =
        std::max(kNarrowestStretch, std::min(stretch - 1, static_cast<int>(stretch * worstRatio)));
  }
  return stretch;
}

void NarrowFonts(QWidget& window, int stretch) {
  if (stretch == 100) return;
  auto narrow = [stretch](QWidget& widget) {
    QFont font = widget.font();
    font.setStretch(stretch);
    widget.setFont(font);
  };
  narrow(window);
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (control->testAttribute(Qt::WA_SetFont)) narrow(*control);
  }
}

}  // namespace tolvenar::app
