// The tool's windows on a private X server, as a person meets them and as
// the tests check them: the real-display tests (tests/display) and the
// Windows packages under Wine (tests/wine/window). The program is started,
// its first window is its main window, boxes open on a click and close as
// their close button closes them, and the program exits on a window-manager
// close.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "x_session.h"

namespace tolvenar::xsession {

inline constexpr char kToolTitle[] = "AVR Tolvenar";
inline constexpr int kToolWidth = 536;
inline constexpr int kToolHeight = 347;

// A point in the window, as its layout places the controls.
struct Point {
  int x, y;
};

class ToolWindows {
 public:
  ToolWindows(XConnection& x, std::chrono::milliseconds stepTimeout) : x_(x), step_(stepTimeout) {}

  // Starts the program and waits for its first window, which is the main
  // window whatever its title; throws when none comes up in time, and at once
  // when the program ends first (a loader that cannot start it, say), so that
  // a program that will never show a window does not cost the whole wait.
  xcb_window_t Start(ProcessOptions options, std::chrono::milliseconds startTimeout) {
    program_ = std::make_unique<Process>(std::move(options));
    std::optional<int> ended;
    const std::optional<xcb_window_t> window =
        WaitFor(In(startTimeout), [&]() -> std::optional<xcb_window_t> {
          const std::vector<xcb_window_t> shown = x_.ViewableWindowsOf(program_->Pid());
          if (!shown.empty()) return shown.front();
          ended = program_->Wait(Clock::now());
          return ended ? std::optional<xcb_window_t>(XCB_WINDOW_NONE) : std::nullopt;
        });
    if (ended) {
      throw std::runtime_error("the program ended with exit code " + std::to_string(*ended) +
                               " before its window came up");
    }
    if (!window) throw std::runtime_error("the tool's window did not come up");
    return *window;
  }

  Process* Program() { return program_.get(); }
  void End() { program_.reset(); }

  // The titles of the program's windows on the screen, for failure messages.
  std::string Shown() {
    std::string titles = " shown:";
    for (const xcb_window_t window : x_.ViewableWindowsOf(program_->Pid())) {
      titles += " \"" + x_.Text(window, "_NET_WM_NAME") + '"';
    }
    return titles;
  }

  std::optional<xcb_window_t> WaitForWindow(std::string_view title) {
    return WaitFor(In(step_), [&] { return x_.ViewableWindowTitled(program_->Pid(), title); });
  }

  bool WaitUntilGone(xcb_window_t window) {
    return WaitFor(In(step_), [&] {
      const std::vector<xcb_window_t> shown = x_.ViewableWindowsOf(program_->Pid());
      return std::find(shown.begin(), shown.end(), window) == shown.end();
    });
  }

  void Click(xcb_window_t window, Point at) { x_.Click(window, at.x, at.y); }

  // Opens a box or dialog with a click, checks its title as the window
  // manager reads it, and closes it the way its close button does.
  void ExpectBoxTitled(xcb_window_t window, Point button, const char* title) {
    SCOPED_TRACE(title);
    Click(window, button);
    const std::optional<xcb_window_t> box = WaitForWindow(title);
    ASSERT_TRUE(box.has_value()) << "no window titled \"" << title << "\" appeared;" << Shown();
    EXPECT_EQ(x_.Text(*box, "WM_NAME"), title);
    EXPECT_EQ(x_.Text(*box, "_NET_WM_NAME"), title);
    x_.Close(*box);
    EXPECT_TRUE(WaitUntilGone(*box));
  }

  // The blue of DeviceName, in the area it takes after a chip is found.
  bool ShowsDeviceName(xcb_window_t window) {
    const std::vector<std::uint8_t> pixels = x_.Pixels(window);
    if (pixels.size() < std::size_t{kToolWidth} * kToolHeight * 4) return false;
    // 32 bits a pixel, blue first.
    auto pixel = [&](int x, int y) { return &pixels[4 * std::size_t(y * kToolWidth + x)]; };
    for (int y = 34; y < 59; ++y) {
      for (int x = 8; x < 140; ++x) {
        const std::uint8_t* bgr = pixel(x, y);
        if (bgr[0] >= 200 && bgr[1] <= 60 && bgr[2] <= 60) return true;
      }
    }
    return false;
  }

  // Closes the window as a window manager does; the program's exit code.
  std::optional<int> CloseWindow(xcb_window_t window) {
    x_.Close(window);
    return program_->Wait(In(step_));
  }

 private:
  XConnection& x_;
  std::chrono::milliseconds step_;
  std::unique_ptr<Process> program_;
};

}  // namespace tolvenar::xsession
