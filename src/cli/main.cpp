// tolvenar: the command-line program. Reads its arguments, finds the port,
// lets Ctrl-C end a run between two exchanges (a second one ends the program
// at once), and runs the command.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/exit_status.h"
#include "cli/standard_streams.h"
#include "flash/image_file.h"
#include "link/serial_port.h"

namespace {

// The signal that asked the run to stop. A handler can only store it
// somewhere static; the run reads it between exchanges, closes the run with
// its FinishTransfer and exits with 128 + the signal.
volatile std::sig_atomic_t stopSignal = 0;
// Whether the first Ctrl-C may say that a second one ends the program at once
// (not with --quiet), and on a line of its own after a progress bar.
volatile std::sig_atomic_t hintOnCtrlC = 0;
volatile std::sig_atomic_t errorIsTerminal = 0;

constexpr char kCtrlCHint[] =
    "\ntolvenar: stopping after this exchange; Ctrl-C again ends the program at once\n";

// From a signal handler, where only a raw write is safe.
void WriteHint() {
  const char* text = errorIsTerminal != 0 ? kCtrlCHint : kCtrlCHint + 1;
  const unsigned length = static_cast<unsigned>(sizeof kCtrlCHint - (errorIsTerminal != 0 ? 1 : 2));
#ifdef _WIN32
  static_cast<void>(_write(2, text, length));
#else
  static_cast<void>(::write(STDERR_FILENO, text, length));
#endif
}

// The second signal is from a user who will not wait for the run to close:
// it ends the program as the signal does by default, so that the shell sees
// a program ended by it.
void AskToStop(int signal) {
  if (stopSignal == 0) {
    stopSignal = signal;
    if (signal == SIGINT && hintOnCtrlC != 0) WriteHint();
    return;
  }
#ifdef _WIN32
  std::_Exit(tolvenar::cli::InterruptedStatus(signal));
#else
  std::signal(signal, SIG_DFL);
  std::raise(signal);
#endif
}

void CatchStopSignals() {
  std::signal(SIGINT, AskToStop);
  std::signal(SIGTERM, AskToStop);
#ifndef _WIN32
  // A closed terminal (or a hang-up on a remote line) ends a run as SIGTERM does.
  std::signal(SIGHUP, AskToStop);
  // A closed output pipe makes writes fail rather than end the run halfway.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// The arguments in UTF-8: on Windows, main's argv is in the ANSI code page,
// which cannot hold every file name a user can type.
std::vector<std::string> Arguments(int argc, char* argv[]) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; wide != nullptr && i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

bool ErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace tolvenar;
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  const std::vector<std::string> args = Arguments(argc, argv);
  const cli::ParsedCommandLine parsed = cli::ParseCommandLine(args);
  std::cout << parsed.out << std::flush;
  std::cerr << parsed.err << std::flush;
  if (!parsed.request) return parsed.exitStatus;
  const cli::Request& request = *parsed.request;

  errorIsTerminal = ErrorIsTerminal() ? 1 : 0;
  hintOnCtrlC = request.quiet ? 0 : 1;
  CatchStopSignals();
  cli::Console console(std::cout, std::cerr,
                       {request.quiet, errorIsTerminal != 0, [] { return int{stopSignal}; }});
  // Errors name the device as the user gave it, or the one COM1 was chosen as.
  std::string path;
  std::string device = request.port;
  if (!request.port.empty()) {
    path = link::PortDevicePath(request.port);
  } else {
    const link::PortChoice choice = link::DefaultPort();
    path = device = choice.path;
#ifdef _WIN32
    if (device.starts_with("\\\\.\\")) device.erase(0, 4);  // "COM1", not its device path
#else
    // Which device that is depends on the machine (and on what is plugged in).
    console.Note("COM1 is " + path + " (" + choice.reason + ")");
#endif
  }
  const std::unique_ptr<link::PortOpener> opener = link::MakeSystemPortOpener(path);
  cli::StandardStreams files(flash::SystemFileSystem(), stdin, stdout);
  return cli::Run(request, *opener, files, console, device);
}
