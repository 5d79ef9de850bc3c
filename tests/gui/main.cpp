// The window needs an application object; tests run without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>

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
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
