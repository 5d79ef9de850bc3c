// The programmer firmware's ELF running in simavr on an ATmega328P at 16 MHz:
// its UART on a serial line to the tool, its SPI and PB2 (RESET) wired to a
// model of the target chip.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "avr_harness/isp_target.h"
#include "avr_harness/uart_line.h"
#include "os/posix_calls.h"

namespace tolvenar::avrsim {

// Whose clock the firmware and the tool share.
enum class Timing {
  // The tool reaches the line through Calls(), whose clock is the
  // simulation's: simulated time passes only while the tool waits (in its
  // ppoll, or in Sleep), and the simulation runs meanwhile as fast as the
  // host allows. Everything the tool writes is on the line at the simulated
  // moment it writes it. A starved host makes a run slower, never different.
  // For tests and measurements.
  Simulated,
  // Paced to the wall clock on the pseudo-terminal, for a real tool, whose
  // bytes reach the line when the harness reads them from it
  // (tolvenar-avrsim). A loaded host delays them as it delays a real PC's.
  RealTime,
};

// A byte on the serial line, stamped with the simulated time at which its
// stop bit was through.
struct LineByte {
  Nanos at;
  bool fromDevice;
  std::uint8_t value;
  bool framingError = false;  // to the device: the UART found no stop bit
  Nanos frame = 0;            // its time on the line, at the UART's rate

  bool operator==(const LineByte&) const = default;
};

class FirmwareHarness {
 public:
  // Loads the ELF, creates the pseudo-terminal and lets the firmware start up,
  // as a board that was powered on before the tool opened its port. With
  // Timing::RealTime the simulation then runs on a thread of its own until
  // destroyed. Throws std::runtime_error when the firmware or the
  // pseudo-terminal cannot be set up.
  FirmwareHarness(const std::string& elfPath, const TargetOptions& target, Timing timing);
  ~FirmwareHarness();
  FirmwareHarness(const FirmwareHarness&) = delete;
  FirmwareHarness& operator=(const FirmwareHarness&) = delete;

  // The slave side's path, for TOLVENAR_COM1. Its line settings are the
  // tool's end of the line: the rate the tool sets there (any rate, also one
  // set with termios2) is the rate its bytes go out and come in at.
  const std::string& Path() const;

  // The system calls through which the tool opens and uses Path(). With
  // Timing::Simulated, reads, writes, polls and flushes of that port and the
  // clock are the simulation's (any other file is the system's); otherwise
  // they are the system's own. Valid as long as the harness.
  std::shared_ptr<const os::PosixCalls> Calls() const;

  // Waits as the tool does: in simulated time with Timing::Simulated.
  void Sleep(std::chrono::nanoseconds duration);
  // The tool's clock: simulated time with Timing::Simulated.
  std::chrono::nanoseconds Now() const;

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

  // Resets the programmer's board, as its button or a brown-out does: the
  // firmware starts again from power-on while the tool goes on waiting.
  void ResetBoard();

  // The tool's end of the line runs at this rate from now on, in both
  // directions, whatever its port is set to (0: the port's own rate again).
  void SetToolBaud(std::uint32_t baud);

  // Puts these bytes on the line as if the tool had sent them, each with or
  // without a framing error, one after the other at the UART's rate.
  void InjectFromTool(std::span<const ReceivedByte> bytes);

  // The device's answer to the tool's next bytes reaches the tool only up to
  // this many bytes (counted from those bytes on, acknowledgements included),
  // and the simulation stands still as it puts the next one, until the tool
  // sends again. The tool sees a pause inside the answer (a USB adapter
  // holding bytes back, a busy PC) and never gets the rest of it, up to the
  // device's first pause, which a PC drops before its next exchange; for the
  // device none passes, so the tool's next bytes reach it while it is still
  // answering, at the next byte.
  // Timing::Simulated only: throws std::logic_error otherwise.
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
