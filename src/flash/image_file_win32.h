// Image files on a Windows file system. Their calls go through os::Win32Calls so
// that tests can inject failing ones (a full disk, a flush or a move refused).
#pragma once

#include <memory>

#include "flash/image_file.h"
#include "os/win32_calls.h"

namespace tolvenar::flash {

std::unique_ptr<FileSystem> MakeWin32FileSystem(
    std::shared_ptr<const os::Win32Calls> calls = os::SystemCalls());

}  // namespace tolvenar::flash
