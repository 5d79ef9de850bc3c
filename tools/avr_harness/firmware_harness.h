// The programmer firmware's ELF running in simavr on an ATmega328P at 16 MHz,
// paced to real time: its UART bridged to a pseudo-terminal for the tool, its
// SPI and PB2 (RESET) wired to a model of the target chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "avr_harness/isp_target.h"
#include "avr_harness/uart_line.h"

namespace tolvenar::avrsim {

// How the simulation keeps time with the wall clock. It always runs at real
// time while the firmware sleeps, so its waits and silences last as long as
// on a real board.
enum class Timing {
  // Every byte reaches the tool when a real line would deliver its stop bit:
  // for measurements and for the tool's window.
  RealTime,
  // While the firmware works the simulation may run up to 50 ms ahead, and its
  // bytes go out as soon as it sends them: a whole reply reaches the tool in
  // one piece, so that a host that stalls for milliseconds (a loaded virtual
  // machine) cannot tear it apart at the tool's 10 ms gap limit. For tests.
  Eager,
};

// A byte on the serial line, stamped with the simulated time at which its
// stop bit was through.
struct LineByte {
  Nanos at;
  bool fromDevice;
  std::uint8_t value;
  bool framingError = false;  // to the device: the UART found no stop bit

  bool operator==(const LineByte&) const = default;
};

class FirmwareHarness {
 public:
  // Loads the ELF, creates the pseudo-terminal and runs the simulation on a
  // thread of its own until destroyed. Throws std::runtime_error when the
  // firmware or the pseudo-terminal cannot be set up.
  FirmwareHarness(const std::string& elfPath, const TargetOptions& target,
                  Timing timing = Timing::RealTime);
  ~FirmwareHarness();
  FirmwareHarness(const FirmwareHarness&) = delete;
  FirmwareHarness& operator=(const FirmwareHarness&) = delete;

  // The slave side's path, for TOLVENAR_COM1.
  const std::string& Path() const;

  TargetReport Target() const;
  void SetTargetChip(const sim::ChipState& chip);
  // The clock that the target's next fuse write selects (from its next reset on).
  void SetTargetClockAfterFuseWrite(std::uint32_t clockHz);

  // Connects or disconnects the programmer's rescue clock pin (D9) and the
  // target's XTAL1, as a user would with a wire.
  void SetRescueClockWired(bool wired);

  // RESET, MOSI and SCK are inputs on the programmer's side: the target is free.
  bool IspPinsReleased() const;

  // False once the simulated core has stopped (a crash or a sleep with
  // interrupts off): the device is dead from then on.
  bool Running() const;

  // Puts the tool's bytes on the line at this rate from now on (0: the
  // firmware's own), so that the firmware gets what its UART makes of them.
  void SetToolBaud(std::uint32_t baud);

  // Puts these bytes on the line as if the tool had sent them, each with or
  // without a framing error.
  void InjectFromTool(std::span<const ReceivedByte> bytes);

  // The device's answer to the tool's next bytes reaches the tool only up to
  // this many bytes (counted from those bytes on, acknowledgements included),
  // and the simulation stands still there until the tool sends again. The
  // tool sees a pause inside the answer (a USB adapter holding bytes back, a
  // busy PC); for the device none passes, so the tool's next bytes reach it
  // while it is still answering, at the next byte.
  void HoldAnswerAfter(std::size_t bytes);

  // Starts recording the line afresh; RecordedLine() returns every byte since.
  void RecordLine();
  std::vector<LineByte> RecordedLine() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The firmware this build made, or an empty string when it made none.
std::string BuiltFirmwarePath();

}  // namespace tolvenar::avrsim
