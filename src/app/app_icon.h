// The program's icon, drawn at start-up so that no image files are shipped.
#pragma once

#include <QIcon>

namespace tolvenar::app {

// A dual-in-line chip with a programming arrow, in the sizes the platforms ask for.
QIcon MakeApplicationIcon();

}  // namespace tolvenar::app
