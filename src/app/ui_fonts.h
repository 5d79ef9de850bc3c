// The window's fonts: "MS Sans Serif" at character heights in pixels, with
// similar faces where it is missing, and narrowed where those are too wide
// for the captions that the layout gives room for.
#pragma once

#include <QFont>
#include <QString>
#include <span>

class QWidget;

namespace tolvenar::app {

QFont UiFont(int pixels, bool bold = false);

// A caption as one control shows it, and the width the control gives it.
struct CaptionRoom {
  const QWidget* control;
  QString text;
  int room;
};

// The width (a QFont stretch, in percent of the face's own) at which every
// caption fits its room in its control's font; 100 when all fit as they are.
int StretchToFit(std::span<const CaptionRoom> captions);

// Gives every font of the window, its own and those set on its controls, the stretch.
void NarrowFonts(QWidget& window, int stretch);

}  // namespace tolvenar::app
