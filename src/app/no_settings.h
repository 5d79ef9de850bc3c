// The tool keeps nothing between runs. Qt's own widgets would: the file
// dialog reads and writes its history, last folder and view through QSettings
// under "QtProject", in the user's (and the system's) configuration folder,
// and on Windows in the registry, which no path redirects. The Windows
// packages are therefore built on a Qt without QSettings
// (scripts/qt-windows.sh), which has nothing to keep anything with.
#pragma once

namespace tolvenar::app {

// Points the settings store of every QSettings that is made for a scope and
// an organisation, as Qt's widgets make theirs, where nothing can be read or
// written. Call once at start-up, before any window is made. Does nothing
// with a Qt without QSettings.
void UseNoSettingsStore();

}  // namespace tolvenar::app
