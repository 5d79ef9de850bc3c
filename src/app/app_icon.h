// The pictures the window shows: its own icon and the glyphs of the two
// browse buttons. Each is drawn once as SVG (src/app/icons), rendered at
// build time and embedded as pixels: nothing is looked up in the desktop's
// icon theme and no image is decoded at start.
#pragma once

#include <QIcon>

namespace tolvenar::app {

// The chip with the programming arrow, in every size rendered for the window.
QIcon ApplicationIcon();

enum class BrowseGlyph { Open, Save };
QIcon BrowseGlyphIcon(BrowseGlyph glyph);

}  // namespace tolvenar::app
