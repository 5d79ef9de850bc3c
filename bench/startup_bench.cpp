// What it costs to bring the tool's window up, against a bare Qt window of the
// same size built the same way: peak memory and CPU time, both programs
// started in turn on one private Xvfb display.
//
// Each program is measured from the outside, as it runs for a user: started
// with a private, empty home folder; watched on the X server until its window
// is viewable and then until its CPU time stops growing (the first paint and
// whatever the start left for the event loop are done); then stopped at once
// with SIGKILL, so that wait4 reports exactly the CPU time (to the
// microsecond, all threads) and the peak resident memory used until then.
// One warm-up run of each comes first; the medians of the runs after it and
// the tool's ratios to the bare window are printed. A third program, the bare
// window with one label, shows what showing any text at all costs (the font
// configuration and a face), which the bare window does not pay.
//
// Usage: startup_bench [--runs N]   (default 11)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvenar::xsession;

constexpr auto kWindowTimeout = 60s;
// No CPU time for this long after the window is viewable counts as idle.
constexpr auto kQuietPeriod = 300ms;

struct Sample {
  double peakMiB = 0;
  double userMs = 0;
  double systemMs = 0;
  double CpuMs() const { return userMs + systemMs; }
};

// User and system time of all threads so far, in clock ticks, from /proc.
std::optional<long long> CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from its ")".
  const auto end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  if (!fields) return std::nullopt;
  return utime + stime;
}

// Waits until the process's CPU time has not grown for kQuietPeriod.
bool WaitUntilIdle(pid_t pid, Clock::time_point deadline) {
  std::optional<long long> last = CpuTicks(pid);
  Clock::time_point since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    const std::optional<long long> now = CpuTicks(pid);
    if (!now) return false;
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= kQuietPeriod) {
      return true;
    }
  }
  return false;
}

std::optional<Sample> Measure(XConnection& display, const std::string& program,
                              const Environment& environment) {
  ProcessOptions options;
  options.argv = {program};
  options.environment = environment;
  Process process(std::move(options));
  const auto window = WaitFor(In(kWindowTimeout),
                              [&] { return !display.ViewableWindowsOf(process.Pid()).empty(); });
  if (!window || !WaitUntilIdle(process.Pid(), In(kWindowTimeout))) {
    std::fprintf(stderr, "%s: no window came up\n", program.c_str());
    return std::nullopt;
  }
  const std::optional<rusage> usage = process.Kill();
  if (!usage) return std::nullopt;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return Sample{usage->ru_maxrss / 1024.0, ms(usage->ru_utime), ms(usage->ru_stime)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A folder of its own for each program's home and XDG folders, so that
// neither a user's configuration nor a cache left by a previous run counts.
class PrivateHome {
 public:
  PrivateHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvenar-startup-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::create_directory(path_ / "runtime");
    std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
  }
  ~PrivateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  Environment For(const std::string& display) const {
    Environment environment = Environment::Inherited();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "SESSION_MANAGER", "QT_SCALE_FACTOR"}) {
      environment.Unset(name);
    }
    environment.Set("HOME", path_.string());
    environment.Set("XDG_RUNTIME_DIR", (path_ / "runtime").string());
    environment.Set("DISPLAY", display);
    environment.Set("QT_QPA_PLATFORM", "xcb");
    return environment;
  }

 private:
  std::filesystem::path path_;
};

int Run(int runs) {
  VirtualDisplay server(TOLVENAR_XVFB, 30s);
  XConnection display(server.Name());
  const PrivateHome home;
  const Environment environment = home.For(server.Name());

  struct Program {
    const char* label;
    const char* path;
    std::vector<double> peakMiB;
    std::vector<double> cpuMs;
  };
  Program programs[] = {{"bare Qt window", TOLVENAR_BARE_WINDOW, {}, {}},
                        {"avr-tolvenar", TOLVENAR_TOOL, {}, {}},
                        {"window + label", TOLVENAR_LABEL_WINDOW, {}, {}}};

  std::printf("start-up until the window is up, on Xvfb %s, %d runs each after one warm-up\n",
              server.Name().c_str(), runs);
  std::printf("%-4s %-16s %10s %10s %10s %10s\n", "run", "program", "peak MiB", "CPU ms", "user ms",
              "sys ms");
  for (int run = 0; run <= runs; ++run) {
    // Taking turns spreads the machine's own ups and downs over both.
    for (Program& program : programs) {
      const std::optional<Sample> sample = Measure(display, program.path, environment);
      if (!sample) return 1;
      if (run == 0) continue;
      program.peakMiB.push_back(sample->peakMiB);
      program.cpuMs.push_back(sample->CpuMs());
      std::printf("%-4d %-16s %10.1f %10.1f %10.1f %10.1f\n", run, program.label, sample->peakMiB,
                  sample->CpuMs(), sample->userMs, sample->systemMs);
    }
  }

  std::printf("\nmedians\n");
  for (const Program& program : programs) {
    std::printf("     %-16s %10.1f %10.1f\n", program.label, Median(program.peakMiB),
                Median(program.cpuMs));
  }
  const Program& bare = programs[0];
  const Program& tool = programs[1];
  const Program& label = programs[2];
  std::printf("ratios (peak memory, CPU time)\n");
  std::printf("     avr-tolvenar / bare Qt window   %5.2f %5.2f\n",
              Median(tool.peakMiB) / Median(bare.peakMiB), Median(tool.cpuMs) / Median(bare.cpuMs));
  std::printf("     window + label / bare Qt window %5.2f %5.2f\n",
              Median(label.peakMiB) / Median(bare.peakMiB),
              Median(label.cpuMs) / Median(bare.cpuMs));
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  int runs = 11;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: startup_bench [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "startup_bench: --runs needs a number above 0\n");
    return 2;
  }
  try {
    return Run(runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "startup_bench: %s\n", error.what());
    return 1;
  }
}
