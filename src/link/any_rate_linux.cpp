/*
 * Sets a serial line to any rate with termios2: it clears the output and input baud fields, sets
 * BOTHER in both, and stores the rate in c_ispeed and c_ospeed.
 */
#include "link/any_rate_linux.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

namespace tolvenar::link {

bool SetAnyRate(int fd, std::uint32_t baud, const IoctlCall& ioctl) {
  termios2 line{};
  if (ioctl(fd, TCGETS2, &line) != 0) return false;
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  line.c_ispeed = baud;
  line.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &line) == 0;
}

}  // namespace tolvenar::link
