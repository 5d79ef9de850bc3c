/*
 * Linux-side helpers for the Wine window tests. WinePrefix builds the shell command lines that run
 * Windows programs in the prefix and waits on wineserver. Snapshot reads the prefix's registry
 * files and walks drive_c so that two snapshots can be diffed; a snapshot taken after
 * WaitForShutdown sees the registry as the server left it. Keyboard and ClipboardText talk to the
 * X server over XCB, one faking key presses through XTEST and the other owning CLIPBOARD from a
 * background thread. SimulatorControl is a POSIX socket client that shares AskLine and HexFields
 * with the Windows client, and SaveScreenshot turns a window's pixels into a PNG through QImage.
 */
#include "wine_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "control_line.h"

namespace tolvenar::wine_test {

using namespace std::chrono_literals;
using xsession::Clock;
using xsession::In;
using xsession::Process;
using xsession::ProcessOptions;

std::string Required(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as missing, just like an unset one.
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run tests/wine/run-wine-tests.sh");
  }
  return value;
}

std::string Utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    // Each code point is encoded by its range; for example U+00FC is below 0x800, so it takes two
    // bytes, 0xC0|(0xFC>>6)=0xC3 and 0x80|(0xFC&0x3F)=0xBC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Code points from 0x10000 up take four bytes; for example U+1D11E gives F0 9D 84 9E.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// --- WinePrefix ------------------------------------------------------------

WinePrefix::WinePrefix() : root_(Required("WINEPREFIX")) {}

fs::path WinePrefix::Profile() const {
  // The first subfolder of drive_c/users other than Public is returned, so with several user
  // folders the directory order decides; with none, it throws.
  for (const auto& entry : fs::directory_iterator(DriveC() / "users")) {
    if (entry.is_directory() && entry.path().filename() != "Public") return entry.path();
  }
  throw std::runtime_error("the Wine prefix has no user profile");
}

