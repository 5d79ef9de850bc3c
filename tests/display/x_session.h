// Programs on a private X server, seen the way a window manager sees them:
// a virtual display (Xvfb) started and ended here, processes started on it
// and ended by their ids, and the windows, properties and pixels that the X
// server holds for them. Used by the real-display tests and the start-up
// benchmark.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvenar::xsession {

using Clock = std::chrono::steady_clock;

// Calls condition until it gives a value that tests true, or until the
// deadline; returns its last value. Waiting on conditions rather than for
// fixed times keeps the callers right on a slow or busy machine.
template <typename Condition>
auto WaitFor(Clock::time_point deadline, Condition condition) -> decltype(condition()) {
  for (;;) {
    auto value = condition();
    if (value || Clock::now() >= deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline Clock::time_point In(std::chrono::milliseconds duration) { return Clock::now() + duration; }

// A process environment as "NAME=value" entries.
class Environment {
 public:
  static Environment Inherited();
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  Environment environment = Environment::Inherited();
  bool pipeStdin = false;   // the process reads from a pipe that ends when the Process does
  bool pipeStdout = false;  // for ReadLine
  std::string stderrPath;   // empty: the caller's standard error
};

// A started program. Dropping it ends the program by its id (SIGTERM, then
// SIGKILL after a grace period) and reaps it.
class Process {
 public:
  explicit Process(ProcessOptions options);  // throws std::system_error
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // The next line of standard output without its end, or nothing when the
  // output ends or the deadline passes first.
  std::optional<std::string> ReadLine(Clock::time_point deadline);
  // The exit code (128 + N after signal N), or nothing while the process
  // still runs at the deadline.
  std::optional<int> Wait(Clock::time_point deadline);
  // SIGTERM, then SIGKILL if it has not ended within the grace period.
  void End();
  // Stops the process at once (SIGKILL) and returns what it had used: its
  // CPU time to the microsecond and its peak resident memory.
  std::optional<rusage> Kill();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
  std::optional<int> exitCode_;
};

// Xvfb on a free display number, with one 24-bit screen.
class VirtualDisplay {
 public:
  // Throws std::runtime_error when the server does not come up in time.
  explicit VirtualDisplay(const std::string& xvfbPath, std::chrono::milliseconds startTimeout);
  const std::string& Name() const { return name_; }  // ":N", for DISPLAY

 private:
  Process server_;
  std::string name_;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

inline void PrintTo(const Rect& rect, std::ostream* out) {
  *out << rect.width << 'x' << rect.height << '+' << rect.x << '+' << rect.y;
}

// WM_NORMAL_HINTS as far as the window's size goes.
struct SizeHints {
  std::optional<std::pair<int, int>> minimum;
  std::optional<std::pair<int, int>> maximum;
};

// One size of _NET_WM_ICON.
struct IconImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

// A connection to the display, with what the tests ask of it.
class XConnection {
 public:
  explicit XConnection(const std::string& display);  // throws std::runtime_error
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  // The viewable top-level windows whose _NET_WM_PID is pid, bottom first.
  std::vector<xcb_window_t> ViewableWindowsOf(pid_t pid);
  // The first of them whose title (_NET_WM_NAME) is title.
  std::optional<xcb_window_t> ViewableWindowTitled(pid_t pid, std::string_view title);

  // A text property as stored (WM_NAME is Latin-1, _NET_WM_NAME UTF-8).
  std::string Text(xcb_window_t window, std::string_view property);
  SizeHints NormalHints(xcb_window_t window);
  std::vector<IconImage> Icon(xcb_window_t window);
  // The window's area on the root window.
  Rect Geometry(xcb_window_t window);
  // The window's pixels as the server holds them (32 bits a pixel, row by row).
  std::vector<std::uint8_t> Pixels(xcb_window_t window);

  // A left click at a point of the window, through the XTEST extension.
  void Click(xcb_window_t window, int x, int y);
  // What a window manager sends when the user closes a window (WM_DELETE_WINDOW).
  void Close(xcb_window_t window);

 private:
  xcb_atom_t Atom(std::string_view name);
  std::vector<std::uint8_t> Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                     std::uint8_t& format);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace tolvenar::xsession
