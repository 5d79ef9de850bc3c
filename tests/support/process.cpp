/*
 * Starts test programs with posix_spawn and owns their process ids and the parent's ends of
 * optional stdin and stdout pipes. Environment builds the "NAME=value" list, by default from the
 * caller's own environment. ReadLine buffers standard output in pending_ and hands it out line by
 * line; Wait polls without blocking through WaitFor and caches the exit code, so the process is
 * reaped once. End closes standard input, sends SIGTERM, waits out the grace period, then SIGKILL,
 * and the destructor runs it before closing standard output; Kill reaps with wait4 to report
 * resource use.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "os/retry.h"

extern char** environ;

namespace tolvenar::testing {

namespace {

using namespace std::chrono_literals;

// How long End waits after SIGTERM before it sends SIGKILL.
constexpr auto kEndGrace = 5s;

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Both ends close on exec; the child gets its end through dup2, which clears that.
std::pair<int, int> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) ThrowErrno(errno, "pipe2");
  return {fds[0], fds[1]};
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Signal N becomes 128 + N, so SIGKILL (9) gives 137; other statuses give -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// --- Environment -----------------------------------------------------------

Environment Environment::Inherited() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment.entries_.emplace_back(*entry);
  return environment;
}

void Environment::Set(std::string_view name, std::string_view value) {
  Unset(name);
  // Unsetting first keeps one entry per name; the new one goes last.
  entries_.push_back(std::string(name) + '=' + std::string(value));
}

void Environment::Unset(std::string_view name) {
  std::erase_if(entries_, [name](const std::string& entry) {
    // The '=' must follow the name directly, so Unset("PATH") keeps "PATHEXT=..."; the size test
    // makes entry[name.size()] exist.
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
}

// --- Process ---------------------------------------------------------------

Process::Process(ProcessOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("no program to start");
  FileActions actions;
  std::pair<int, int> in{-1, -1};
  std::pair<int, int> out{-1, -1};
  if (options.pipeStdin) {
    in = MakePipe();
    // The child reads from the pipe's read end; the parent keeps the write end as stdinFd_. A
    // stdin pipe wins over stdinPath.
    posix_spawn_file_actions_adddup2(actions.Get(), in.first, STDIN_FILENO);
  }
  if (!options.pipeStdin && !options.stdinPath.empty()) {
    posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, options.stdinPath.c_str(),
                                     O_RDONLY, 0);
  }
  if (options.pipeStdout) {
    out = MakePipe();
    posix_spawn_file_actions_adddup2(actions.Get(), out.second, STDOUT_FILENO);
  }
  if (!options.pipeStdout && !options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  // These point into the strings of options.argv and the local copy of the entries, which live
  // until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = options.environment.Entries();
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // posix_spawn returns its error number instead of setting errno; argv[0] is used as a path, with
  // no search.
  const int error = posix_spawn(&pid_, argv[0], actions.Get(), nullptr, argv.data(), envp.data());
  // The parent drops the child's ends whatever the outcome, so the child's exit ends standard
  // output for ReadLine and closing stdinFd_ ends the child's input.
  CloseFd(in.first);
  CloseFd(out.second);
  stdinFd_ = in.second;
  stdoutFd_ = out.first;
  // A throwing constructor runs no destructor, so the parent's ends are closed here.
  if (error != 0) {
    CloseFd(stdinFd_);
    CloseFd(stdoutFd_);
    ThrowErrno(error, "cannot start " + options.argv[0]);
  }
}

// The moved-from object gets pid -1, so its destructor ends nothing.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdinFd_(std::exchange(other.stdinFd_, -1)),
      stdoutFd_(std::exchange(other.stdoutFd_, -1)),
      pending_(std::move(other.pending_)),
      exitCode_(other.exitCode_) {}

Process::~Process() {
  End();
  CloseFd(stdoutFd_);
}

std::optional<std::string> Process::ReadLine(Clock::time_point deadline) {
  for (;;) {
    // A complete buffered line is returned before any poll, so several lines from one read come
    // out one at a time; a last fragment with no line end is never returned.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stdoutFd_ < 0) return std::nullopt;
    pollfd ready{stdoutFd_, POLLIN, 0};
    const int polled = os::RetryOnInterrupt([&] {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left is recomputed on each retry after an interrupt and clamped to 0, so a passed
      // deadline polls without waiting.
      return poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    });
    // A timeout or poll error gives nothing, as does end of output below.
    if (polled <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t got =
        os::RetryOnInterrupt([&] { return read(stdoutFd_, buffer, sizeof buffer); });
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<int> Process::Wait(Clock::time_point deadline) {
  // A cached code is returned without waiting; after End or a move, pid -1 returns whatever was
  // cached, possibly nothing.
  if (exitCode_ || pid_ < 0) return exitCode_;
  return WaitFor(deadline, [this]() -> std::optional<int> {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // With WNOHANG waitpid returns 0 while the child runs, and WaitFor asks again every 20 ms
    // until the deadline.
    if (done == pid_) exitCode_ = ExitCodeOf(status);
    return exitCode_;
  });
}

void Process::End() {
  if (pid_ < 0) return;
  // A program that serves until its input ends may leave by itself first.
  CloseFd(stdinFd_);
  if (!exitCode_) {
    kill(pid_, SIGTERM);
    // If Wait has not reaped it within the grace period, SIGKILL and a blocking waitpid do.
    if (!Wait(In(std::chrono::duration_cast<std::chrono::milliseconds>(kEndGrace)))) {
      kill(pid_, SIGKILL);
      int status = 0;
      os::RetryOnInterrupt([&] { return waitpid(pid_, &status, 0); });
      exitCode_ = ExitCodeOf(status);
    }
  }
  pid_ = -1;
}

std::optional<rusage> Process::Kill() {
  // An already reaped process has no usage left to report.
  if (pid_ < 0 || exitCode_) return std::nullopt;
  CloseFd(stdinFd_);
  kill(pid_, SIGKILL);
  int status = 0;
  rusage usage{};
  // wait4 blocks until the killed child is reaped and fills usage; on failure pid_ stays set, so
  // End will still try again.
  if (os::RetryOnInterrupt([&] { return wait4(pid_, &status, 0, &usage); }) < 0) {
    return std::nullopt;
  }
  exitCode_ = ExitCodeOf(status);
  pid_ = -1;
  return usage;
}

}  // namespace tolvenar::testing
