// The Windows packages under Wine, on a private X server, against the
// simulated programmer behind Wine's COM1: the program from the portable zip
// unpacked into a folder whose name is not ASCII, seen as a window manager
// sees it, through a chip read and a Write, Verify and Read FLASH round trip
// with such file names; a run that must leave the registry and drive C: as
// they were; and the installer, silent, for the current user and for all
// users, run twice, and undone by its uninstaller after the user changed the
// program's folder.
//
// tests/wine/run-wine-tests.sh sets WINEPREFIX, TOLVENAR_WINDOWS_PACKAGES
// (the folder of the zip and the installer) and TOLVENAR_SIM_CONTROL, and
// preloads the modem-line shim.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_window.h"
#include "wine_session.h"
#include "x_session.h"

namespace tolvenar::wine_test {
namespace {

using namespace std::chrono_literals;
using namespace xsession;

// Wine starts its server, services and desktop with a program's first
// window; on a busy machine that takes a while.
constexpr auto kStartTimeout = 180s;
constexpr auto kStepTimeout = 60s;
constexpr auto kShutdownTimeout = 120s;

// Centres of controls, from the layout.
constexpr Point kReadChip{72, 84};       // Button1
constexpr Point kChipErase{72, 204};     // Button2
constexpr Point kWriteFlash{72, 260};    // Button5
constexpr Point kVerifyFlash{72, 300};   // Button6
constexpr Point kReadFlash{184, 300};    // Button7
constexpr Point kImageName{320, 260};    // Edit1
constexpr Point kReadOutName{368, 300};  // Edit2
constexpr Point kBrowseImage{516, 260};  // Button8

constexpr xcb_keysym_t kControl = 0xFFE3;  // XK_Control_L
constexpr std::uint8_t kFinishTransfer = 0;
constexpr std::uint8_t kReadWord = 7;
constexpr std::size_t kTiny2313Flash = 2048;

// Names that are not ASCII: Latin-1, beyond Latin-1, and beyond the 16-bit
// plane (a pair of UTF-16 units).
constexpr char32_t kFolderName[] = U"Prüfstand Ωmega ✓";
constexpr char32_t kImageFile[] = U"Bild für Tölvenär ✓ 𝄞.bin";
constexpr char32_t kReadOutFile[] = U"Auslesen ñ Ω.bin";
// Two folders whose names take the read-out's path past Windows' old limit
// of 260 characters.
const std::string kLongFolder = std::string(150, 'L') + "/" + std::string(150, 'M');

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

fs::path PackageEndingIn(const std::string& suffix) {
  for (const auto& entry : fs::directory_iterator(Required("TOLVENAR_WINDOWS_PACKAGES"))) {
    if (entry.path().string().ends_with(suffix)) return entry.path();
  }
  throw std::runtime_error("no package *" + suffix);
}

Bytes Utf16(const std::string& ascii) {
  Bytes bytes;
  for (const char c : ascii) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  return bytes;
}

// A string of a version resource: its name in UTF-16 with its terminator,
// then, aligned to four bytes, its value.
bool HasVersionString(const Bytes& exe, const std::string& name, const std::string& value) {
  const Bytes key = Utf16(name + '\0');
  const Bytes text = Utf16(value);
  for (auto at = std::search(exe.begin(), exe.end(), key.begin(), key.end()); at != exe.end();
       at = std::search(at + 1, exe.end(), key.begin(), key.end())) {
    const auto from = at + std::ptrdiff_t(key.size());
    const auto to = from + std::min(exe.end() - from, std::ptrdiff_t(text.size() + 2));
    if (std::search(from, to, text.begin(), text.end()) != to) return true;
  }
  return false;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// One Xvfb for the whole run; Wine's server ended before and after each test,
// so that each test starts from the registry on disk.
class UnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<VirtualDisplay>(TOLVENAR_XVFB, 60s); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));
    x_ = std::make_unique<XConnection>(display_->Name());
    windows_ = std::make_unique<ToolWindows>(*x_, kStepTimeout);
  }

  void TearDown() override {
    if (HasFailure() && windows_->Program() != nullptr && window_) {
      const std::string name = std::string("wine-failure-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                               ".png";
      SaveScreenshot(*x_, *window_, name);
      std::cerr << "screenshot: " << name << "\n";
    }
    windows_->End();
    EXPECT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));
  }

  // Starts a Windows program and waits for its first window.
  xcb_window_t Start(const fs::path& program, const fs::path& folder,
                     const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    window_ =
        windows_->Start(wine_.Program(program, {}, folder, display_->Name(), extra), kStartTimeout);
    return *window_;
  }

  // Enters text into an edit box as a user pastes it. Wine takes a new
  // clipboard's offer as soon as it sees it; a paste before that would give
  // what was on the clipboard before.
  void PasteInto(xcb_window_t window, Point box, const std::string& utf8) {
    windows_->Click(window, box);
    clipboard_.reset();
    clipboard_.emplace(display_->Name(), utf8);
    ASSERT_TRUE(WaitFor(In(kStepTimeout), [&] { return clipboard_->Asked(); }))
        << "Wine did not take the clipboard";
    Keyboard(display_->Name()).Chord({kControl, 'v'});
  }

  // Only the main window is on the screen: no box is open.
  bool OnlyTheWindowShows(xcb_window_t window) {
    const std::vector<xcb_window_t> shown = x_->ViewableWindowsOf(windows_->Program()->Pid());
    return shown.size() == 1 && shown.front() == window;
  }

  static inline std::unique_ptr<VirtualDisplay> display_;
  WinePrefix wine_;
  std::unique_ptr<XConnection> x_;
  std::unique_ptr<ToolWindows> windows_;
  std::optional<xcb_window_t> window_;
  std::optional<ClipboardText> clipboard_;
};

