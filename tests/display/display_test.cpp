// The built tool on a real X server (an Xvfb started and ended here), against
// the simulated programmer, checked the way a person meets it: what the X
// server tells a window manager about its windows (titles, size hints, icon),
// its pixels, what it leaves in the user's folders, and how it exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool_window.h"
#include "x_session.h"

namespace tolvenar::display_test {
namespace {

using namespace std::chrono_literals;
using namespace xsession;
namespace fs = std::filesystem;

// Generous: the machine may be busy and the tool may run under the sanitizers.
constexpr auto kStartTimeout = 90s;
constexpr auto kStepTimeout = 30s;

constexpr const char* kTitle = kToolTitle;
constexpr int kClientWidth = kToolWidth;
constexpr int kClientHeight = kToolHeight;

// Centres of controls in the window, from the layout.
constexpr Point kReadChip{72, 84};       // Button1
constexpr Point kChipErase{72, 204};     // Button2
constexpr Point kWriteFlash{72, 260};    // Button5
constexpr Point kBrowseImage{516, 260};  // Button8

// A home, configuration, cache, data, state and runtime folder of the tool's
// own, removed afterwards.
class PrivateFolders {
 public:
  PrivateFolders() {
    std::string pattern = (fs::temp_directory_path() / "tolvenar-display-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"home", "config", "cache", "data", "state", "runtime"}) {
      fs::create_directory(root_ / folder);
    }
    // The runtime folder must be the user's alone, or Qt complains about it.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  ~PrivateFolders() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;

  fs::path Path(const char* folder) const { return root_ / folder; }

  // With xdgFolders false only HOME is set, so that Qt and the libraries it
  // uses fall back on the folders inside it, as they do for most users.
  void Apply(Environment& environment, bool xdgFolders) const {
    environment.Set("HOME", Path("home").string());
    environment.Set("XDG_RUNTIME_DIR", Path("runtime").string());
    const std::pair<const char*, const char*> xdg[] = {{"XDG_CONFIG_HOME", "config"},
                                                       {"XDG_CACHE_HOME", "cache"},
                                                       {"XDG_DATA_HOME", "data"},
                                                       {"XDG_STATE_HOME", "state"}};
    for (const auto& [variable, folder] : xdg) {
      if (xdgFolders) {
        environment.Set(variable, Path(folder).string());
      } else {
        environment.Unset(variable);
      }
    }
  }

  // Everything that appeared in any of the folders.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const fs::path relative = fs::relative(entry.path(), root_);
      if (std::distance(relative.begin(), relative.end()) > 1) found.push_back(relative.string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path root_;
};

// The simulated programmer on its pseudo-terminal.
class Simulator {
 public:
  explicit Simulator(const char* chip) : process_(Options(chip)) {
    port_ = process_.ReadLine(In(kStepTimeout)).value_or("");
  }
  const std::string& Port() const { return port_; }

 private:
  static ProcessOptions Options(const char* chip) {
    ProcessOptions options;
    options.argv = {TOLVENAR_SIM, "--chip", chip};
    options.pipeStdin = true;  // it ends when this pipe closes
    options.pipeStdout = true;
    return options;
  }
  Process process_;
  std::string port_;
};

struct ToolRun {
  std::vector<std::string> arguments;
  std::string port;
  bool xdgFolders = false;
};

class RealDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<VirtualDisplay>(TOLVENAR_XVFB, kStartTimeout);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    x_ = std::make_unique<XConnection>(server_->Name());
    windows_ = std::make_unique<ToolWindows>(*x_, kStepTimeout);
  }

  void TearDown() override {
    if (HasFailure() && windows_->Program() != nullptr) {
      std::ifstream log(stderrPath_);
      std::cerr << "--- the tool's standard error ---\n" << log.rdbuf() << "\n";
    }
    windows_->End();
  }

  // Starts the tool and waits for its window.
  xcb_window_t Start(const ToolRun& run) {
    ProcessOptions options;
    options.argv = {TOLVENAR_TOOL};
    options.argv.insert(options.argv.end(), run.arguments.begin(), run.arguments.end());
    for (const char* variable : {"QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "QT_STYLE_OVERRIDE",
                                 "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS"}) {
      options.environment.Unset(variable);
    }
    options.environment.Set("DISPLAY", server_->Name());
    options.environment.Set("QT_QPA_PLATFORM", "xcb");
    options.environment.Set("TOLVENAR_COM1", run.port);
    folders_.Apply(options.environment, run.xdgFolders);
    stderrPath_ = folders_.Path("home").parent_path() / "tool-stderr.txt";
    options.stderrPath = stderrPath_.string();
    return windows_->Start(std::move(options), kStartTimeout);
  }

  std::string Shown() { return windows_->Shown(); }
  std::optional<xcb_window_t> WaitForWindow(std::string_view title) {
    return windows_->WaitForWindow(title);
  }
  void Click(xcb_window_t window, Point at) { windows_->Click(window, at); }

