// A simulated programmer device with a chip on it, answering the wire protocol
// on the master side of a pseudo-terminal. The tool opens the slave side as
// its "COM1".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/wire_format.h"

namespace tolvenar::sim {

// The chip on the programmer: what ReadChip reports and what the flash holds.
struct ChipState {
  std::array<std::uint8_t, 3> signature{};
  std::uint8_t lowFuse = 0xFF;
  std::uint8_t highFuse = 0xFF;
  std::uint8_t extendedFuse = 0xFF;
  std::uint8_t lock = 0xFF;
  std::vector<std::uint8_t> flash{};  // erased: all 0xFF
};

// A chip of the catalogue by its display name ("Mega32", "Mega 8", ...) in its
// factory state: datasheet fuse and lock bytes, erased flash. nullopt for an
// unknown name.
std::optional<ChipState> FactoryChip(std::string_view displayName);

// The display names FactoryChip knows, in catalogue order.
std::vector<std::string_view> FactoryChipNames();

// Timing of the simulated line and device.
struct Pacing {
  std::uint32_t baud = 0;                        // 0: bytes move as fast as the pty allows
  std::chrono::microseconds pageProgramTime{0};  // before the second WritePage acknowledgement
};

// Ways in which the simulated device misbehaves, for tests.
struct Faults {
  bool silent = false;                      // receives and records, never sends
  std::optional<std::size_t> answerOnly{};  // send only the first k bytes of each reply
  std::optional<std::chrono::microseconds>
      lateRest{};                           // with answerOnly: the rest after this delay
  std::chrono::microseconds replyDelay{0};  // wait before a reply starts
  bool withholdFirstAck = false;
  bool withholdSecondAck = false;
};

class PtySimulator {
 public:
  // Creates the pseudo-terminal and serves it on a thread of its own until
  // destroyed. chip nullopt: no chip on the programmer.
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

  void SetFaults(const Faults& faults);
  void SetChip(std::optional<ChipState> chip);
  std::optional<ChipState> Chip() const;

  // Every frame and every page of data received since the start or the last clear.
  std::vector<link::CommandFrame> Frames() const;
  std::vector<std::vector<std::uint8_t>> Pages() const;
  void ClearRecords();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvenar::sim