class PortableProgram : public UnderWine {
 protected:
  // The portable zip, unpacked afresh into a folder whose name is not ASCII.
  static void SetUpTestSuite() {
    UnderWine::SetUpTestSuite();
    const fs::path folder = WinePrefix().DriveC() / Utf8(kFolderName);
    const fs::path zip = PackageEndingIn("-windows-x64.zip");
    fs::remove_all(folder);
    fs::create_directories(folder);
    ProcessOptions unzip;
    unzip.argv = {"/usr/bin/unzip", "-q", zip.string(), "-d", folder.string()};
    if (Process(std::move(unzip)).Wait(In(kStepTimeout)) != 0) {
      throw std::runtime_error("cannot unpack " + zip.string());
    }
    program_ = folder / zip.stem() / "avr-tolvenar.exe";
  }

  void SetUp() override {
    UnderWine::SetUp();
    work_ = wine_.DriveC() / "tolvenar-work";
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    UnderWine::TearDown();
    fs::remove_all(work_);
  }

  static inline fs::path program_;
  fs::path work_;
};

TEST_F(PortableProgram, WindowChipReadAndFlashRoundTripWithNamesThatAreNotAscii) {
  SimulatorControl simulator(Required("TOLVENAR_SIM_CONTROL"));
  // The link tests before share this simulator and may leave it with a fault
  // set (a withheld page acknowledgement lets Read Chip through).
  ASSERT_EQ(simulator.Ask("faults"), "ok");
  ASSERT_EQ(simulator.Ask("chip Tiny2313"), "ok");
  ASSERT_EQ(simulator.Ask("clear"), "ok");
  Bytes image(600);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 37 + 11);
  WriteFile(work_ / Utf8(kImageFile), image);

  // The file dialogs open on the working folder, as from a shortcut.
  const xcb_window_t window = Start(program_, work_);
  EXPECT_EQ(x_->Text(window, "WM_NAME"), kToolTitle);
  EXPECT_EQ(x_->Text(window, "_NET_WM_NAME"), kToolTitle);
  const Rect area = x_->Geometry(window);
  EXPECT_EQ(area.width, kToolWidth);
  EXPECT_EQ(area.height, kToolHeight);
  // A window that cannot be resized: Wine tells the window manager so once
  // the window's style is final, which may be just after it is shown.
  SizeHints hints;
  const bool fixedSize = WaitFor(In(kStepTimeout), [&] {
    hints = x_->NormalHints(window);
    const auto size = std::make_pair(kToolWidth, kToolHeight);
    return hints.minimum == size && hints.maximum == size;
  });
  EXPECT_TRUE(fixedSize) << "minimum " << ::testing::PrintToString(hints.minimum) << ", maximum "
                         << ::testing::PrintToString(hints.maximum);

  // Read Chip through Wine's COM1: the device hears the request and the
  // chip's name appears, and the commands behind it come alive.
  windows_->Click(window, kReadChip);
  EXPECT_TRUE(WaitFor(In(kStepTimeout), [&] { return windows_->ShowsDeviceName(window); }))
      << "no chip name appeared after Read Chip";
  SaveScreenshot(*x_, window, "wine-window-chip.png");
  const auto frames = simulator.Fields("frames");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().at(0), 1) << "the first frame is no ReadChip";
  windows_->ExpectBoxTitled(window, kChipErase, "Confirm");
  windows_->ExpectBoxTitled(window, kWriteFlash, "Error");  // no file name in Edit1
  windows_->ExpectBoxTitled(window, kBrowseImage, "Open");  // closing the dialog cancels it

  PasteInto(window, kImageName, Utf8(kImageFile));
  ASSERT_EQ(simulator.Ask("clear"), "ok");
  windows_->Click(window, kWriteFlash);
  const bool written = WaitFor(In(kStepTimeout), [&] {
    const auto fields = simulator.Fields("flash");
    return !fields.empty() && fields.front().size() == kTiny2313Flash &&
           std::equal(image.begin(), image.end(), fields.front().begin());
  });
  EXPECT_TRUE(written) << "the image did not arrive in the chip;" << windows_->Shown();

  // Verify FLASH reads the file again and asks the device for every word of
  // it, and for one more, which it does not compare.
  ASSERT_TRUE(WaitFor(In(kStepTimeout), [&] { return OnlyTheWindowShows(window); }))
      << windows_->Shown();
  ASSERT_EQ(simulator.Ask("clear"), "ok");
  windows_->Click(window, kVerifyFlash);
  const auto wordsAsked = [&] {
    const auto frames = simulator.Fields("frames");
    return std::count_if(frames.begin(), frames.end(),
                         [](const Bytes& frame) { return frame.at(0) == kReadWord; });
  };
  EXPECT_TRUE(WaitFor(In(kStepTimeout),
                      [&] { return wordsAsked() == std::ptrdiff_t(image.size() / 2 + 1); }))
      << wordsAsked() << " words asked;" << windows_->Shown();
  // To look at: the verdict on the status line once the run is closed.
  WaitFor(In(kStepTimeout), [&] {
    const auto frames = simulator.Fields("frames");
    return !frames.empty() && frames.back().at(0) == kFinishTransfer;
  });
  std::this_thread::sleep_for(500ms);
  SaveScreenshot(*x_, window, "wine-window-verified.png");

  // Read FLASH into a folder that does not exist: the error box, and no file.
  ASSERT_TRUE(WaitFor(In(kStepTimeout), [&] { return OnlyTheWindowShows(window); }))
      << windows_->Shown();
  PasteInto(window, kReadOutName, kLongFolder + "/" + Utf8(kReadOutFile));
  windows_->ExpectBoxTitled(window, kReadFlash, "Error");
  // Once it exists, the same name, over 260 characters long in full, takes
  // the chip's flash, the image first.
  const fs::path readOut = work_ / kLongFolder / Utf8(kReadOutFile);
  fs::create_directories(readOut.parent_path());
  windows_->Click(window, kReadFlash);
  EXPECT_TRUE(WaitFor(In(kStepTimeout), [&] { return fs::exists(readOut); }))
      << "no " << readOut << ";" << windows_->Shown();
  const Bytes flash = ReadFile(readOut);
  ASSERT_EQ(flash.size(), kTiny2313Flash);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + std::ptrdiff_t(image.size()), flash.end(),
                          [](std::uint8_t byte) { return byte == 0xFF; }));
  EXPECT_EQ(std::distance(fs::directory_iterator(readOut.parent_path()), fs::directory_iterator()),
            1)
      << "a temporary file was left beside the read-out";

  ASSERT_TRUE(WaitFor(In(kStepTimeout), [&] { return OnlyTheWindowShows(window); }))
      << windows_->Shown();
  SaveScreenshot(*x_, window, "wine-window.png");
  EXPECT_EQ(windows_->CloseWindow(window), 0);
}