ProcessOptions WinePrefix::Program(
    const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder,
    const std::string& display,
    const std::vector<std::pair<std::string, std::string>>& extra) const {
  ProcessOptions options;
  // The shell only changes folder: exec keeps its process id, which Wine's
  // windows carry as _NET_WM_PID.
  options.argv = {
      "/bin/sh",       "-c", "cd \"$1\" && shift && exec wine \"$@\"", "sh", folder.string(),
      program.string()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  for (const char* variable : {"QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "QT_STYLE_OVERRIDE",
                               "QT_PLUGIN_PATH", "TOLVENAR_COM1"}) {
    // Unsetting these keeps the host's Qt settings and any COM1 redirect away from the program
    // unless they come in extra, which is applied last and so can also override DISPLAY and
    // WINEDEBUG.
    options.environment.Unset(variable);
  }
  options.environment.Set("DISPLAY", display);
  options.environment.Set("WINEDEBUG", "-all");
  for (const auto& [name, value] : extra) options.environment.Set(name, value);
  return options;
}

std::optional<int> WinePrefix::Run(const fs::path& program,
                                   const std::vector<std::string>& arguments,
                                   const std::string& display, std::chrono::seconds timeout) const {
  Process process(Program(program, arguments, DriveC(), display));
  return process.Wait(In(timeout));
}

bool WinePrefix::WaitForShutdown(std::chrono::seconds timeout) const {
  ProcessOptions options;
  // wineserver --wait returns once the prefix's server has exited; a hang past the timeout becomes
  // false.
  options.argv = {"/usr/bin/wineserver", "--wait"};
  Process server(std::move(options));
  return server.Wait(In(timeout)).has_value();
}

// --- Snapshot --------------------------------------------------------------

namespace {

// What Wine itself writes whenever it starts: the hardware it finds and its
// version under HKEY_LOCAL_MACHINE (with the date of its display driver's
// registration), and its font cache under HKEY_CURRENT_USER. In those keys
// only what is written counts, not that they were written.
bool WineWritesAtStart(const std::string& key) {
  // Every system.reg key, and the fonts key of user.reg, is exempt from ChangesTo's "written"
  // check, but their values are still compared.
  return key.starts_with("system.reg ") || key == "user.reg [Software\\\\Wine\\\\Fonts]";
}

// The DriverDateData value under the device class keys is left out of snapshots, so a new
// registration date is not reported as a change.
bool WineWritesAtStart(const std::string& key, const std::string& value) {
  return key.starts_with("system.reg [System\\\\CurrentControlSet\\\\Control\\\\Class\\\\") &&
         value.starts_with("\"DriverDateData\"=");
}

}  // namespace

Snapshot Snapshot::Take(const WinePrefix& wine) {
  Snapshot snapshot;
  for (const char* file : {"system.reg", "user.reg", "userdef.reg"}) {
    std::ifstream in(wine.Root() / file);
    std::string line;
    std::string key;
    while (std::getline(in, line)) {
      if (line.starts_with('[')) {
        // "[Software\\Wine] 1702720000": the number is the time it was last
        // written, also when what was written changed nothing.
        const std::size_t end = line.rfind(']') + 1;
        key = std::string(file) + ' ' + line.substr(0, end);
        // operator[] records the key even when it has no values, so an added or removed empty key
        // is still reported.
        snapshot.registry_[key];
        snapshot.written_[key] = line.substr(end);
      } else if (!key.empty() && !line.empty() && !line.starts_with("#time=") &&
                 !WineWritesAtStart(key, line)) {
        snapshot.registry_[key].insert(line);
      }
    }
  }
  const fs::path drive = wine.DriveC();
  for (auto it = fs::recursive_directory_iterator(drive); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = fs::relative(it->path(), drive).string();
    // Symlinks, and entries that no longer exist by the time they are visited, are recorded as
    // "link", without a size or time.
    if (it->is_symlink() || !it->exists()) {
      snapshot.files_[path] = "link";
    } else if (it->is_directory()) {
      snapshot.files_[path] = "folder";
    } else {
      // A file's state is its size and modification time in clock ticks, so rewriting the same
      // bytes still counts as a change once the time moves.
      snapshot.files_[path] = std::to_string(it->file_size()) + ' ' +
                              std::to_string(it->last_write_time().time_since_epoch().count());
    }
  }
  return snapshot;
}

// Reports value additions and removals per key, then keys whose write time moved, then files that
// were added, changed and removed; each group follows the maps' sorted order, so the result can be
// compared with an expected vector.
std::vector<std::string> Snapshot::ChangesTo(const Snapshot& later) const {
  std::vector<std::string> changes;
  for (const auto& [key, values] : later.registry_) {
    const auto before = registry_.find(key);
    if (before == registry_.end()) {
      changes.push_back("registry + " + key);
      continue;
    }
    for (const std::string& value : values) {
      if (!before->second.contains(value)) changes.push_back("registry + " + key + ' ' + value);
    }
    for (const std::string& value : before->second) {
      if (!values.contains(value)) changes.push_back("registry - " + key + ' ' + value);
    }
  }
  for (const auto& [key, values] : registry_) {
    if (!later.registry_.contains(key)) {
      changes.push_back("registry - " + key);
    } else if (written_.at(key) != later.written_.at(key) && !WineWritesAtStart(key)) {
      changes.push_back("registry written " + key);
    }
  }
  for (const auto& [path, state] : later.files_) {
    const auto before = files_.find(path);
    if (before == files_.end()) {
      changes.push_back("file + " + path);
    } else if (before->second != state) {
      changes.push_back("file changed " + path);
    }
  }
  for (const auto& [path, state] : files_) {
    if (!later.files_.contains(path)) changes.push_back("file - " + path);
  }
  return changes;
}

// --- Keyboard and clipboard ------------------------------------------------

namespace {

// XCB replies are allocated with malloc, so Reply frees them with free.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t* Connect(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure, and that object must still be
  // disconnected before throwing.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    throw std::runtime_error("cannot connect to the X server " + display);
  }
  return connection;
}

xcb_atom_t Atom(xcb_connection_t* connection, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  // A failed request gives no reply and yields XCB_ATOM_NONE.
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void RoundTrip(xcb_connection_t* connection) {
  // Waiting for the reply to a cheap request flushes all earlier requests and has the server
  // process them before this returns.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

Keyboard::Keyboard(const std::string& display) : connection_(Connect(display)) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      connection_,
      xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!mapping) throw std::runtime_error("cannot read the keyboard map");
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  // Each key's unshifted symbol; the first key that has it wins.
  for (int index = count - 1; index >= 0; --index) {
    keycodes_[keysyms[index * mapping->keysyms_per_keycode]] =
        static_cast<xcb_keycode_t>(setup->min_keycode + index);
  }
}

Keyboard::~Keyboard() { xcb_disconnect(connection_); }

