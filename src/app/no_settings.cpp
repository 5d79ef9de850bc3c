#include "app/no_settings.h"

#include <QtGlobal>

#if QT_CONFIG(settings)
#include <QSettings>
#include <QString>
#endif

namespace tolvenar::app {

void UseNoSettingsStore() {
#if QT_CONFIG(settings)
  // /dev/null is no folder on any machine: QSettings finds no file under it
  // and, to write, can neither make the folder nor a file in it. Reads give
  // nothing and writes fail quietly (QSettings::AccessError).
  for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
      QSettings::setPath(format, scope, QStringLiteral("/dev/null"));
    }
  }
#endif
}

}  // namespace tolvenar::app
