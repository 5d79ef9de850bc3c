// What the simulated devices share below their own rules: a pseudo-terminal
// for the tool to open as its serial port, and a thread priority that keeps a
// device's answers on time on a loaded machine.
#pragma once

#include <string>

#include "os/unique_fd.h"

namespace tolvenar::pty {

struct PseudoTerminal {
  os::UniqueFd master;  // the device's side, non-blocking
  // Held open for the device's whole life: with no slave open, Linux hangs
  // the master up (EIO, endless POLLHUP) between the tool's per-exchange
  // opens. Never read and never locked, so the tool's own lock succeeds.
  os::UniqueFd slave;
  std::string path;  // the slave's, for TOLVENAR_COM1
};

// A raw 8N1 line at 115200 baud. Throws std::system_error when the system
// refuses: a device without its pseudo-terminal is of no use to anybody.
PseudoTerminal OpenPseudoTerminal();

// A real device is not slowed down by the PC's load; at a real-time priority
// neither are a simulated one's answers. Needs the privilege (root or an
// rtprio limit); false without it, and the calling thread carries on as it was.
bool RaiseToRealTime(int priority);

}  // namespace tolvenar::pty
