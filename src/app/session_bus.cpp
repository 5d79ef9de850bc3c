#include "app/session_bus.h"

#include <QByteArray>
#include <QtGlobal>

namespace tolvenar::app {

void UseOnlyARunningSessionBus() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  // A desktop session names its bus; a name the user gave is left alone.
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return;
  // Without a name, libdbus looks for the user bus, the socket "bus" in
  // XDG_RUNTIME_DIR, and autolaunches a bus when there is none. Naming that
  // socket keeps the first and drops the second: where no bus listens, the
  // connection fails quietly and the window runs without one. ("unix:runtime=yes"
  // would say the same, but libdbus 1.14 takes it for a listening address only.)
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  // A D-Bus address escapes every byte but [-0-9A-Za-z_/.\*].
  qputenv("DBUS_SESSION_BUS_ADDRESS",
          runtime.isEmpty() ? QByteArrayLiteral("disabled:")
                            : "unix:path=" + (runtime + "/bus").toPercentEncoding("/\\*", "~"));
#endif
}

}  // namespace tolvenar::app
