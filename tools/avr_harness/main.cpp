// tolvenar-avrsim: the programmer firmware in simavr with a simulated target
// chip, on a pseudo-terminal. Prints the port path, then serves until told to
// stop.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "avr_harness/firmware_harness.h"
#include "pty/serving.h"
#include "simulator/programmer_device.h"

namespace {

using namespace tolvenar::avrsim;

// Exit status for a bad command line and for a build without firmware; main returns 1 for an
// exception thrown while running and 0 after a stop or --help.
constexpr int kUsageError = 2;

// The command line's settings, starting at the defaults the usage text gives; Run copies the
// target's part into TargetOptions.
struct Options {
  std::string chip = "Mega32";
  std::uint32_t clockHz = 1'000'000;
  TargetFault fault = TargetFault::None;
  std::string firmware = BuiltFirmwarePath();
  // Set only by --link; Run creates a PortLink just when it holds a path.
  std::optional<std::string> link;
  bool rescueClockWired = false;
  bool help = false;
};

// A chip's display name as a command line carries it: "Mega 8" as "Mega8".
std::string Unspaced(std::string_view name) {
  std::string unspaced(name);
  // Removes every space, not only the one before the number, so "Mega 8" and "Meg a 8" both become
  // "Mega8".
  std::erase(unspaced, ' ');
  return unspaced;
}

// The simulated chip that a --chip value names, or nullopt.
std::optional<std::string> ChipNamed(std::string_view value) {
  // Both sides lose their spaces, so a value typed with or without them matches. The catalogue's
  // own spelling is returned, and that is what reaches TargetOptions::chip. Letter case still
  // counts: "mega8" finds nothing.
  for (const auto name : tolvenar::sim::FactoryChipNames()) {
    if (Unspaced(name) == Unspaced(value)) return std::string(name);
  }
  return std::nullopt;
}

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: tolvenar-avrsim [--chip NAME|none] [--clock-hz N] [--fault KIND]\n"
      "                       [--rescue-clock-wired] [--firmware ELF] [--link PATH]\n"
      "\n"
      "Runs the programmer firmware in simavr (ATmega328P, 16 MHz, real time) with a\n"
      "target chip on its ISP pins, and bridges its serial port to a pseudo-terminal\n"
      "whose path it prints on the first line. Serves until SIGINT/SIGTERM, or until\n"
      "standard input ends when it is a pipe.\n"
      "\n"
      "  --chip NAME      target chip (default Mega32): one named below, or none\n"
      "  --clock-hz N     the clock the target starts on (default 1000000, its factory\n"
      "                   setting); a fuse write that changes its clock selection\n"
      "                   then follows the datasheet\n"
      "  --fault KIND     none, never-syncs, reset-held, garbage or stays-busy\n"
      "  --rescue-clock-wired\n"
      "                   the programmer's rescue clock (D9) reaches the target's\n"
      "                   XTAL1 (CLKI on the Tiny13, Tiny48 and Tiny88); the target\n"
      "                   board has no clock of its own, so a target whose fuses\n"
      "                   select an external clock runs on it\n"
      "  --firmware ELF   the firmware to run (default: the one this build made)\n"
      "  --link PATH      also make PATH a symbolic link to the port while running\n"
      "  --help           show this text\n",
      out);
  // The names are printed without spaces, in the form --chip accepts.
  std::fputs("\nchips:", out);
  for (const auto name : tolvenar::sim::FactoryChipNames()) {
    std::fprintf(out, " %s", Unspaced(name).c_str());
  }
  std::fputs("\n", out);
}

// Only the exact lowercase words of the usage text are accepted; anything else gives nullopt,
// which ParseArgs reports as a bad value.
std::optional<TargetFault> ParseFault(std::string_view text) {
  if (text == "none") return TargetFault::None;
  if (text == "never-syncs") return TargetFault::NeverSyncs;
  if (text == "reset-held") return TargetFault::ResetHeld;
  if (text == "garbage") return TargetFault::Garbage;
  if (text == "stays-busy") return TargetFault::StaysBusy;
  return std::nullopt;
}