  // Read Chip, then waits until the chip's name shows in blue and the window
  // has stopped changing; returns its pixels then.
  std::vector<std::uint8_t> ReadChip(xcb_window_t window) {
    Click(window, kReadChip);
    const bool named = WaitFor(In(kStepTimeout), [&] { return ShowsDeviceName(window); });
    EXPECT_TRUE(named) << "no chip name appeared after Read Chip";
    std::vector<std::uint8_t> last = x_->Pixels(window);
    WaitFor(In(kStepTimeout), [&] {
      std::this_thread::sleep_for(200ms);
      std::vector<std::uint8_t> now = x_->Pixels(window);
      const bool settled = now == last;
      last = std::move(now);
      return settled;
    });
    return last;
  }

  bool ShowsDeviceName(xcb_window_t window) { return windows_->ShowsDeviceName(window); }
  void ExpectBoxTitled(xcb_window_t window, Point button, const char* title) {
    windows_->ExpectBoxTitled(window, button, title);
  }
  std::optional<int> CloseWindow(xcb_window_t window) { return windows_->CloseWindow(window); }

  static inline std::unique_ptr<VirtualDisplay> server_;
  std::unique_ptr<XConnection> x_;
  PrivateFolders folders_;
  fs::path stderrPath_;
  std::unique_ptr<ToolWindows> windows_;
};

TEST_F(RealDisplay, WindowAndBoxesAsTheWindowManagerSeesThem) {
  Simulator simulator("Mega32");
  ASSERT_FALSE(simulator.Port().empty());
  const xcb_window_t window = Start({{}, simulator.Port(), false});

  EXPECT_EQ(x_->Text(window, "WM_NAME"), kTitle);
  EXPECT_EQ(x_->Text(window, "_NET_WM_NAME"), kTitle);
  const Rect area = x_->Geometry(window);
  EXPECT_EQ(area.width, kClientWidth);
  EXPECT_EQ(area.height, kClientHeight);
  const SizeHints hints = x_->NormalHints(window);
  EXPECT_EQ(hints.minimum, std::make_pair(kClientWidth, kClientHeight));
  EXPECT_EQ(hints.maximum, std::make_pair(kClientWidth, kClientHeight));

  std::set<int> iconSizes;
  for (const IconImage& icon : x_->Icon(window)) {
    EXPECT_EQ(icon.width, icon.height);
    EXPECT_TRUE(std::any_of(icon.argb.begin(), icon.argb.end(),
                            [](std::uint32_t pixel) { return (pixel >> 24) == 0xFF; }))
        << icon.width << " px icon is blank";
    iconSizes.insert(icon.width);
  }
  EXPECT_EQ(iconSizes, (std::set<int>{16, 24, 32, 48, 64}));

  ReadChip(window);
  ExpectBoxTitled(window, kChipErase, "Confirm");
  ExpectBoxTitled(window, kWriteFlash, "Error");  // no file name in Edit1
  ExpectBoxTitled(window, kBrowseImage, "Open");  // closing the dialog cancels it

  EXPECT_EQ(CloseWindow(window), 0);
  // A browse, a cancel and a close leave nothing behind in the user's folders.
  EXPECT_EQ(folders_.Leftovers(), std::vector<std::string>{});
}

// The box names "COM1" only; a user who started the tool from a terminal also
// learns there which device it is and why it cannot be opened.
TEST_F(RealDisplay, PortThatCannotBeOpenedShowsAnInformationBox) {
  const xcb_window_t window = Start({{}, "/nonexistent/tolvenar-COM1", true});
  ExpectBoxTitled(window, kReadChip, "Information");
  EXPECT_EQ(CloseWindow(window), 0);
  EXPECT_EQ(folders_.Leftovers(), std::vector<std::string>{});
  std::ostringstream terminal;
  terminal << std::ifstream(stderrPath_).rdbuf();
  EXPECT_NE(terminal.str().find("cannot open /nonexistent/tolvenar-COM1 (COM1): No such file or "
                                "directory"),
            std::string::npos)
      << terminal.str();
}

// Qt reads options of its own from a program's arguments (-reverse mirrors the
// window); the tool takes none, so they must change nothing.
TEST_F(RealDisplay, ArgumentsChangeNothing) {
  Simulator simulator("Tiny2313");
  ASSERT_FALSE(simulator.Port().empty());
  const xcb_window_t plain = Start({{}, simulator.Port(), false});
  const Rect plainArea = x_->Geometry(plain);
  const std::vector<std::uint8_t> expected = ReadChip(plain);
  EXPECT_EQ(CloseWindow(plain), 0);

  const xcb_window_t window = Start({{"-reverse", "-style", "Windows", "-qwindowtitle", "Other",
                                      "-qwindowgeometry", "200x100+0+0", "--help"},
                                     simulator.Port(),
                                     true});
  EXPECT_EQ(x_->Text(window, "WM_NAME"), kTitle);
  EXPECT_EQ(x_->Text(window, "_NET_WM_NAME"), kTitle);
  EXPECT_EQ(x_->Geometry(window), plainArea);
  const std::vector<std::uint8_t> shown = ReadChip(window);
  ASSERT_EQ(shown.size(), expected.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < shown.size(); i += 4) {
    if (!std::equal(&shown[i], &shown[i] + 3, &expected[i])) ++differing;
  }
  EXPECT_EQ(differing, 0u) << "pixels differ from the window started without arguments";
  EXPECT_EQ(CloseWindow(window), 0);
  EXPECT_EQ(folders_.Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvenar::display_test
