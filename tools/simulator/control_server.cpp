/*
 * Runs a line-based TCP command server on the loopback address in a thread of its own, turning
 * each received line into a call on the PtySimulator and sending back one answer line. Impl's
 * constructor binds the listener, opens its own handle on the pseudo-terminal and an eventfd, and
 * starts the thread last; its destructor signals the eventfd and joins. Serve polls, Answer splits
 * bytes into lines, Execute carries out each line, and SendAll writes the reply.
 */
#include "simulator/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "os/retry.h"
#include "os/unique_fd.h"

namespace tolvenar::sim {
namespace {

// A command line longer than this is not one of ours; the connection is dropped.
constexpr std::size_t kLongestLine = 4096;

os::UniqueFd Checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return os::UniqueFd(fd);
}

// Two lowercase hex digits per byte, high nibble first: {0x1F, 0xA0} gives "1fa0"; an empty span
// gives an empty string.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// Splits on spaces only, dropping runs of them: "  chip  Mega8 " gives "chip" and "Mega8". The
// views point into line's storage.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

template <typename T>
bool Number(std::string_view text, T& value) {
  // The whole text must be the number: "12x" and an empty text fail, and so do a value out of T's
  // range and a minus sign on an unsigned T.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// nullopt for a fault that is not known or has a bad value.
std::optional<Faults> ParseFaults(std::span<const std::string_view> words) {
  // Starts from a default Faults, so the command replaces the faults in force instead of adding to
  // them; no words at all give the defaults.
  Faults faults;
  for (const std::string_view word : words) {
    const std::size_t eq = word.find('=');
    const std::string_view key = word.substr(0, eq);
    // A word without '=' has an empty value, which only the three flags accept, and which Number
    // rejects, so "answer-only" alone is an error.
    const std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
    std::uint64_t n = 0;
    if (key == "silent" && value.empty()) {
      faults.silent = true;
    } else if (key == "withhold-first-ack" && value.empty()) {
      faults.withholdFirstAck = true;
    } else if (key == "withhold-second-ack" && value.empty()) {
      faults.withholdSecondAck = true;
    } else if (key == "answer-only" && Number(value, n)) {
      faults.answerOnly = n;
    } else if (key == "late-rest-us" && Number(value, n)) {
      faults.lateRest = std::chrono::microseconds(n);
    } else if (key == "reply-delay-us" && Number(value, n)) {
      faults.replyDelay = std::chrono::microseconds(n);
    } else {
      return std::nullopt;
    }
  }
  return faults;
}

struct Connection {
  os::UniqueFd fd;
  std::string pending;  // received, not yet a whole line
};

}  // namespace

struct ControlServer::Impl {
  Impl(PtySimulator& simulatorIn, std::uint16_t port) : simulator(simulatorIn) {
    listener = Checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    const int reuse = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from elsewhere
    address.sin_port = htons(port);
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 4) != 0) {
      throw std::system_error(errno, std::generic_category(), "control port");
    }
    // With port 0 the kernel picks a free port; getsockname reads back the one bound, for Port().
    socklen_t length = sizeof address;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    // The line's flow is stopped and started through a handle of our own on it.
    line = Checked(::open(simulator.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC),
                   "open port");
    stop = Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
    // Started only after every descriptor is open, so Serve never sees a half-built Impl; a throw
    // before here leaves no thread to join.
    server = std::thread([this] { Serve(); });
  }

  ~Impl() {
    const std::uint64_t one = 1;
    // Any write makes the eventfd readable, which ends Serve's poll; the join must come before the
    // members the thread uses are destroyed.
    [[maybe_unused]] const auto written = ::write(stop.Get(), &one, sizeof one);
    server.join();
    ::tcflow(line.Get(), TCOON);  // nothing stays held back after us
  }

  void Serve() {
    std::vector<Connection> connections;  // tests connect one at a time, but any may
    for (;;) {
      // Rebuilt each turn, so entry i from 2 on matches connections[i - 2]; a connection accepted
      // below is first polled on the next turn.
      std::vector<pollfd> fds{{stop.Get(), POLLIN, 0}, {listener.Get(), POLLIN, 0}};
      for (const Connection& c : connections) fds.push_back({c.fd.Get(), POLLIN, 0});
      if (os::RetryOnInterrupt([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back({os::UniqueFd(fd), {}});
      }
      // Served in reverse so that a dropped connection does not shift those still to come.
      for (std::size_t i = fds.size() - 1; i >= 2; --i) {
        if (fds[i].revents != 0 && !Answer(connections[i - 2])) {
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 2));
        }
      }
    }
  }

  // Answers every whole line received; false when the connection is over.
  bool Answer(Connection& connection) {
    std::array<char, 4096> chunk{};
    const ssize_t got = os::RetryOnInterrupt(
        [&] { return ::read(connection.fd.Get(), chunk.data(), chunk.size()); });
    // 0 means the peer closed; a read error drops the connection too, except EAGAIN, which keeps
    // it.
    if (got <= 0) return got < 0 && errno == EAGAIN;
    connection.pending.append(chunk.data(), static_cast<std::size_t>(got));
    // Every whole line buffered is answered before the next read, so several commands in one chunk
    // get their answers in order.
    for (std::size_t end; (end = connection.pending.find('\n')) != std::string::npos;) {
      std::string_view command(connection.pending.data(), end);
      if (command.ends_with('\r')) command.remove_suffix(1);
      const std::string answer = Execute(command) + "\n";
      if (!SendAll(connection.fd.Get(), answer)) return false;
      connection.pending.erase(0, end + 1);
    }
    // What remains has no newline yet; once it grows past kLongestLine the connection is dropped.
    return connection.pending.size() <= kLongestLine;
  }

  static bool SendAll(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent =
          os::RetryOnInterrupt([&] { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); });
      // A zero or failed send ends the connection; MSG_NOSIGNAL makes a closed peer an error
      // instead of a SIGPIPE.
      if (sent <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::string Execute(std::string_view text) {
    const std::vector<std::string_view> words = Words(text);
    if (words.empty()) return "error empty command";
    const std::string_view command = words[0];
    const auto arguments = std::span(words).subspan(1);
    if (command == "chip" && arguments.size() == 1) {
      if (arguments[0] == "none") {
        simulator.SetChip(std::nullopt);
        return "ok";
      }
      std::optional<ChipState> chip =
          FactoryChip(arguments[0] == "Mega8" ? "Mega 8" : arguments[0]);
      if (!chip) return "error unknown chip";
      simulator.SetChip(std::move(chip));
      return "ok";
    }
    if (command == "faults") {
      const std::optional<Faults> faults = ParseFaults(arguments);
      if (!faults) return "error unknown fault";
      simulator.SetFaults(*faults);
      return "ok";
    }
    if (command == "stall" && arguments.size() == 1 &&
        (arguments[0] == "on" || arguments[0] == "off")) {
      // TCOOFF suspends output on the pseudo-terminal through this handle; the destructor's TCOON
      // releases whatever is still held.
      if (::tcflow(line.Get(), arguments[0] == "on" ? TCOOFF : TCOON) != 0) {
        return "error " + std::generic_category().message(errno);
      }
      return "ok";
    }
    // Every command below takes no arguments, so an argument here, like a wrong count for chip or
    // stall above, ends in this error.
    if (!arguments.empty()) return "error unknown command";
    if (command == "clear") {
      simulator.ClearRecords();
      return "ok";
    }
    std::string answer = "ok";
    if (command == "frames") {
      // Each frame or page adds one space-separated hex word after "ok"; with none recorded the
      // answer is just "ok".
      for (const link::CommandFrame& frame : simulator.Frames()) answer += " " + Hex(frame);
    } else if (command == "pages") {
      for (const std::vector<std::uint8_t>& page : simulator.Pages()) answer += " " + Hex(page);
    } else if (command == "flash") {
      const std::optional<ChipState> chip = simulator.Chip();
      answer += chip ? " " + Hex(chip->flash) : " none";
    } else {
      return "error unknown command";
    }
    return answer;
  }

  PtySimulator& simulator;
  os::UniqueFd listener;
  os::UniqueFd line;  // the pseudo-terminal, to stop and start its output
  os::UniqueFd stop;
  std::uint16_t boundPort = 0;
  std::thread server;  // last, so that it starts on a fully built object
};

ControlServer::ControlServer(PtySimulator& simulator, std::uint16_t port)
    : impl_(std::make_unique<Impl>(simulator, port)) {}

ControlServer::~ControlServer() = default;

std::uint16_t ControlServer::Port() const { return impl_->boundPort; }

}  // namespace tolvenar::sim
