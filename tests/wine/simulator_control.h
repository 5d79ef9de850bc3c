// The simulated programmer's control port, as a Windows test reaches it: the
// runner starts tolvenar-sim with --control and names the port in
// TOLVENAR_SIM_CONTROL. Commands and answers are those of the control server
// (tools/simulator/control_server.h).
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/wire_format.h"

namespace tolvenar::testing {

class SimulatorControl {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Connects when TOLVENAR_SIM_CONTROL names a port; Connected() says whether it did.
  SimulatorControl();
  ~SimulatorControl();
  SimulatorControl(const SimulatorControl&) = delete;
  SimulatorControl& operator=(const SimulatorControl&) = delete;

  bool Connected() const { return socket_ != INVALID_SOCKET; }

  // The answer line to one command, without its line end.
  std::string Ask(std::string_view command);
  // A command whose answer must be "ok": a test failure otherwise.
  void Tell(std::string_view command);

  std::vector<link::CommandFrame> Frames();
  std::vector<Bytes> Pages();
  Bytes Flash();

 private:
  // The hex fields after "ok".
  std::vector<Bytes> Fields(std::string_view command);

  SOCKET socket_ = INVALID_SOCKET;
  std::string received_;  // read past the last answer
};

}  // namespace tolvenar::testing