// A window program (no console beside it) with what Explorer shows of it:
// the icon, and the version on the Details tab; and the manifest.
TEST_F(PortableProgram, IsAWindowProgramWithIconManifestAndVersion) {
  ProcessOptions objdump;
  objdump.argv = {"/usr/bin/x86_64-w64-mingw32-objdump", "-p", program_.string()};
  objdump.pipeStdout = true;
  Process reader(std::move(objdump));
  bool windowProgram = false;
  std::set<int> resourceTypes;
  const std::regex typeEntry("^[0-9a-f]+   Entry: ID: 0x([0-9a-f]+),");
  while (const std::optional<std::string> line = reader.ReadLine(In(kStepTimeout))) {
    if (line->find("Subsystem") == 0 && line->find("(Windows GUI)") != std::string::npos) {
      windowProgram = true;
    }
    std::smatch match;
    if (std::regex_search(*line, match, typeEntry)) {
      resourceTypes.insert(std::stoi(match[1].str(), nullptr, 16));
    }
  }
  EXPECT_TRUE(windowProgram);
  constexpr int kIcon = 3, kIconGroup = 14, kVersion = 16, kManifest = 24;
  EXPECT_EQ(resourceTypes, (std::set<int>{kIcon, kIconGroup, kVersion, kManifest}));

  const std::string zipName = PackageEndingIn("-windows-x64.zip").stem().string();
  const std::string version =  // avr-tolvenar-VERSION-windows-x64
      zipName.substr(sizeof "avr-tolvenar-" - 1,
                     zipName.size() - (sizeof "avr-tolvenar-" - 1) - (sizeof "-windows-x64" - 1));
  const Bytes exe = ReadFile(program_);
  const auto has = [&](const std::string& name, const std::string& value) {
    return HasVersionString(exe, name, value);
  };
  EXPECT_TRUE(has("ProductName", "AVR Tolvenar"));
  EXPECT_TRUE(has("FileDescription", "AVR Tolvenar"));
  EXPECT_TRUE(has("ProductVersion", version)) << version;
}

