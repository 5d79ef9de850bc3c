// The built tool on a real X server (an Xvfb started and ended here), against
// the simulated programmer, checked the way a person meets it: what the X
// server tells a window manager about its windows (titles, size hints, icon),
// its pixels, what a screen reader reads of it on the accessibility bus, what
// it leaves in the user's folders, and how it exits. Each run without a
// session bus is made both with and without a dbus-launch that libdbus could
// autolaunch a bus with, whichever of the two the machine has.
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

#include "accessibility_bus.h"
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
  // For what the test itself keeps beside them (a bus, a stand-in program).
  const fs::path& Root() const { return root_; }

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
    for (const char* folder : kFolders) {
      for (const auto& entry : fs::recursive_directory_iterator(root_ / folder)) {
        found.push_back(fs::relative(entry.path(), root_).string());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  static constexpr const char* kFolders[] = {"home", "config", "cache", "data", "state", "runtime"};
  fs::path root_;
};

// Whether libdbus finds a dbus-launch (Debian package dbus-x11) to autolaunch
// a session bus with when none runs: it runs this path, then "dbus-launch" on PATH.
enum class DbusLaunch { Present, Absent };
constexpr char kDbusLaunch[] = "/usr/bin/dbus-launch";

std::string NameOf(DbusLaunch launch) {
  return launch == DbusLaunch::Present ? "WithDbusLaunch" : "WithoutDbusLaunch";
}
void PrintTo(DbusLaunch launch, std::ostream* out) { *out << NameOf(launch); }

// Stands in for the real dbus-launch on a machine without dbus-x11: it leaves
// in the home folder what the real one leaves there, and starts no bus.
constexpr char kDbusLaunchStandIn[] =
    "#!/bin/sh\n"
    "mkdir -p \"$HOME/.dbus/session-bus\" && echo \"$*\" > \"$HOME/.dbus/session-bus/stand-in\"\n"
    "exit 1\n";

// Makes the machine's dbus-launch present or absent for one program, whichever
// the machine is not: a stand-in on PATH, or the real one covered in a mount
// namespace of the program's own.
void ArrangeDbusLaunch(DbusLaunch wanted, const fs::path& folder, ProcessOptions& options) {
  const bool installed = fs::exists(kDbusLaunch);
  std::string path = "/usr/bin:/bin";
  if (wanted == DbusLaunch::Present && !installed) {
    const fs::path standIn = folder / "dbus-launch";
    std::ofstream(standIn) << kDbusLaunchStandIn;
    fs::permissions(standIn, fs::perms::owner_all);
    path = folder.string() + ":" + path;
  }
  options.environment.Set("PATH", path);
  if (wanted == DbusLaunch::Absent && installed) {
    std::vector<std::string> argv{"/usr/bin/unshare"};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    argv.insert(argv.end(),
                {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 std::string("mount --bind /dev/null ") + kDbusLaunch + " && exec \"$0\" \"$@\""});
    options.argv.insert(options.argv.begin(), argv.begin(), argv.end());
  }
}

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
  std::vector<std::string> arguments{};
  std::string port{};
  bool xdgFolders = false;
  DbusLaunch dbusLaunch = DbusLaunch::Present;
  std::string sessionBus{};  // DBUS_SESSION_BUS_ADDRESS; empty: not set
};

