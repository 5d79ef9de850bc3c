#include "simulator_control.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>

#include "control_line.h"

namespace tolvenar::testing {

SimulatorControl::SimulatorControl() {
  const char* port = std::getenv("TOLVENAR_SIM_CONTROL");
  // An unset or empty variable leaves socket_ invalid, so Connected() is false and SimulatedLink
  // skips its tests.
  if (port == nullptr || *port == '\0') return;
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // A failed connect closes the socket and puts back INVALID_SOCKET, the one state Connected()
  // tests.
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
  return AskLine(
      received_, command,
      [this](const char* data, std::size_t size) {
        // The length is narrowed to int because Winsock's send and recv take int lengths.
        return ::send(socket_, data, static_cast<int>(size), 0);
      },
      [this](char* buffer, std::size_t size) {
        return ::recv(socket_, buffer, static_cast<int>(size), 0);
      });
}

void SimulatorControl::Tell(std::string_view command) {
  const std::string answer = Ask(command);
  EXPECT_EQ(answer, "ok") << "simulator command: " << command;
}

std::vector<SimulatorControl::Bytes> SimulatorControl::Fields(std::string_view command) {
  const std::string answer = Ask(command);
  EXPECT_EQ(answer.substr(0, 2), "ok") << command << ": " << answer;
  return HexFields(answer);
}

std::vector<link::CommandFrame> SimulatorControl::Frames() {
  std::vector<link::CommandFrame> frames;
  for (const Bytes& field : Fields("frames")) {
    link::CommandFrame frame{};
    // A field longer than a frame is cut to frame.size(), and a shorter one leaves the rest of the
    // value-initialised frame at zero.
    std::copy_n(field.begin(), std::min(field.size(), frame.size()), frame.begin());
    frames.push_back(frame);
  }
  return frames;
}

std::vector<SimulatorControl::Bytes> SimulatorControl::Pages() { return Fields("pages"); }

SimulatorControl::Bytes SimulatorControl::Flash() {
  const std::string answer = Ask("flash");
  EXPECT_EQ(answer.substr(0, 3), "ok ") << "flash: " << answer;
  // "ok none" means the chip has no flash content and yields empty bytes; otherwise the hex after
  // "ok " is decoded.
  return answer == "ok none" || answer.size() < 3 ? Bytes{} : FromHex(answer.substr(3));
}

}  // namespace tolvenar::testing
