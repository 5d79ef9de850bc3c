// The tool talks to a session bus only when one runs. Qt's accessibility
// bridge and platform theme look for the session bus at start; with no bus
// address in the environment, libdbus tries the user bus in XDG_RUNTIME_DIR
// and then autolaunches a bus through dbus-launch (dbus-x11), a daemon that
// writes into the home and runtime folders and outlives the window.
#pragma once

namespace tolvenar::app {

// Keeps the user bus lookup and drops the autolaunch: a session bus named in
// the environment, or the user bus in XDG_RUNTIME_DIR, is used as before, and
// none is started. Call before the application object is made; it names the
// bus in the environment for the tool's own libraries.
void UseOnlyARunningSessionBus();

}  // namespace tolvenar::app
