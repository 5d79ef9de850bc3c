// tolvenar-sim: a simulated programmer on a pseudo-terminal, for running the
// tool without hardware. Prints the port path, then serves until told to stop.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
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

#include "link/unique_fd.h"
#include "simulator/control_server.h"
#include "simulator/programmer_simulator.h"

namespace {

using tolvenar::link::UniqueFd;

constexpr int kUsageError = 2;

// Long runs would otherwise keep every frame and page ever received.
constexpr int kRecordsClearMs = 60'000;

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

void PrintChipNames(std::FILE* out) {
  std::fputs("valid chips: none", out);
  for (const auto name : tolvenar::sim::FactoryChipNames()) {
    std::fprintf(out, ", \"%.*s\"", static_cast<int>(name.size()), name.data());
  }
  std::fputs(" (\"Mega8\" for \"Mega 8\")\n", out);
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

// nullopt after a usage error has been reported.
std::optional<Options> ParseArgs(std::span<char*> args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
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
      ok = ParseNumber(*value, options.baud);
    } else if (name == "--page-time-us") {
      ok = ParseNumber(*value, options.pageTimeUs);
    } else if (name == "--control") {
      ok = ParseNumber(*value, options.control.emplace());
    } else {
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

// A symbolic link to the port that goes away with the simulator, unless
// somebody has pointed it elsewhere in the meantime.
class PortLink {
 public:
  PortLink(std::string link, std::string target)
      : link_(std::move(link)), target_(std::move(target)) {
    struct stat st {};
    // Replacing a stale link from an earlier run is fine; anything else at that
    // path is not ours to delete.
    if (::lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link_.c_str());
    if (::symlink(target_.c_str(), link_.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "symlink " + link_);
    }
  }
  ~PortLink() {
    std::array<char, 4096> current{};
    const ssize_t len = ::readlink(link_.c_str(), current.data(), current.size() - 1);
    if (len >= 0 && std::string_view(current.data(), static_cast<std::size_t>(len)) == target_) {
      ::unlink(link_.c_str());
    }
  }
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

 private:
  std::string link_;
  std::string target_;
};

// Only a pipe (or socket) tells of a parent that wants an end through EOF;
// a terminal or /dev/null says nothing and is left alone.
bool StdinIsPipe() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// keepRecords: a control client reads and clears the records itself.
void ServeUntilTold(const UniqueFd& signals, tolvenar::sim::PtySimulator& simulator,
                    bool keepRecords) {
  bool watchStdin = StdinIsPipe();
  for (;;) {
    std::array<pollfd, 2> fds{{{signals.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), watchStdin ? 2 : 1, keepRecords ? -1 : kRecordsClearMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      simulator.ClearRecords();
      continue;
    }
    if (fds[0].revents != 0) return;
    if (watchStdin && fds[1].revents != 0) {
      std::array<char, 512> sink{};
      const ssize_t got = ::read(STDIN_FILENO, sink.data(), sink.size());
      if (got == 0) return;
      if (got < 0 && errno != EINTR && errno != EAGAIN) watchStdin = false;
    }
  }
}

int Run(const Options& options) {
  std::optional<tolvenar::sim::ChipState> chip;
  if (options.chip != "none") {
    chip = tolvenar::sim::FactoryChip(options.chip == "Mega8" ? "Mega 8" : options.chip);
    if (!chip) {
      std::fprintf(stderr, "tolvenar-sim: unknown chip '%s'\n", options.chip.c_str());
      PrintChipNames(stderr);
      return kUsageError;
    }
  }

  // Blocked before the serving thread exists so that it inherits the mask and
  // the signals reach only the signalfd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 1;
  const UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals.Valid()) {
    std::perror("tolvenar-sim: signalfd");
    return 1;
  }

  tolvenar::sim::Pacing pacing;
  pacing.baud = options.baud;
  pacing.pageProgramTime = std::chrono::microseconds(options.pageTimeUs);
  tolvenar::sim::PtySimulator simulator(std::move(chip), pacing);

  std::optional<PortLink> link;
  if (options.link) link.emplace(*options.link, simulator.Path());

  std::optional<tolvenar::sim::ControlServer> control;
  if (options.control) control.emplace(simulator, *options.control);

  std::printf("%s\n", simulator.Path().c_str());
  if (control) std::printf("%u\n", static_cast<unsigned>(control->Port()));
  std::fflush(stdout);

  ServeUntilTold(signals, simulator, control.has_value());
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
  try {
    return Run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvenar-sim: %s\n", e.what());
    return 1;
  }
}
