// Programs started by the tests and the benchmarks: their environment, their
// standard streams, their exit codes, and ending them by their ids.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvenar::testing {

using Clock = std::chrono::steady_clock;

// Calls condition until it gives a value that tests true, or until the
// deadline; returns its last value. Waiting on conditions rather than for
// fixed times keeps the callers right on a slow or busy machine.
template <typename Condition>
auto WaitFor(Clock::time_point deadline, Condition condition) -> decltype(condition()) {
  for (;;) {
    auto value = condition();
    if (value || Clock::now() >= deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline Clock::time_point In(std::chrono::milliseconds duration) { return Clock::now() + duration; }

// A process environment as "NAME=value" entries.
class Environment {
 public:
  static Environment Inherited();
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  Environment environment = Environment::Inherited();
  bool pipeStdin = false;   // the process reads from a pipe that ends when the Process does
  std::string stdinPath;    // unless pipeStdin: a file for it to read; empty: the caller's
  bool pipeStdout = false;  // for ReadLine
  std::string stdoutPath;   // unless pipeStdout: a file for it; empty: the caller's
  std::string stderrPath;   // empty: the caller's standard error
};

// A started program. Dropping it ends the program by its id (SIGTERM, then
// SIGKILL after a grace period) and reaps it.
class Process {
 public:
  explicit Process(ProcessOptions options);  // throws std::system_error
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // The next line of standard output without its end, or nothing when the
  // output ends or the deadline passes first.
  std::optional<std::string> ReadLine(Clock::time_point deadline);
  // The exit code (128 + N after signal N), or nothing while the process
  // still runs at the deadline.
  std::optional<int> Wait(Clock::time_point deadline);
  // SIGTERM, then SIGKILL if it has not ended within the grace period.
  void End();
  // Stops the process at once (SIGKILL) and returns what it had used: its
  // CPU time to the microsecond and its peak resident memory.
  std::optional<rusage> Kill();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
  std::optional<int> exitCode_;
};

}  // namespace tolvenar::testing
