#include "simulator_control.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>

namespace tolvenar::testing {
namespace {

SimulatorControl::Bytes FromHex(std::string_view hex) {
  const auto digit = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  SimulatorControl::Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return bytes;
}

}  // namespace

SimulatorControl::SimulatorControl() {
  const char* port = std::getenv("TOLVENAR_SIM_CONTROL");
  if (port == nullptr || *port == '\0') return;
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (socket_ != INVALID_SOCKET &&
      ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
}

SimulatorControl::~SimulatorControl() {
  if (Connected()) ::closesocket(socket_);
  ::WSACleanup();
}

std::string SimulatorControl::Ask(std::string_view command) {
  if (!Connected()) return "error not connected";
  const std::string line = std::string(command) + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    const int n = ::send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) return "error send";
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (const std::size_t end = received_.find('\n'); end != std::string::npos) {
      std::string answer = received_.substr(0, end);
      received_.erase(0, end + 1);
      return answer;
    }
    char chunk[65536];
    const int n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) return "error connection closed";
    received_.append(chunk, static_cast<std::size_t>(n));
  }
}

void SimulatorControl::Tell(std::string_view command) {
  const std::string answer = Ask(command);
  EXPECT_EQ(answer, "ok") << "simulator command: " << command;
}

std::vector<SimulatorControl::Bytes> SimulatorControl::Fields(std::string_view command) {
  const std::string answer = Ask(command);
  EXPECT_EQ(answer.substr(0, 2), "ok") << command << ": " << answer;
  std::vector<Bytes> fields;
  for (std::size_t at = answer.find(' '); at != std::string::npos;) {
    const std::size_t end = answer.find(' ', at + 1);
    fields.push_back(FromHex(std::string_view(answer).substr(at + 1, end - at - 1)));
    at = end;
  }
  return fields;
}

std::vector<link::CommandFrame> SimulatorControl::Frames() {
  std::vector<link::CommandFrame> frames;
  for (const Bytes& field : Fields("frames")) {
    link::CommandFrame frame{};
    std::copy_n(field.begin(), std::min(field.size(), frame.size()), frame.begin());
    frames.push_back(frame);
  }
  return frames;
}

std::vector<SimulatorControl::Bytes> SimulatorControl::Pages() { return Fields("pages"); }

SimulatorControl::Bytes SimulatorControl::Flash() {
  const std::string answer = Ask("flash");
  EXPECT_EQ(answer.substr(0, 3), "ok ") << "flash: " << answer;
  return answer == "ok none" || answer.size() < 3 ? Bytes{} : FromHex(answer.substr(3));
}

}  // namespace tolvenar::testing
