/*
 * Opens a pseudo-terminal pair set up as a raw line, and lets a thread ask for FIFO real-time
 * scheduling. Every failing system call in OpenPseudoTerminal becomes a std::system_error through
 * CheckFd or Check, which read errno, so each check must run straight after its call.
 */
#include "pty/pseudo_terminal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tolvenar::pty {
namespace {

int CheckFd(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

void Check(int result, const char* what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PseudoTerminal OpenPseudoTerminal() {
  PseudoTerminal pty;
  // O_NOCTTY keeps the new master from becoming the process's controlling terminal.
  pty.master = os::UniqueFd(CheckFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
  Check(::grantpt(pty.master.Get()), "grantpt");
  Check(::unlockpt(pty.master.Get()), "unlockpt");
  std::array<char, 128> name{};
  Check(::ptsname_r(pty.master.Get(), name.data(), name.size()), "ptsname_r");
  pty.path = name.data();

  // The slave must be open before its line settings can be read and changed, since tcgetattr and
  // tcsetattr work on a descriptor.
  pty.slave =
      os::UniqueFd(CheckFd(::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), "open slave"));
  termios tio{};
  Check(::tcgetattr(pty.slave.Get(), &tio), "tcgetattr");
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B115200);
  Check(::tcsetattr(pty.slave.Get(), TCSANOW, &tio), "tcsetattr");

  const int flags = ::fcntl(pty.master.Get(), F_GETFL);
  // A failed F_GETFL is turned into -1, so Check throws with that call's errno and F_SETFL never
  // runs with a bad flag set.
  Check(flags < 0 ? -1 : ::fcntl(pty.master.Get(), F_SETFL, flags | O_NONBLOCK), "fcntl");
  return pty;
}

bool RaiseToRealTime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace tolvenar::pty
