// Start-up: the application object, the window with the machine's serial port
// and file system, and the message loop until the window is closed.
#include <QApplication>
#include <iostream>
#include <memory>

#include "app/main_window.h"
#include "app/no_settings.h"
#include "app/prompts.h"
#include "app/session_bus.h"
#include "app/unexpected_error.h"
#include "flash/image_file.h"
#include "link/serial_port.h"

int main(int argc, char* argv[]) {
  using namespace tolvenar;

  // The tool takes no arguments. Qt would read its own options from them
  // (-reverse mirrors the window, -style, -platform, ...), so it is shown none;
  // the platform can still be chosen through QT_QPA_PLATFORM.
  char programName[] = "avr-tolvenar";
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : programName, nullptr};
  int qtArgc = 1;

  app::UseNoSettingsStore();
  app::UseOnlyARunningSessionBus();
  // Without the application object no box can be shown, so it stands outside the guard.
  QApplication application(qtArgc, qtArgv);
  // The application name only: a display name would be appended to the title
  // of every window and box ("Information — AVR Tolvenar").
  QApplication::setApplicationName(QString::fromLatin1(app::kApplicationTitle));
  // Lets Wayland compositors match the window to its desktop entry.
  QGuiApplication::setDesktopFileName(QStringLiteral(TOLVENAR_APP_ID));

  app::QtPrompts prompts;
  app::RunGuarded(prompts, [&prompts] {
    const link::PortChoice com1 = link::DefaultPort();
#ifndef _WIN32
    // Which device "COM1" is, for a user who started the tool from a terminal.
    std::cerr << "avr-tolvenar: COM1 is " << com1.path << " (" << com1.reason << ")" << std::endl;
#endif
    const std::unique_ptr<link::PortOpener> opener = link::MakeSystemPortOpener(com1.path);
    app::TForm1 Form1(prompts, *opener, flash::SystemFileSystem());
    Form1.show();
    QApplication::exec();
  });
  // A failed start-up has been shown to the user; it is not an error exit.
  return 0;
}
