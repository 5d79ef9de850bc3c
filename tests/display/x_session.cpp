/*
 * Starts Xvfb and takes its display number, then talks to that server over xcb to find a process's
 * viewable top-level windows, read their properties, geometry and pixels, and send them synthetic
 * clicks and close requests. Each query waits for its reply at once, and each reply is owned by
 * Reply. A failed reply yields an empty or default result rather than an exception, so only the
 * two constructors throw. Click and Close end with a round trip, so the server has handled their
 * requests before they return.
 */
#include "x_session.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tolvenar::xsession {

namespace {

// xcb replies are malloc'ed and must be freed.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
// Owns one reply; when the request failed, the pointer is null and there is nothing to free.
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// --- VirtualDisplay --------------------------------------------------------

ProcessOptions XvfbOptions(const std::string& xvfbPath) {
  ProcessOptions options;
  // -displayfd picks a free display number and writes it to standard output
  // once the server accepts connections. A fixed resolution keeps pixel
  // sizes the same on every machine.
  options.argv = {xvfbPath, "-displayfd", "1",         "-screen", "0",       "1280x1024x24",
                  "-dpi",   "96",         "-nolisten", "tcp",     "-noreset"};
  options.pipeStdout = true;
  options.stderrPath = "/dev/null";
  return options;
}

}  // namespace

VirtualDisplay::VirtualDisplay(const std::string& xvfbPath, std::chrono::milliseconds startTimeout)
    : server_(XvfbOptions(xvfbPath)) {
  // With -displayfd, Xvfb writes only the number, so a line such as "99" becomes the name ":99"; a
  // missing or empty line within startTimeout throws.
  const std::optional<std::string> number = server_.ReadLine(In(startTimeout));
  if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ':' + *number;
}

// --- XConnection -----------------------------------------------------------

XConnection::XConnection(const std::string& display) {
  int screenNumber = 0;
  // xcb_connect returns a connection object even on failure, and that object still has to be
  // disconnected, as both error paths do.
  connection_ = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    throw std::runtime_error("cannot connect to display " + display);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // Steps the root iterator to the screen the display string chose (":1.2" gives 2), so root_
  // belongs to that screen.
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  root_ = screens.data->root;
  // Click depends on XTEST, so a server without it is refused here rather than at the first click.
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) {
    xcb_disconnect(connection_);
    throw std::runtime_error("the display has no XTEST extension");
  }
}

XConnection::~XConnection() { xcb_disconnect(connection_); }

xcb_atom_t XConnection::Atom(std::string_view name) {
  // only_if_exists is 0, so an unknown name is interned rather than refused; a failed reply gives
  // XCB_ATOM_NONE.
  const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::uint8_t> XConnection::Property(xcb_window_t window, xcb_atom_t property,
                                                xcb_atom_t type, std::uint8_t& format) {
  // The length is counted in 32-bit units, so this asks for up to 16 MiB in one reply, enough that
  // large icons are not cut short.
  constexpr std::uint32_t kMaxLongs = 1u << 22;
  const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, property, type, 0, kMaxLongs),
      nullptr));
  // format is reset before the early return, so a caller that checks format == 32 also rejects
  // failed requests.
  format = 0;
  if (!reply) return {};
  format = reply->format;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  return {data, data + length};
}

std::vector<xcb_window_t> XConnection::ViewableWindowsOf(pid_t pid) {
  // The root's children come back in stacking order, which gives the bottom-first order of the
  // result.
  const Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return {};
  const xcb_atom_t pidAtom = Atom("_NET_WM_PID");
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_window_t> windows;
  for (int i = 0; i < count; ++i) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    std::uint8_t format = 0;
    const std::vector<std::uint8_t> value =
        Property(children[i], pidAtom, XCB_ATOM_CARDINAL, format);
    std::uint32_t owner = 0;
    // _NET_WM_PID must be a single 32-bit CARDINAL; any other format, or fewer than 4 bytes, skips
    // the window, and memcpy avoids an unaligned read.
    if (format != 32 || value.size() < sizeof owner) continue;
    std::memcpy(&owner, value.data(), sizeof owner);
    if (owner == static_cast<std::uint32_t>(pid)) windows.push_back(children[i]);
  }
  return windows;
}

std::optional<xcb_window_t> XConnection::ViewableWindowTitled(pid_t pid, std::string_view title) {
  for (const xcb_window_t window : ViewableWindowsOf(pid)) {
    // Text returns raw bytes, so the match is an exact byte comparison with no decoding.
    if (Text(window, "_NET_WM_NAME") == title) return window;
  }
  return std::nullopt;
}

