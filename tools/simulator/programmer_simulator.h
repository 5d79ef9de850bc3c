// The simulated programmer device served on the master side of a
// pseudo-terminal; the tool opens the slave side as its "COM1". The server
// moves the bytes between the line and the device (programmer_device.h), paces
// them like a serial line, and injects faults into what the device sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/wire_format.h"
#include "simulator/line_faults.h"
#include "simulator/programmer_device.h"

namespace tolvenar::sim {

// Timing of the simulated line and device.
struct Pacing {
  std::uint32_t baud = 0;                        // 0: bytes move as fast as the pty allows
  std::chrono::microseconds pageProgramTime{0};  // before the second WritePage acknowledgement
  // Spins the last few microseconds before the final byte of each reply
  // instead of sleeping through them, which wakes up late by about that much.
  // For measurements only: it burns a core.
  bool spin = false;
};

class PtySimulator {
 public:
  // Creates the pseudo-terminal and serves it on a thread of its own until
  // destroyed; that thread is waiting for bytes by the time this returns.
  // chip nullopt: no chip on the programmer.
  explicit PtySimulator(std::optional<ChipState> chip, Pacing pacing = {});
  ~PtySimulator();
  PtySimulator(const PtySimulator&) = delete;
  PtySimulator& operator=(const PtySimulator&) = delete;

  // The slave side's path, for TOLVENAR_COM1.
  const std::string& Path() const;

  // On a paced line: the pseudo-terminal's own delivery delay, measured at
  // start, which the pacing takes off so that bytes arrive when the modelled
  // line would deliver them.
  std::chrono::nanoseconds TransportLatency() const;

  // Whether the serving thread got a real-time scheduling priority, so that
  // the machine's load cannot hold its answers back. Without the privilege it
  // runs at the ordinary priority.
  bool RealTime() const;

  void SetFaults(const Faults& faults);

  // The device's chip and records; see ProgrammerDevice.
  void SetChip(std::optional<ChipState> chip);
  std::optional<ChipState> Chip() const;
  std::vector<link::CommandFrame> Frames() const;
  std::vector<std::vector<std::uint8_t>> Pages() const;
  void ClearRecords();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvenar::sim
