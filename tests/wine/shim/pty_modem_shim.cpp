// Preloaded into Wine for the Windows tests: a pseudo-terminal has no modem
// lines, so the modem-status ioctl fails on it, and Wine ends every
// WaitCommEvent at once when it cannot read them. Answering it for
// pseudo-terminals (every line up, as on a connected null-modem cable) lets
// the wait end when a byte arrives, as it does on a real port. Every other
// call passes through unchanged.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdarg>

namespace {

// Unix 98 pseudo-terminal slaves.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;

bool IsPseudoTerminal(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  const unsigned major = major(info.st_rdev);
  return major >= kFirstPtyMajor && major <= kLastPtyMajor;
}

using IoctlFunction = int (*)(int, unsigned long, ...);

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  static const auto next = reinterpret_cast<IoctlFunction>(::dlsym(RTLD_NEXT, "ioctl"));
  std::va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == TIOCMGET && argument != nullptr && IsPseudoTerminal(fd)) {
    *static_cast<int*>(argument) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    return 0;
  }
  return next(fd, request, argument);
}
