// The POSIX (termios) serial port. Its system calls go through os::PosixCalls so
// that tests can inject interrupted, short and late calls.
#pragma once

#include <memory>
#include <string>

#include "link/serial_port.h"
#include "os/posix_calls.h"

namespace tolvenar::link {

std::unique_ptr<PortOpener> MakePosixPortOpener(
    std::string path, std::shared_ptr<const os::PosixCalls> calls = os::SystemCalls());

}  // namespace tolvenar::link
