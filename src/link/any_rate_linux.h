// Any line rate a Linux serial driver makes, not only the few that termios
// names (it has no constant for 250000 baud): the kernel's termios2 with
// BOTHER. Apart from the rest of the POSIX backend because the kernel's
// termios headers and the C library's cannot be included together.
#pragma once

#include <cstdint>
#include <functional>

namespace tolvenar::link {

using IoctlCall = std::function<int(int, unsigned long, void*)>;

// Sets the terminal's line, both directions, to baud; the other settings stay.
// False (errno set) when the driver refuses.
bool SetAnyRate(int fd, std::uint32_t baud, const IoctlCall& ioctl);

}  // namespace tolvenar::link
