// Programs on a private X server, seen the way a window manager sees them:
// a virtual display (Xvfb) started and ended here, processes started on it
// (support/process.h), and the windows, properties and pixels that the X
// server holds for them. Used by the real-display tests and the start-up
// benchmark.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace tolvenar::xsession {

using testing::Clock;
using testing::Environment;
using testing::In;
using testing::Process;
using testing::ProcessOptions;
using testing::WaitFor;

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
