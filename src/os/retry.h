// The one place where an interrupted system call is made again.
#pragma once

#include <cerrno>

namespace tolvenar::os {

// A call that a signal interrupted (-1 with EINTR) did nothing, so it is made
// again; every other result, failures included, goes back to the caller. The
// call recomputes whatever time-out it passes, so a retry never waits longer
// than the first attempt meant to.
template <typename Call>
auto RetryOnInterrupt(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace tolvenar::os
