// tolvenar-sim: a simulated programmer on a pseudo-terminal, for running the
// tool without hardware. Prints the port path, then serves until told to stop.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "pty/serving.h"
#include "simulator/control_server.h"
#include "simulator/programmer_simulator.h"

namespace {

using namespace tolvenar;

// Exit status for bad arguments and for an unknown chip name, apart from 1 for a failure while
// serving.
constexpr int kUsageError = 2;

// Long runs would otherwise keep every frame and page ever received.
constexpr std::chrono::minutes kRecordsClear{1};

// Defaults are used when an option is absent: baud 0 leaves the line unpaced, and no control port
// means records are cleared on a timer.
struct Options {
  std::string chip = "Mega32";
  std::uint32_t baud = 0;
  std::uint64_t pageTimeUs = 0;
  std::optional<std::string> link;
  std::optional<std::uint16_t> control;
  bool help = false;
};

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: tolvenar-sim [--chip NAME|none] [--baud N] [--page-time-us N] [--link PATH]\n"
      "                    [--control PORT]\n"
      "\n"
      "Simulates the programmer device on a pseudo-terminal and prints its path on the\n"
      "first line. Serves until SIGINT/SIGTERM, or until standard input ends when it is\n"
      "a pipe.\n"
      "\n"
      "  --chip NAME        chip on the programmer (default Mega32); none: no chip\n"
      "  --baud N           pace the line at N baud (default 0: as fast as possible)\n"
      "  --page-time-us N   page programming time in microseconds (default 0)\n"
      "  --link PATH        also make PATH a symbolic link to the port while running\n"
      "  --control PORT     take commands on 127.0.0.1:PORT (0: a free port, printed on the\n"
      "                     second line); records are then kept until cleared\n"
      "  --help             show this text\n",
      out);
}

// Lists the names FactoryChip accepts, plus none and the Mega8 alias that Run maps.
void PrintChipNames(std::FILE* out) {
  std::fputs("valid chips: none", out);
  for (const auto name : tolvenar::sim::FactoryChipNames()) {
    std::fprintf(out, ", \"%.*s\"", static_cast<int>(name.size()), name.data());
  }
  std::fputs(" (\"Mega8\" for \"Mega 8\")\n", out);
}

// nullopt after a usage error has been reported.
std::optional<Options> ParseArgs(std::span<char*> args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help may appear anywhere, but parsing goes on, so a bad option after it still fails.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // The name=value form applies only to long options: "--baud=9600" splits into "--baud" and
    // "9600", while "-b=9600" stays whole and is reported as unknown.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--chip" && name != "--baud" && name != "--page-time-us" && name != "--link" &&
        name != "--control") {
      std::fprintf(stderr, "tolvenar-sim: unknown option '%s'\n", args[i]);
      PrintUsage(stderr);
      return std::nullopt;
    }
    // Without '=', the next argument is taken as the value whatever it looks like, so "--chip
    // --baud" makes "--baud" the chip name.
    if (!value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "tolvenar-sim: %s needs a value\n", args[i]);
        return std::nullopt;
      }
      value = args[++i];
    }
    bool ok = true;
    if (name == "--chip") {
      options.chip = *value;
    } else if (name == "--baud") {
      ok = pty::ParseNumber(*value, options.baud);
    } else if (name == "--page-time-us") {
      ok = pty::ParseNumber(*value, options.pageTimeUs);
    } else if (name == "--control") {
      // Port 0 is valid and asks for a free port; emplace gives the optional a value before
      // parsing fills it.
      ok = pty::ParseNumber(*value, options.control.emplace());
    } else {
      // An empty link path, as in "--link=", is rejected.
      ok = !value->empty();
      options.link = std::string(*value);
    }
    if (!ok) {
      std::fprintf(stderr, "tolvenar-sim: bad value for %.*s: '%.*s'\n",
                   static_cast<int>(name.size()), name.data(), static_cast<int>(value->size()),
                   value->data());
      return std::nullopt;
    }
  }
  return options;
}

int Run(const Options& options) {
  std::optional<tolvenar::sim::ChipState> chip;
  // Catalogue display names may contain a space, so the alias "Mega8" is mapped to "Mega 8" before
  // lookup.
  if (options.chip != "none") {
    chip = tolvenar::sim::FactoryChip(options.chip == "Mega8" ? "Mega 8" : options.chip);
    if (!chip) {
      std::fprintf(stderr, "tolvenar-sim: unknown chip '%s'\n", options.chip.c_str());
      PrintChipNames(stderr);
      return kUsageError;
    }
  }

  const pty::StopSignals signals;  // before the serving thread, which inherits the mask

  tolvenar::sim::Pacing pacing;
  pacing.baud = options.baud;
  pacing.pageProgramTime = std::chrono::microseconds(options.pageTimeUs);
  tolvenar::sim::PtySimulator simulator(std::move(chip), pacing);

  std::optional<pty::PortLink> link;
  // Locals are destroyed in reverse order, so the control server and the link go before the
  // simulator whose path and state they use.
  if (options.link) link.emplace(*options.link, simulator.Path());

  std::optional<tolvenar::sim::ControlServer> control;
  if (options.control) control.emplace(simulator, *options.control);

  // The port path goes on the first line and the control port on the second. The flush makes both
  // visible at once to a parent reading a pipe, before serving blocks.
  std::printf("%s\n", simulator.Path().c_str());
  if (control) std::printf("%u\n", static_cast<unsigned>(control->Port()));
  std::fflush(stdout);

  if (control) {
    pty::ServeUntilTold(signals);  // the control client reads and clears the records
  } else {
    // Without a control client nothing reads the records, so they are cleared every kRecordsClear
    // to bound memory.
    pty::ServeUntilTold(signals, kRecordsClear, [&] { simulator.ClearRecords(); });
  }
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
  // Setup failures that throw, such as a failed eventfd or pseudo-terminal, are reported and give
  // status 1.
  try {
    return Run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvenar-sim: %s\n", e.what());
    return 1;
  }
}
