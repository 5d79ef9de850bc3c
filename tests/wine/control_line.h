// The simulated programmer's control protocol (tools/simulator/control_server.h)
// as its clients speak it, whatever their sockets: a command line out, one
// answer line back, and the hex fields of an "ok" answer as bytes. Used by
// the Windows tests (Winsock) and the window tests under Wine (POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenar::testing {

// Sends command and a line end, then returns the next answer line without
// its end; what arrived past it stays in pending for the next answer.
// send(data, size) and receive(buffer, size) give the bytes moved, or 0 or
// less when the connection failed.
template <typename Send, typename Receive>
std::string AskLine(std::string& pending, std::string_view command, Send send, Receive receive) {
  const std::string line = std::string(command) + '\n';
  for (std::size_t sent = 0; sent < line.size();) {
    const auto n = send(line.data() + sent, line.size() - sent);
    if (n <= 0) return "error send";
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
      std::string answer = pending.substr(0, end);
      pending.erase(0, end + 1);
      return answer;
    }
    char chunk[65536];
    const auto n = receive(chunk, sizeof chunk);
    if (n <= 0) return "error connection closed";
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  const auto digit = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return bytes;
}

// The space-separated hex fields after "ok".
inline std::vector<std::vector<std::uint8_t>> HexFields(std::string_view answer) {
  std::vector<std::vector<std::uint8_t>> fields;
  for (std::size_t at = answer.find(' '); at != std::string_view::npos;) {
    const std::size_t end = answer.find(' ', at + 1);
    fields.push_back(
        FromHex(answer.substr(at + 1, end == std::string_view::npos ? end : end - at - 1)));
    at = end;
  }
  return fields;
}

}  // namespace tolvenar::testing