// The command-line program beside it: a console program whose imports are
// Windows' own DLLs only, so that it can be copied alone into a folder of
// build tools.
TEST_F(PortableProgram, HasTheCommandLineProgramThatNeedsNoDllOfItsOwn) {
  ProcessOptions objdump;
  objdump.argv = {"/usr/bin/x86_64-w64-mingw32-objdump", "-p",
                  (program_.parent_path() / "tolvenar.exe").string()};
  objdump.pipeStdout = true;
  Process reader(std::move(objdump));
  bool consoleProgram = false;
  std::vector<std::string> dlls;
  const std::regex dllName("^\\s*DLL Name: (.*)$");
  while (const std::optional<std::string> line = reader.ReadLine(In(kStepTimeout))) {
    if (line->find("Subsystem") == 0 && line->find("(Windows CUI)") != std::string::npos) {
      consoleProgram = true;
    }
    std::smatch match;
    if (std::regex_search(*line, match, dllName)) dlls.push_back(match[1].str());
  }
  EXPECT_TRUE(consoleProgram);
  ASSERT_FALSE(dlls.empty());
  for (const std::string& dll : dlls) {
    EXPECT_FALSE(fs::exists(program_.parent_path() / dll)) << dll << " ships beside it";
  }
}

// "COM1" may lead elsewhere (TOLVENAR_COM1); a port that does not exist
// shows the information box, and the window carries on.
TEST_F(PortableProgram, PortThatDoesNotExistShowsAnInformationBox) {
  const xcb_window_t window = Start(program_, work_, {{"TOLVENAR_COM1", "COM200"}});
  windows_->ExpectBoxTitled(window, kReadChip, "Information");
  EXPECT_EQ(windows_->CloseWindow(window), 0);
}

// A browse, a cancel and a close change nothing in the registry or on drive
// C:. A first run takes what Wine itself writes once for a new program.
TEST_F(PortableProgram, ARunLeavesTheRegistryAndDriveCAsTheyWere) {
  // Wine records no write that changes nothing: what Qt's file dialog left
  // there in an older build would hide the same written again.
  wine_.Run("reg", {"delete", "HKCU\\Software\\QtProject", "/f"}, display_->Name(), kStepTimeout);
  ASSERT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));
  EXPECT_EQ(windows_->CloseWindow(Start(program_, work_)), 0);
  ASSERT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));
  const Snapshot before = Snapshot::Take(wine_);

  const xcb_window_t window = Start(program_, work_);
  windows_->Click(window, kReadChip);
  ASSERT_TRUE(WaitFor(In(kStepTimeout), [&] { return windows_->ShowsDeviceName(window); }));
  windows_->ExpectBoxTitled(window, kBrowseImage, "Open");
  EXPECT_EQ(windows_->CloseWindow(window), 0);
  windows_->End();
  ASSERT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));

  EXPECT_EQ(before.ChangesTo(Snapshot::Take(wine_)), std::vector<std::string>{});
}

