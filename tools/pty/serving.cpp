/*
 * Blocks the stop signals into a signalfd, keeps a symbolic link to the port for the program's
 * lifetime, and waits in one poll loop for a stop signal, the end of piped standard input, or a
 * tick. StopSignals must exist before ServeUntilTold runs, since its descriptor is the one the
 * loop watches.
 */
#include "pty/serving.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "os/retry.h"

namespace tolvenar::pty {

StopSignals::StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // pthread_sigmask returns its error number instead of setting errno, so that number goes into
  // the exception.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  fd_ = os::UniqueFd(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
}

PortLink::PortLink(std::string link, std::string target)
    : link_(std::move(link)), target_(std::move(target)) {
  struct stat st {};
  // Only a symbolic link is removed; a regular file at that path makes symlink fail with EEXIST
  // and the constructor throw.
  if (::lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link_.c_str());
  if (::symlink(target_.c_str(), link_.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "symlink " + link_);
  }
}

PortLink::~PortLink() {
  std::array<char, 4096> current{};
  // readlink does not end its result with a null, so len bounds the comparison; a link now
  // pointing elsewhere is left in place.
  const ssize_t len = ::readlink(link_.c_str(), current.data(), current.size() - 1);
  if (len >= 0 && std::string_view(current.data(), static_cast<std::size_t>(len)) == target_) {
    ::unlink(link_.c_str());
  }
}

namespace {

// Only a pipe (or socket) tells of a parent that wants an end through EOF; a
// terminal or /dev/null says nothing and is left alone.
bool StdinIsPipe() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

void ServeUntilTold(const StopSignals& signals, std::optional<std::chrono::milliseconds> every,
                    const std::function<void()>& onTick) {
  bool watchStdin = StdinIsPipe();
  // poll takes -1 as waiting forever, so without every no tick fires; 250 ms gives a timeout of
  // 250.
  const int timeout = every ? static_cast<int>(every->count()) : -1;
  for (;;) {
    std::array<pollfd, 2> fds{{{signals.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    const int ready =
        os::RetryOnInterrupt([&] { return ::poll(fds.data(), watchStdin ? 2 : 1, timeout); });
    if (ready < 0) return;
    if (ready == 0) {
      if (onTick) onTick();
      continue;
    }
    if (fds[0].revents != 0) return;
    if (watchStdin && fds[1].revents != 0) {
      std::array<char, 512> sink{};
      const ssize_t got =
          os::RetryOnInterrupt([&] { return ::read(STDIN_FILENO, sink.data(), sink.size()); });
      if (got == 0) return;
      // A read error other than EAGAIN stops watching stdin, so the loop goes on serving on the
      // signal descriptor alone.
      if (got < 0 && errno != EAGAIN) watchStdin = false;
    }
  }
}

}  // namespace tolvenar::pty
