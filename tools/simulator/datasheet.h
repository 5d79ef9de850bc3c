// The simulated chips as their datasheets describe them, one entry per chip
// of the chip table (chips/chips.def): what the simulated programmer's factory
// chips and the firmware harness's target model are made of. The table's facts
// are checked against avr-libc's headers; what the simulation adds to them
// (how a chip's clock follows its fuses, how long its writes take) is its own,
// written apart from the tool's so that the two can be compared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvenar::sim {

// The four bytes that serial programming reads and writes beside the flash.
enum class FuseByte { Low, High, Extended, Lock };

// How long each kind of write keeps a chip busy (tWD_FLASH, tWD_ERASE,
// tWD_FUSE, the last also for lock bits, and tWD_EEPROM for an EEPROM byte or
// page).
struct WriteTimes {
  std::chrono::microseconds flash;
  std::chrono::microseconds erase;
  std::chrono::microseconds fuse;
  std::chrono::microseconds eeprom;
};

// Which clock-selection table of the datasheets a chip has (low fuse bits
// CKSEL3:0, and CKDIV8 in bit 7 where the chip has it; the Tiny13's CKSEL1:0
// and CKDIV8 in bit 4), by the name the chip table gives it.
enum class ClockTable {
  ClassicMega,   // Mega8/16/32/64/128, Mega8515, Mega8535: RC at 1, 2, 4 or 8 MHz, no divider
  MegaX8,        // Mega48/88/168/328 and their P parts, Mega164/324/644/1284, Mega640 to
                 // Mega2561: RC 8 MHz, 128 kHz, CKDIV8
  MegaPB,        // the PB parts: as MegaX8, without the full swing crystal oscillator
  Tiny2313,      // Tiny2313, Tiny4313: RC 4 or 8 MHz, 128 kHz watchdog oscillator, CKDIV8
  Tiny13,        // RC 4.8 or 9.6 MHz, 128 kHz, external clock only, CKDIV8 in bit 4
  TinyX5,        // Tiny25/45/85: RC 8 MHz, the 16 MHz PLL clock, the Tiny15 mode's 1.6 MHz, 128 kHz
  TinyX61,       // Tiny261/461/861: RC 8 MHz, the 16 MHz PLL clock, 128 kHz
  TinyX4,        // Tiny24/44/84: RC 8 MHz, 128 kHz
  TinyX8,        // Tiny48/88: RC 8 MHz, 128 kHz, external clock only
  TinyX7,        // Tiny87/167: RC 8 MHz, 128 kHz
  Tiny26,        // as ClassicMega, with PLLCK (bit 7) for the PLL's 16 MHz, no divider
  Mega169,       // the LCD megas and their siblings: RC 8 MHz, 32 kHz crystal, CKDIV8
  TinyX41,       // Tiny441/841/1634: RC 8 MHz, the 32 kHz ULP oscillator, CKDIV8
  Tiny828,       // CKSEL1:0 only: RC 8 MHz, the 32 kHz ULP oscillator, external clock, CKDIV8
  RcAndCrystal,  // the USB, CAN, PWM, automotive megas and the Mega162: their RC 8 MHz,
                 // external clock and crystals; every other code taken as reserved
  // A table the simulation does not model: the selection the chip left the
  // factory with runs it on its own, any other waits for an external clock.
  Generic,
};

// Where a chip's clock comes from, as its low fuse selects it.
enum class ClockKind {
  Internal,  // an oscillator inside the chip: it runs on its own
  External,  // a crystal, resonator, external clock or external RC on XTAL1
  Reserved,  // a selection the datasheet reserves: the chip does not run
};

struct ClockSelection {
  ClockKind kind;
  std::uint32_t internalHz;  // Internal: the oscillator's frequency, before the divider
  std::uint8_t divider;      // 8 with CKDIV8 programmed, else 1

  bool operator==(const ClockSelection&) const = default;
};

struct Datasheet {
  std::string_view name;  // the catalogue's display name
  std::array<std::uint8_t, 3> signature;
  std::uint32_t flashBytes;
  std::uint16_t pageBytes;
  std::uint32_t eepromBytes;
  std::uint16_t eepromPageBytes;  // 0: the EEPROM is written a byte at a time
  // As the chip leaves the factory: low, high and extended fuse bytes (the
  // lock byte is 0xFF, unprogrammed, on every chip).
  std::array<std::uint8_t, 3> factoryFuses;
  // The bits of each byte, by FuseByte, that exist; the chip reads the others
  // back as 1 and ignores writes to them. 0: the chip has no such byte.
  std::array<std::uint8_t, 4> bits;
  // The bits of the low, high and extended fuse bytes that serial programming
  // cannot change: SPIEN, wherever the chip keeps it (high bit 5 on most, low
  // bit 7 on the Tiny13, low bit 5 on the Mega161, high bit 3 on the Tiny26).
  std::array<std::uint8_t, 3> fixedBits;
  // Answers the Poll RDY/BSY instruction while a write is under way.
  bool pollsReady;
  WriteTimes busy;
  ClockTable clocks;
  std::uint8_t ckselBits;  // the low fuse byte's CKSEL bits
  // EESAVE, by fuse byte: programmed, a chip erase keeps the EEPROM.
  std::array<std::uint8_t, 3> eesaveBits;

  std::uint8_t Bits(FuseByte byte) const { return bits[static_cast<std::size_t>(byte)]; }
  // None for the lock byte.
  std::uint8_t FixedBits(FuseByte byte) const {
    return byte == FuseByte::Lock ? 0 : fixedBits[static_cast<std::size_t>(byte)];
  }
};

// The clock source that a low fuse byte selects on the chip.
ClockSelection SelectedClock(const Datasheet& sheet, std::uint8_t lowFuse);

// Every simulated chip, in the catalogue's order.
std::span<const Datasheet> Datasheets();

// By display name ("Mega32", "Mega 8", ...); nullptr for a name not in the table.
const Datasheet* FindDatasheet(std::string_view name);

// By signature; nullptr for one not in the table.
const Datasheet* FindDatasheet(const std::array<std::uint8_t, 3>& signature);

}  // namespace tolvenar::sim
