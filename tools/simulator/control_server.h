// Remote control of a simulated programmer: a line protocol on a TCP port of
// 127.0.0.1, for test programs that cannot share the simulator's process (a
// Windows program under Wine). Each command line gets one answer line,
// "ok" with the data asked for, or "error" with the reason.
//
//   chip NAME|none         a factory-fresh chip on the programmer, or none
//   faults [FAULT...]      replaces every fault: silent, answer-only=K,
//                          late-rest-us=N, reply-delay-us=N,
//                          withhold-first-ack, withhold-second-ack
//   stall on|off           holds back what the tool sends, as flow control
//                          would, or lets it go
//   clear                  forgets the frames and pages received so far
//   frames                 "ok" and each frame received, 16 hex digits
//   pages                  "ok" and each page received, in hex
//   flash                  "ok" and the chip's flash in hex ("ok none": no chip)
#pragma once

#include <cstdint>
#include <memory>

#include "simulator/programmer_simulator.h"

namespace tolvenar::sim {

class ControlServer {
 public:
  // Serves on 127.0.0.1:port (0: a free port) until destroyed. simulator must
  // outlive the server.
  ControlServer(PtySimulator& simulator, std::uint16_t port);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvenar::sim