void Keyboard::Chord(std::initializer_list<xcb_keysym_t> keysyms) {
  std::vector<xcb_keycode_t> keys;
  for (const xcb_keysym_t keysym : keysyms) {
    const auto found = keycodes_.find(keysym);
    // Every symbol is looked up before any key is pressed, so an unknown symbol leaves no key held
    // down.
    if (found == keycodes_.end()) throw std::runtime_error("no key types this symbol");
    keys.push_back(found->second);
  }
  for (const xcb_keycode_t key : keys) {
    xcb_test_fake_input(connection_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  RoundTrip(connection_);
}

ClipboardText::ClipboardText(const std::string& display, std::string utf8)
    : connection_(Connect(display)), text_(std::move(utf8)) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  window_ = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // CLIPBOARD is owned by a 1x1 input-only window, and the round trip makes that ownership take
  // effect before the serving thread starts.
  xcb_set_selection_owner(connection_, window_, Atom(connection_, "CLIPBOARD"), XCB_CURRENT_TIME);
  RoundTrip(connection_);
  server_ = std::thread([this] { Serve(); });
}

ClipboardText::~ClipboardText() {
  // Serve polls stop_ every 10 ms, so join returns about one poll later; the connection is closed
  // only after the thread has stopped using it.
  stop_ = true;
  server_.join();
  xcb_disconnect(connection_);
}

void ClipboardText::Serve() {
  const xcb_atom_t targets = Atom(connection_, "TARGETS");
  const std::vector<xcb_atom_t> texts = {Atom(connection_, "UTF8_STRING"),
                                         Atom(connection_, "text/plain;charset=utf-8")};
  while (!stop_) {
    Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection_));
    if (!event) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Masking with 0x7F clears the bit that marks events sent by another client; every event that
    // is not a selection request is dropped.
    if ((event->response_type & 0x7F) != XCB_SELECTION_REQUEST) continue;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
    // asked_ is set on any request, including TARGETS, and that is what PasteInto waits for.
    asked_ = true;
    // Clients of old name no property; the target stands in for it then.
    xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
    if (request->target == targets) {
      std::vector<xcb_atom_t> offered = texts;
      offered.push_back(targets);
      // The TARGETS answer lists both text types and TARGETS itself as 32-bit atoms.
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request->requestor, property,
                          XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(offered.size()),
                          offered.data());
    } else if (std::find(texts.begin(), texts.end(), request->target) != texts.end()) {
      // The whole text goes into one 8-bit property whose type is the target that was asked for.
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request->requestor, property,
                          request->target, 8, static_cast<std::uint32_t>(text_.size()),
                          text_.data());
    } else {
      // A notify whose property is NONE tells the requestor that the conversion was refused.
      property = XCB_ATOM_NONE;  // not offered
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = property;
    // The SelectionNotify goes straight to the requestor's window with no event mask, which is how
    // a selection owner replies.
    xcb_send_event(connection_, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
  }
}

// --- SimulatorControl ------------------------------------------------------

SimulatorControl::SimulatorControl(const std::string& port) {
  // SOCK_CLOEXEC keeps the socket out of the Wine processes that are started later.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // std::stoi throws on a port that is not a number.
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Unlike the Windows client, this one throws when it cannot connect, so the test using it fails
  // at once.
  if (socket_ < 0 ||
      ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot reach the simulator's control port " + port);
  }
}

SimulatorControl::~SimulatorControl() {
  if (socket_ >= 0) ::close(socket_);
}

std::string SimulatorControl::Ask(std::string_view command) {
  return testing::AskLine(
      received_, command,
      [this](const char* data, std::size_t size) {
        // MSG_NOSIGNAL makes a send on a closed control socket return an error instead of raising
        // SIGPIPE.
        return ::send(socket_, data, size, MSG_NOSIGNAL);
      },
      [this](char* buffer, std::size_t size) { return ::recv(socket_, buffer, size, 0); });
}

std::vector<std::vector<std::uint8_t>> SimulatorControl::Fields(std::string_view command) {
  const std::string answer = Ask(command);
  // Any answer that does not start with "ok" throws, carrying the command and the answer.
  if (!answer.starts_with("ok")) throw std::runtime_error(std::string(command) + ": " + answer);
  return testing::HexFields(answer);
}

// --- Screenshots -----------------------------------------------------------

void SaveScreenshot(xsession::XConnection& x, xcb_window_t window, const fs::path& path) {
  const xsession::Rect area = x.Geometry(window);
  const std::vector<std::uint8_t> pixels = x.Pixels(window);
  // When the pixels fall short of width×height×4 bytes, no screenshot is saved; otherwise the
  // buffer is read as 32-bit RGB rows of width*4 bytes.
  if (pixels.size() < std::size_t(area.width) * area.height * 4) return;
  QImage(pixels.data(), area.width, area.height, area.width * 4, QImage::Format_RGB32)
      .save(QString::fromStdString(path.string()), "PNG");
}

}  // namespace tolvenar::wine_test
