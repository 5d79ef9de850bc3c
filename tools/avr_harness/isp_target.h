// A target chip as its serial programming interface (ISP) shows it: the
// datasheet instruction set of the catalogue's chips, driven byte by byte, with
// each chip's flash pages, fuse and lock bits, write rules and busy times taken
// from the simulated devices' datasheet data (simulator/datasheet.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "simulator/datasheet.h"
#include "simulator/programmer_simulator.h"

namespace tolvenar::avrsim {

using Nanos = std::int64_t;

// Ways a target can fail the programmer.
enum class TargetFault {
  None,
  NeverSyncs,  // powered and clocked, but never echoes Programming Enable
  ResetHeld,   // its own circuit holds RESET high: it keeps running its program
  Garbage,     // MISO carries noise
  StaysBusy,   // after its first write it never becomes ready again
};

struct TargetOptions {
  std::optional<std::string_view> chip;  // a catalogue display name; nullopt: no chip
  // The clock it starts on, whatever its fuses say (the board is taken to
  // match them); from the first change to its clock selection on, the
  // datasheets' clock-source rule decides. Default: the factory setting, an
  // 8 MHz RC oscillator divided by 8.
  std::uint32_t clockHz = 1'000'000;
  TargetFault fault = TargetFault::None;
  // The programmer's rescue clock reaches the target's XTAL1. The target
  // board has no crystal or clock of its own: a target whose fuses select an
  // external source runs only on the rescue clock, while it runs.
  bool rescueClockWired = false;
};

// What the tests look at after a run.
struct TargetReport {
  std::optional<sim::ChipState> chip;
  bool inProgrammingMode = false;
  std::uint32_t lastSckHz = 0;             // of the last byte sent while RESET was low
  std::uint32_t programmingSckHz = 0;      // of the last byte sent in programming mode
  std::uint64_t tooFastInProgramming = 0;  // bytes a programming-mode target could not follow
  std::uint64_t busyViolations = 0;        // instructions sent while the chip was busy
  // Instructions for a byte the chip does not have (the extended fuse byte of
  // a chip with two, the high one of a chip with one): its datasheet does not
  // say what they do.
  std::uint64_t missingByteInstructions = 0;
  // Instructions the chip does not have: Load Extended Address Byte on a chip
  // with 128 KB of flash or less.
  std::uint64_t unknownInstructions = 0;
  // Page writes to an address past the end of the flash, which a chip would
  // take for one at the start: refused.
  std::uint64_t pagesBeyondFlash = 0;
  std::uint64_t pageWrites = 0;  // Write Program Memory Page instructions carried out
  // EEPROM bytes written, by Write EEPROM Memory or as loaded locations of
  // Write EEPROM Memory Page.
  std::uint64_t eepromByteWrites = 0;
  std::uint32_t clockHz = 0;  // the target's clock now; 0: it has none
};

class IspTarget {
 public:
  // Throws std::invalid_argument for a chip name the model does not know.
  explicit IspTarget(const TargetOptions& options);

  // The level the programmer leaves on RESET, at the given time.
  void SetResetLow(bool low, Nanos now);

  // One SPI byte at sckHz, finished at now: what the target shifts out on MISO
  // while mosi goes in. A missing chip, or one without a clock, leaves MISO
  // undriven: 0x00.
  std::uint8_t Exchange(std::uint8_t mosi, std::uint32_t sckHz, Nanos now);

  // The same byte in two halves, for an SCK driven bit by bit: what MISO
  // carries for the next byte (it depends only on the bytes before), then the
  // byte that went in, at the SCK rate of its shortest phase.
  std::uint8_t Presenting(Nanos now) const;
  void Take(std::uint8_t mosi, std::uint32_t sckHz, Nanos now);
  // Whether a target can follow an SCK at this rate: each phase longer than
  // 2 of its clock cycles (3 from 12 MHz on).
  bool Follows(std::uint32_t sckHz) const;

  // The frequency on the programmer's rescue clock pin, 0 while it is off.
  void SetRescueClock(std::uint32_t hz);
  // Connects or disconnects the rescue clock to the target's XTAL1.
  void SetRescueClockWired(bool wired);

  TargetReport Report() const;
  // Replaces the chip's state (the signature stays the chip's own).
  void SetChip(const sim::ChipState& chip);
  // The clock that the next fuse write selects: the target runs at it once
  // that write has taken effect, from its next reset on.
  void SetClockAfterFuseWrite(std::uint32_t clockHz);

 private:
  enum class Mode { Running, Listening, Programming };

  // The clock a chip runs on: its own, or an external source it waits for.
  struct Clock {
    bool external = false;
    std::uint32_t hz = 0;  // its own
    std::uint8_t divider = 1;
  };

  std::uint8_t ReadResult(Nanos now) const;
  void Execute(Nanos now);
  std::uint32_t ClockHz() const;
  // The clock the datasheet's rule gives a low fuse byte, when it differs in
  // source or frequency from the one that old selected.
  std::optional<Clock> ClockChange(std::uint8_t oldLow, std::uint8_t newLow) const;
  bool FlashLocked() const;
  // A word address of an instruction, with the extended address byte above it.
  std::size_t WordAddress(std::uint8_t high, std::uint8_t low) const;
  bool ReadLocked() const;

  // Keeps the byte's bits that the chip does not have at 1.
  std::uint8_t Existing(sim::FuseByte byte, std::uint8_t value) const;
  // A fuse byte after a write of value over old: bits it does not have at 1,
  // those serial programming cannot change (SPIEN) as they were.
  std::uint8_t Written(sim::FuseByte byte, std::uint8_t old, std::uint8_t value) const;
  // EESAVE programmed: a chip erase keeps the EEPROM.
  bool EepromSaved() const;
  void ExecuteEeprom(std::uint8_t op, std::uint16_t address, std::uint8_t value, Nanos now);

  std::optional<sim::ChipState> chip_;
  const sim::Datasheet* sheet_ = nullptr;
  Clock clock_;
  std::optional<std::uint32_t> clockAfterFuseWrite_;
  std::optional<Clock> nextClock_;  // from the next reset on
  std::uint32_t rescueHz_ = 0;
  bool rescueWired_ = false;
  TargetFault fault_;
  Mode mode_ = Mode::Running;
  std::array<std::uint8_t, 4> instruction_{};
  std::size_t received_ = 0;
  std::uint8_t previous_ = 0;
  bool ignoreInstruction_ = false;
  // Bits 16 and up of the word address, from Load Extended Address Byte; 0
  // from the start of programming mode.
  std::uint8_t extendedAddress_ = 0;
  Nanos busyUntil_ = 0;
  std::vector<std::uint8_t> pageBuffer_;
  // The EEPROM page buffer: the locations loaded since the last page write.
  std::vector<std::optional<std::uint8_t>> eepromBuffer_;
  std::uint32_t noise_ = 0x2545F491;
  TargetReport counters_;
};

}  // namespace tolvenar::avrsim