std::string XConnection::Text(xcb_window_t window, std::string_view property) {
  std::uint8_t format = 0;
  const std::vector<std::uint8_t> value =
      Property(window, Atom(property), XCB_GET_PROPERTY_TYPE_ANY, format);
  return {value.begin(), value.end()};
}

SizeHints XConnection::NormalHints(xcb_window_t window) {
  // WM_SIZE_HINTS: flags, four unused fields, then the minimum and maximum sizes.
  constexpr std::uint32_t kMinSize = 1u << 4;
  constexpr std::uint32_t kMaxSize = 1u << 5;
  std::uint8_t format = 0;
  const std::vector<std::uint8_t> bytes =
      Property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, format);
  std::vector<std::uint32_t> fields(bytes.size() / 4);
  std::memcpy(fields.data(), bytes.data(), fields.size() * 4);
  SizeHints hints;
  // Nine fields cover flags, four skipped fields, the minimum and the maximum. For example, flags
  // 0x30 set both, with the minimum from fields 5–6 and the maximum from 7–8.
  if (format != 32 || fields.size() < 9) return hints;
  auto size = [&](std::size_t at) {
    return std::pair{static_cast<int>(fields[at]), static_cast<int>(fields[at + 1])};
  };
  if (fields[0] & kMinSize) hints.minimum = size(5);
  if (fields[0] & kMaxSize) hints.maximum = size(7);
  return hints;
}

std::vector<IconImage> XConnection::Icon(xcb_window_t window) {
  std::uint8_t format = 0;
  const std::vector<std::uint8_t> bytes =
      Property(window, Atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, format);
  std::vector<std::uint32_t> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  std::vector<IconImage> icons;
  // Each size: width, height, then width × height ARGB pixels.
  for (std::size_t at = 0; format == 32 && at + 2 <= values.size();) {
    IconImage icon{static_cast<int>(values[at]), static_cast<int>(values[at + 1]), {}};
    // The product is taken in size_t so that a large width × height from the property cannot wrap
    // in 32 bits.
    const std::size_t pixels = std::size_t{values[at]} * values[at + 1];
    at += 2;
    // A truncated image ends parsing but keeps the complete ones before it. With 10 values
    // {2,2,p,p,p,p,2,2,p,p}, the first icon is taken (at becomes 6), then 4 pixels > 2 left stops.
    if (pixels > values.size() - at) break;
    icon.argb.assign(values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.begin() + static_cast<std::ptrdiff_t>(at + pixels));
    at += pixels;
    icons.push_back(std::move(icon));
  }
  return icons;
}

Rect XConnection::Geometry(xcb_window_t window) {
  // The geometry's x and y are relative to the parent, so the origin is found by translating (0,0)
  // into root coordinates; if either reply fails, the Rect is all zeros.
  const Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!geometry || !origin) return {};
  return {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

std::vector<std::uint8_t> XConnection::Pixels(xcb_window_t window) {
  const Rect area = Geometry(window);
  // A Z-pixmap image with every plane (~0u) of the window's full size from Geometry.
  const Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(connection_,
                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                        static_cast<std::uint16_t>(area.width),
                                        static_cast<std::uint16_t>(area.height), ~0u),
                          nullptr));
  if (!image) return {};
  const std::uint8_t* data = xcb_get_image_data(image.get());
  return {data, data + xcb_get_image_data_length(image.get())};
}

void XConnection::Click(xcb_window_t window, int x, int y) {
  const Rect area = Geometry(window);
  // Turns window coordinates into root coordinates: a window at (100,50) clicked at (10,20) gives
  // (110,70).
  const auto rootX = static_cast<std::int16_t>(area.x + x);
  const auto rootY = static_cast<std::int16_t>(area.y + y);
  // The motion is relative to root_, so the pointer moves there before button 1 is pressed and
  // released at that position.
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, rootX, rootY, 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
  // A round trip: the server has taken the input before this returns.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void XConnection::Close(xcb_window_t window) {
  // A WM_PROTOCOLS client message whose first datum is WM_DELETE_WINDOW, with format 32 so data32
  // is used.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = Atom("WM_PROTOCOLS");
  message.data.data32[0] = Atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With no propagation and an empty event mask, the event is delivered to the client that created
  // the window.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace tolvenar::xsession
