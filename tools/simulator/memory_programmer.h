// The simulated programmer device with no line between it and the tool: the
// bytes the tool writes reach the device at once, and its answers wait for
// the tool's reads. An exchange takes no time, so no load on the machine can
// make an answer late; for the tests of what crosses the line rather than
// when (those of timing go through PtySimulator).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "link/serial_port.h"
#include "simulator/line_faults.h"
#include "simulator/programmer_device.h"

namespace tolvenar::sim {

class MemoryProgrammer {
 public:
  // chip nullopt: no chip on the programmer.
  explicit MemoryProgrammer(std::optional<ChipState> chip) : device_(std::move(chip)) {}

  // Opens ports to this device; it must outlive them.
  std::unique_ptr<link::PortOpener> Opener();

  // Only faults that drop or hold back bytes; throws std::invalid_argument
  // for those that need a clock.
  void SetFaults(const Faults& faults);

  // The device's chip and records; see ProgrammerDevice.
  void SetChip(std::optional<ChipState> chip) { device_.SetChip(std::move(chip)); }
  void RemoveChip() { device_.SetChip(std::nullopt); }
  const std::optional<ChipState>& Chip() const { return device_.Chip(); }
  const std::vector<link::CommandFrame>& Frames() const { return device_.Frames(); }
  const std::vector<std::vector<std::uint8_t>>& Pages() const { return device_.Pages(); }
  void ClearRecords() { device_.ClearRecords(); }

 private:
  class Port;

  ProgrammerDevice device_;
  Faults faults_;
  std::deque<std::uint8_t> toTool_;  // sent by the device, not yet read
};

}  // namespace tolvenar::sim