// The installer, silent as an administrator's script runs it.
class Installer : public UnderWine {
 protected:
  void SetUp() override {
    UnderWine::SetUp();
    setup_ = PackageEndingIn("-setup.exe");
  }

  std::optional<int> RunQuietly(const fs::path& program,
                                const std::vector<std::string>& arguments) {
    const std::optional<int> code =
        wine_.Run(program, arguments, display_->Name(), kStepTimeout * 3);
    // The uninstaller runs on as a copy of itself from the temporary folder.
    EXPECT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));
    return code;
  }

  // Installs, starts the program from the installed place, installs again
  // over it, lets the user add a file and delete one, uninstalls, and
  // expects only the user's file and its folder to remain.
  void InstallRunTwiceAndUninstall(const std::string& mode, const fs::path& folder,
                                   const fs::path& startMenu) {
    const Snapshot before = Snapshot::Take(wine_);
    ASSERT_EQ(RunQuietly(setup_, {"/S", mode}), 0);
    const fs::path program = folder / "avr-tolvenar.exe";
    ASSERT_TRUE(fs::exists(program)) << program;
    EXPECT_TRUE(fs::exists(folder / "Uninstall.exe"));
    EXPECT_TRUE(fs::exists(folder / "tolvenar.exe"));
    EXPECT_TRUE(fs::exists(startMenu / "AVR Tolvenar.lnk"));
    const std::vector<std::string> installed = before.ChangesTo(Snapshot::Take(wine_));
    EXPECT_NE(std::find_if(installed.begin(), installed.end(),
                           [](const std::string& change) {
                             return change.find("Uninstall\\\\AvrTolvenar]") != std::string::npos;
                           }),
              installed.end())
        << "no uninstall entry:" << Lines(installed);

    const xcb_window_t window = Start(program, wine_.DriveC());
    EXPECT_EQ(x_->Text(window, "_NET_WM_NAME"), kToolTitle);
    EXPECT_EQ(windows_->CloseWindow(window), 0);
    windows_->End();
    ASSERT_TRUE(wine_.WaitForShutdown(kShutdownTimeout));

    const fs::path notes = folder / "Meine Notizen.txt";
    WriteFile(notes, Bytes{'k', 'e', 'e', 'p'});
    ASSERT_EQ(RunQuietly(setup_, {"/S", mode}), 0) << "a second install";
    EXPECT_TRUE(fs::exists(program));
    EXPECT_EQ(ReadFile(notes), (Bytes{'k', 'e', 'e', 'p'}));

    fs::remove(folder / "styles" / "qwindowsvistastyle.dll");
    ASSERT_EQ(RunQuietly(folder / "Uninstall.exe", {"/S"}), 0);
    EXPECT_EQ(ReadFile(notes), (Bytes{'k', 'e', 'e', 'p'}));
    // The uninstaller runs as a copy of itself in the temporary folder, as
    // every NSIS uninstaller does, which Windows deletes at the next restart.
    ASSERT_EQ(RunQuietly("wineboot", {"--restart"}), 0);
    const std::string folderPath = fs::relative(folder, wine_.DriveC()).string();
    std::vector<std::string> expected = {"file + " + folderPath,
                                         "file + " + folderPath + "/Meine Notizen.txt"};
    std::vector<std::string> left = before.ChangesTo(Snapshot::Take(wine_));
    // The folders that hold the program's folder (Programs) are the system's.
    std::erase_if(left, [&](const std::string& change) {
      return change.starts_with("file + ") &&
             fs::path(folderPath).string().starts_with(change.substr(7) + "/");
    });
    EXPECT_EQ(left, expected);
    fs::remove_all(folder);
  }

  fs::path setup_;
};

TEST_F(Installer, ForTheCurrentUser) {
  const fs::path profile = wine_.Profile();
  InstallRunTwiceAndUninstall("/CurrentUser", profile / "AppData/Local/Programs/AVR Tolvenar",
                              profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs");
}

TEST_F(Installer, ForAllUsers) {
  InstallRunTwiceAndUninstall("/AllUsers", wine_.DriveC() / "Program Files/AVR Tolvenar",
                              wine_.DriveC() / "ProgramData/Microsoft/Windows/Start Menu/Programs");
}

}  // namespace
}  // namespace tolvenar::wine_test
