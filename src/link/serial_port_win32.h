// The Win32 serial port. Its calls go through os::Win32Calls so that tests can
// record them and inject failing, stalled and late ones.
#pragma once

#include <memory>
#include <string>

#include "link/serial_port.h"
#include "os/win32_calls.h"

namespace tolvenar::link {

// path: a device path such as "\\.\COM1" (see PortDevicePath).
std::unique_ptr<PortOpener> MakeWin32PortOpener(
    std::string path, std::shared_ptr<const os::Win32Calls> calls = os::SystemCalls());

}  // namespace tolvenar::link
