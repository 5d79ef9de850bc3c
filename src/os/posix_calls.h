// The system calls that the POSIX backends (the serial port and the image
// files) make, and the clock they time out by, in one table. The defaults are
// the real ones; tests put their own in place to inject interrupted, short,
// failing or late calls.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

namespace tolvenar::os {

struct PosixCalls {
  using Clock = std::chrono::steady_clock;

  std::function<int(const char*, int, mode_t)> open = [](const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
  };
  std::function<int(int)> close = ::close;
  std::function<ssize_t(int, void*, std::size_t)> read = ::read;
  std::function<ssize_t(int, const void*, std::size_t)> write = ::write;
  std::function<int(pollfd*, nfds_t, const timespec*, const sigset_t*)> ppoll = ::ppoll;
  std::function<int(int, unsigned long, void*)> ioctl =
      [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); };
  std::function<int(int, int)> flock = ::flock;
  std::function<int(int, termios*)> tcgetattr = ::tcgetattr;
  std::function<int(int, int, const termios*)> tcsetattr = ::tcsetattr;
  std::function<int(int, int)> tcflush = ::tcflush;
  std::function<int(int, struct stat*)> fstat = [](int fd, struct stat* info) {
    return ::fstat(fd, info);
  };
  std::function<int(const char*, struct stat*)> stat = [](const char* path, struct stat* info) {
    return ::stat(path, info);
  };
  std::function<int(int)> fsync = ::fsync;
  std::function<int(int, mode_t)> fchmod = ::fchmod;
  std::function<int(const char*, int)> access = ::access;
  std::function<int(const char*, const char*)> rename = ::rename;
  std::function<int(const char*)> unlink = ::unlink;
  std::function<Clock::time_point()> now = Clock::now;
};

// The machine's own calls, shared by every backend that is not given others.
inline std::shared_ptr<const PosixCalls> SystemCalls() {
  static const auto calls = std::make_shared<const PosixCalls>();
  return calls;
}

}  // namespace tolvenar::os
