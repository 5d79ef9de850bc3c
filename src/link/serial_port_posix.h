// The POSIX (termios) serial port. Its system calls sit behind PosixCalls so
// that tests can inject interrupted and short calls.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>

#include "link/serial_port.h"

namespace tolvenar::link {

struct PosixCalls {
  std::function<int(pollfd*, nfds_t, const timespec*, const sigset_t*)> ppoll = ::ppoll;
  std::function<ssize_t(int, void*, std::size_t)> read = ::read;
  std::function<ssize_t(int, const void*, std::size_t)> write = ::write;
};

std::unique_ptr<PortOpener> MakePosixPortOpener(std::string path, PosixCalls calls = {});

}  // namespace tolvenar::link