class DisplayFixture : public ::testing::Test {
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
    if (!run.sessionBus.empty()) {
      options.environment.Set("DBUS_SESSION_BUS_ADDRESS", run.sessionBus);
    }
    folders_.Apply(options.environment, run.xdgFolders);
    ArrangeDbusLaunch(run.dbusLaunch, folders_.Root(), options);
    stderrPath_ = folders_.Root() / "tool-stderr.txt";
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

// Without a session bus: the tool must start none, whether libdbus could
// autolaunch one or not, and leave nothing in the user's folders.
class RealDisplay : public DisplayFixture, public ::testing::WithParamInterface<DbusLaunch> {};

TEST_P(RealDisplay, WindowAndBoxesAsTheWindowManagerSeesThem) {
  Simulator simulator("Mega32");
  ASSERT_FALSE(simulator.Port().empty());
  const xcb_window_t window = Start({.port = simulator.Port(), .dbusLaunch = GetParam()});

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
TEST_P(RealDisplay, PortThatCannotBeOpenedShowsAnInformationBox) {
  const xcb_window_t window =
      Start({.port = "/nonexistent/tolvenar-COM1", .xdgFolders = true, .dbusLaunch = GetParam()});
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
TEST_P(RealDisplay, ArgumentsChangeNothing) {
  Simulator simulator("Tiny2313");
  ASSERT_FALSE(simulator.Port().empty());
  const xcb_window_t plain = Start({.port = simulator.Port(), .dbusLaunch = GetParam()});
  const Rect plainArea = x_->Geometry(plain);
  const std::vector<std::uint8_t> expected = ReadChip(plain);
  EXPECT_EQ(CloseWindow(plain), 0);

  const xcb_window_t window =
      Start({.arguments = {"-reverse", "-style", "Windows", "-qwindowtitle", "Other",
                           "-qwindowgeometry", "200x100+0+0", "--help"},
             .port = simulator.Port(),
             .xdgFolders = true,
             .dbusLaunch = GetParam()});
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

INSTANTIATE_TEST_SUITE_P(NoSessionBus, RealDisplay,
                         ::testing::Values(DbusLaunch::Present, DbusLaunch::Absent),
                         [](const auto& info) { return NameOf(info.param); });

// Where the tool finds a session bus that runs: named in the environment, as a
// desktop session names it, or as the user bus in XDG_RUNTIME_DIR.
enum class SessionBusAt { Environment, RuntimeFolder };
std::string NameOf(SessionBusAt at) {
  return at == SessionBusAt::Environment ? "InTheEnvironment" : "InTheRuntimeFolder";
}
void PrintTo(SessionBusAt at, std::ostream* out) { *out << NameOf(at); }

// The accessible objects of a role with a name.
std::vector<const Accessible*> Named(const Accessible& tree, std::string_view role) {
  std::vector<const Accessible*> found;
  for (const Accessible* object : tree.All()) {
    if (object->role == role && !object->name.empty()) found.push_back(object);
  }
  return found;
}

const Accessible* Find(const Accessible& tree, std::string_view role, std::string_view name) {
  for (const Accessible* object : Named(tree, role)) {
    if (object->name == name) return object;
  }
  return nullptr;
}

// For failure messages.
std::string Listing(const Accessible& tree) {
  std::string text;
  for (const Accessible* object : tree.All()) {
    text += object->role + " \"" + object->name + "\": " + object->description + "\n";
  }
  return text;
}

class ScreenReader : public DisplayFixture {
 protected:
  // The tool's accessible tree once it shows what wanted finds.
  template <typename Wanted>
  std::optional<Accessible> TreeShowing(const std::string& bus, Wanted wanted) {
    return WaitFor(In(kStepTimeout), [&]() -> std::optional<Accessible> {
      std::optional<Accessible> tree = ReadApplication(bus, windows_->Program()->Pid());
      if (tree && wanted(*tree)) return tree;
      return std::nullopt;
    });
  }

  // What a screen reader reads of the status bar once it reads text, or
  // the last it read when it never does; "" without a status bar.
  std::string StatusShowing(const std::string& bus, std::string_view text) {
    std::string read;
    TreeShowing(bus, [&](const Accessible& tree) {
      for (const Accessible* object : tree.All()) {
        if (object->role == "status bar") read = object->name;
      }
      return read == text;
    });
    return read;
  }
};

class AccessibleWindow : public ScreenReader, public ::testing::WithParamInterface<SessionBusAt> {};

// With a session bus, Qt's accessibility bridge works as on any desktop: what
// a screen reader reads of the controls, and of the bit boxes, whose
// descriptions are their tool tips.
TEST_P(AccessibleWindow, ControlsAndBitBoxesExplainThemselvesOnTheAccessibilityBus) {
  Simulator simulator("Mega88");
  ASSERT_FALSE(simulator.Port().empty());
  const bool userBus = GetParam() == SessionBusAt::RuntimeFolder;
  const fs::path busFolder = folders_.Root() / "bus";
  PrivateSessionBus bus(busFolder, userBus
                                       ? "unix:path=" + (folders_.Path("runtime") / "bus").string()
                                       : "unix:dir=" + busFolder.string());
  const std::string accessibility = bus.EnableAccessibility();
  const xcb_window_t window =
      Start({.port = simulator.Port(), .sessionBus = userBus ? "" : bus.Address()});

  std::optional<Accessible> tree = TreeShowing(accessibility, [](const Accessible& tree) {
    return Find(tree, "text", "Image file to write or verify") != nullptr;
  });
  ASSERT_TRUE(tree.has_value()) << "the window did not appear on the accessibility bus";
  for (const auto& [role, name] :
       {std::pair{"text", "Image file to write or verify"},
        std::pair{"text", "File to read the flash into"}, std::pair{"progress bar", "Progress"},
        std::pair{"push button", "Read Chip"},
        std::pair{"push button", "Browse for the image file"}}) {
    const Accessible* control = Find(*tree, role, name);
    ASSERT_NE(control, nullptr) << role << " " << name << " in\n" << Listing(*tree);
    EXPECT_FALSE(control->description.empty()) << name;
  }

  ReadChip(window);
  tree = TreeShowing(accessibility, [](const Accessible& tree) {
    return Find(tree, "check box", "RSTDISBL") != nullptr;
  });
  ASSERT_TRUE(tree.has_value()) << "no bit box appeared on the accessibility bus";
  // Every control, each of the 25 bit boxes of a Mega88 among them.
  for (const Accessible* object : tree->All()) {
    if (object->role == "application") continue;
    EXPECT_FALSE(object->name.empty() || object->description.empty())
        << object->role << " \"" << object->name << "\": " << object->description;
  }
  const std::vector<const Accessible*> boxes = Named(*tree, "check box");
  EXPECT_EQ(boxes.size(), 25u) << Listing(*tree);  // a Mega88 shows every box
  for (const Accessible* box : boxes) {
    EXPECT_TRUE(box->description.starts_with(box->name + ": ")) << box->description;
    EXPECT_TRUE(box->description.ends_with(
        "Checked: the bit is 1, unprogrammed. Unchecked: the bit is 0, programmed."))
        << box->description;
  }
  EXPECT_EQ(Find(*tree, "check box", "RSTDISBL")->description,
            "RSTDISBL: high fuse byte, bit 7.\n"
            "External reset disable: programmed, the RESET pin becomes an I/O pin and ISP can no "
            "longer reach the chip; only a high-voltage programmer can.\n"
            "Checked: the bit is 1, unprogrammed. Unchecked: the bit is 0, programmed.");

  EXPECT_EQ(CloseWindow(window), 0);
  // The user bus's socket is the test's own.
  EXPECT_EQ(folders_.Leftovers(),
            userBus ? std::vector<std::string>{"runtime/bus"} : std::vector<std::string>{});
}

// The status line is how every command reports its outcome; a screen reader
// announces it as the status bar's name changes.
TEST_F(ScreenReader, HearsEachCommandsOutcomeInTheStatusBar) {
  Simulator simulator("Tiny2313");
  ASSERT_FALSE(simulator.Port().empty());
  const fs::path busFolder = folders_.Root() / "bus";
  PrivateSessionBus bus(busFolder, "unix:dir=" + busFolder.string());
  const std::string accessibility = bus.EnableAccessibility();
  const xcb_window_t window = Start({.port = simulator.Port(), .sessionBus = bus.Address()});
  // Before any command, the status bar names itself.
  EXPECT_EQ(StatusShowing(accessibility, "Status"), "Status");

  ReadChip(window);
  EXPECT_EQ(StatusShowing(accessibility, "Device found."), "Device found.");
  ExpectBoxTitled(window, kChipErase, "Confirm");  // closed: the erase is cancelled
  EXPECT_EQ(StatusShowing(accessibility, "Device erasing is canceled."),
            "Device erasing is canceled.");
  ExpectBoxTitled(window, kWriteFlash, "Error");  // no file name in Edit1
  EXPECT_EQ(StatusShowing(accessibility, "Incorrect file name."), "Incorrect file name.");

  EXPECT_EQ(CloseWindow(window), 0);
}

INSTANTIATE_TEST_SUITE_P(SessionBus, AccessibleWindow,
                         ::testing::Values(SessionBusAt::Environment, SessionBusAt::RuntimeFolder),
                         [](const auto& info) { return NameOf(info.param); });

}  // namespace
}  // namespace tolvenar::display_test
