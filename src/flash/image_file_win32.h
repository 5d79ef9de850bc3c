// Image files on a Windows file system. Their calls go through Win32Calls so
// that tests can inject failing ones (a full disk, a flush or a move refused).
#pragma once

#include <memory>

#include "flash/image_file.h"
#include "link/win32_calls.h"

namespace tolvenar::flash {

std::unique_ptr<FileSystem> MakeWin32FileSystem(
    std::shared_ptr<const link::Win32Calls> calls = link::SystemCalls());

}  // namespace tolvenar::flash
