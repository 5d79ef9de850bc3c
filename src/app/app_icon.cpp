/*
 * Builds the window's icons from the pixels embedded at build time. It gathers every rendered size
 * of one named picture into a single QIcon, so Qt can pick the size each place needs.
 */
#include "app/app_icon.h"

#include <QImage>
#include <QPixmap>

#include "app/embedded_pictures.h"

namespace tolvenar::app {

namespace {

// Every size of the picture that was rendered at build time.
QIcon IconOf(std::string_view name) {
  QIcon icon;
  for (const EmbeddedPicture& picture : EmbeddedPictures()) {
    // A name with no entry in the table gives an empty icon.
    if (picture.name != name) continue;
    const QImage image(reinterpret_cast<const uchar*>(picture.argb), picture.width, picture.height,
                       QImage::Format_ARGB32_Premultiplied);
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace

QIcon ApplicationIcon() { return IconOf("avr-tolvenar"); }

QIcon BrowseGlyphIcon(BrowseGlyph glyph) {
  return IconOf(glyph == BrowseGlyph::Open ? "browse-open" : "browse-save");
}

}  // namespace tolvenar::app
