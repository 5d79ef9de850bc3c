// tolvenar: the command-line program. Reads its arguments, finds the port,
// lets Ctrl-C end a run between two exchanges, and runs the command.
#include <csignal>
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
#include "flash/image_file.h"
#include "link/serial_port.h"

namespace {

// The signal that asked the run to stop. A handler can only store it
// somewhere static; the run reads it between exchanges, closes the run with
// its FinishTransfer and exits with 128 + the signal.
volatile std::sig_atomic_t stopSignal = 0;

void AskToStop(int signal) { stopSignal = signal; }

void CatchStopSignals() {
  std::signal(SIGINT, AskToStop);
  std::signal(SIGTERM, AskToStop);
#ifndef _WIN32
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

  CatchStopSignals();
  cli::Console console(std::cout, std::cerr,
                       {request.quiet, ErrorIsTerminal(), [] { return int{stopSignal}; }});
  std::string path;
  if (!request.port.empty()) {
    path = link::PortDevicePath(request.port);
  } else {
    const link::PortChoice choice = link::DefaultPort();
    path = choice.path;
#ifndef _WIN32
    // Which device that is depends on the machine (and on what is plugged in).
    console.Note("COM1 is " + path + " (" + choice.reason + ")");
#endif
  }
  const std::unique_ptr<link::PortOpener> opener = link::MakeSystemPortOpener(path);
  return cli::Run(request, *opener, flash::SystemFileSystem(), console);
}