// nullopt after a usage error has been reported.
std::optional<Options> ParseArgs(std::span<char*> args) {
  Options options;
  // args[0] is the program name. Flags without a value are handled first, so each option that
  // reaches the checks below takes the next argument as its value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--rescue-clock-wired") {
      options.rescueClockWired = true;
      continue;
    }
    if (arg != "--chip" && arg != "--clock-hz" && arg != "--fault" && arg != "--firmware" &&
        arg != "--link") {
      // Only an unknown option prints the usage text; a missing or bad value gets its one line
      // alone.
      std::fprintf(stderr, "tolvenar-avrsim: unknown option '%s'\n", args[i]);
      PrintUsage(stderr);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "tolvenar-avrsim: %s needs a value\n", args[i]);
      return std::nullopt;
    }
    // The pre-increment consumes the value, so the loop's ++i moves past it, and args[i - 1] is
    // the option named in the error below.
    const std::string_view value = args[++i];
    // An empty value fails every option, also --firmware and --link, which otherwise take any
    // text.
    bool ok = !value.empty();
    if (arg == "--chip") {
      // "none" is kept as a literal string, and Run leaves TargetOptions::chip unset for it.
      const auto chip = value == "none" ? std::optional<std::string>("none") : ChipNamed(value);
      ok = chip.has_value();
      if (ok) options.chip = *chip;
    } else if (arg == "--clock-hz") {
      // Zero is refused along with any text ParseNumber rejects.
      ok = tolvenar::pty::ParseNumber(value, options.clockHz) && options.clockHz > 0;
    } else if (arg == "--fault") {
      const auto fault = ParseFault(value);
      ok = fault.has_value();
      if (ok) options.fault = *fault;
    } else if (arg == "--firmware") {
      options.firmware = value;
    } else {
      options.link = std::string(value);
    }
    if (!ok) {
      std::fprintf(stderr, "tolvenar-avrsim: bad value for %s: '%s'\n", args[i - 1], args[i]);
      return std::nullopt;
    }
  }
  // --help does not stop parsing: an error after it still yields nullopt and kUsageError, before
  // main can show the help. A repeated option keeps its last value.
  return options;
}

int Run(const Options& options) {
  if (options.firmware.empty()) {
    std::fputs("tolvenar-avrsim: this build made no firmware; name one with --firmware\n", stderr);
    return kUsageError;
  }
  TargetOptions target;
  if (options.chip != "none") target.chip = options.chip;
  target.clockHz = options.clockHz;
  target.fault = options.fault;
  target.rescueClockWired = options.rescueClockWired;

  // Before the simulation thread, which inherits the mask.
  const tolvenar::pty::StopSignals signals;

  // A real tool on a real pseudo-terminal: the wall clock is its clock.
  FirmwareHarness harness(options.firmware, target, Timing::RealTime);
  // Declared after the harness, so it is destroyed first, while the port it names still exists.
  std::optional<tolvenar::pty::PortLink> link;
  if (options.link) link.emplace(*options.link, harness.Path());

  // The port path goes out as the first line of stdout, flushed at once so that a reader on a pipe
  // has it before serving starts.
  std::printf("%s\n", harness.Path().c_str());
  std::fflush(stdout);
  // Blocks until a stop signal or, when stdin is a pipe, the end of its input; a stop is always
  // reported as status 0.
  tolvenar::pty::ServeUntilTold(signals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseArgs(std::span(argv, static_cast<std::size_t>(argc)));
  if (!options) return kUsageError;
  if (options->help) {
    PrintUsage(stdout);
    return 0;
  }
  // Any std::exception from setting up the harness or the link becomes exit status 1 with its
  // message on stderr.
  try {
    return Run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvenar-avrsim: %s\n", e.what());
    return 1;
  }
}
