// The window needs an application object; tests run without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>

#include "app/no_settings.h"

namespace {

// The offscreen platform reports every dialog's size hints as unsupported;
// that says nothing about the window, so it is kept out of the test output.
void QuietOffscreenNoise(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  qInstallMessageHandler(QuietOffscreenNoise);
  // As in the tool: the file dialogs made here must not write the user's configuration.
  tolvenar::app::UseNoSettingsStore();
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
