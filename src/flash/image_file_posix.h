// Image files on a POSIX file system. Their system calls go through
// os::PosixCalls so that tests can inject interrupted, short and failing calls.
#pragma once

#include <memory>

#include "flash/image_file.h"
#include "os/posix_calls.h"

namespace tolvenar::flash {

std::unique_ptr<FileSystem> MakePosixFileSystem(
    std::shared_ptr<const os::PosixCalls> calls = os::SystemCalls());

}  // namespace tolvenar::flash
