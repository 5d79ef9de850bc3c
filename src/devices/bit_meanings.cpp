/*
 * Gives each fuse and lock bit caption a sentence on what programming that bit does, found by a
 * linear search of a fixed table of caption and text pairs, and builds a bit box's tool tip from
 * it. The tip joins the chip's caption for the box, the byte and bit the box stands for, the
 * meaning and a line on what a checked box means. A caption the table lacks gives an empty
 * meaning, but the tip still names the bit and its place; a box whose caption is empty gives no
 * tip at all.
 */
#include "devices/bit_meanings.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace tolvenar::devices {
namespace {

// A fuse or lock bit is 0 when programmed; most fuses switch their feature on
// when programmed, so each text says what programming the bit does.
constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
    {"CKSEL0", "Clock select: with the chip's other CKSEL bits it picks the clock source."},
    {"CKSEL1", "Clock select: with the chip's other CKSEL bits it picks the clock source."},
    {"CKSEL2", "Clock select: with the chip's other CKSEL bits it picks the clock source."},
    {"CKSEL3", "Clock select: with the chip's other CKSEL bits it picks the clock source."},
    {"SUT0",
     "Start-up time: with the chip's other SUT bits and the clock source it sets how long "
     "the chip waits after power-up or reset."},
    {"SUT1",
     "Start-up time: with the chip's other SUT bits and the clock source it sets how long "
     "the chip waits after power-up or reset."},
    {"SUT2",
     "Start-up time: with the chip's other SUT bits it sets how long the chip waits "
     "after power-up or reset."},
    {"CKOUT", "Clock output: programmed, the chip puts its clock out on the CLKO pin."},
    {"CKDIV8", "Divide clock by 8: programmed, the chip starts with its clock divided by 8."},
    {"BODEN",
     "Brown-out detection enable: programmed, the chip is held in reset while the "
     "supply is below its brown-out level (BODLEVEL, where the chip has one)."},
    {"BODLEVEL", "Brown-out detection level: unprogrammed 2.7 V, programmed 4.0 V."},
    {"BODLEVEL0",
     "Brown-out detection level: together the chip's BODLEVEL bits pick the supply "
     "voltage below which the chip is held in reset; all of them unprogrammed switch "
     "brown-out detection off."},
    {"BODLEVEL1",
     "Brown-out detection level: together the chip's BODLEVEL bits pick the supply "
     "voltage below which the chip is held in reset; all of them unprogrammed switch "
     "brown-out detection off."},
    {"BODLEVEL2",
     "Brown-out detection level: together the chip's BODLEVEL bits pick the supply "
     "voltage below which the chip is held in reset; all of them unprogrammed switch "
     "brown-out detection off."},
    {"RSTDISBL",
     "External reset disable: programmed, the RESET pin becomes an I/O pin and ISP "
     "can no longer reach the chip; only a high-voltage programmer can."},
    {"DWEN",
     "debugWIRE enable: programmed, debugWIRE takes over the RESET pin and ISP can no "
     "longer reach the chip."},
    {"SPIEN",
     "Serial programming enable: programmed, the chip can be programmed through ISP; "
     "unprogrammed, only a high-voltage programmer reaches it."},
    {"WDTON",
     "Watchdog timer always on: programmed, the watchdog runs all the time and cannot "
     "be stopped."},
    {"EESAVE", "EEPROM save: programmed, a chip erase keeps the EEPROM."},
    {"CKOPT",
     "Oscillator options: programmed, the crystal oscillator swings rail to rail, as "
     "crystals above 8 MHz need; what it does depends on the clock source."},
    {"BOOTRST",
     "Boot reset vector: programmed, the chip starts in the boot loader section "
     "instead of at address 0."},
    {"BOOTSZ0", "Boot size: with BOOTSZ1 it sets the size of the boot loader section."},
    {"BOOTSZ1", "Boot size: with BOOTSZ0 it sets the size of the boot loader section."},
    {"SPMEN", "Self-programming enable: programmed, the program can write the flash (SPM)."},
    {"SELFPRGEN", "Self-programming enable: programmed, the program can write the flash (SPM)."},
    {"JTAGEN", "JTAG interface enable: programmed, JTAG takes four pins of port C."},
    {"OCDEN",
     "On-chip debug enable: programmed, debugging through JTAG is on, and the chip "
     "draws more current in sleep."},
    {"S8535C", "AT90S8535 compatibility mode: programmed, the chip behaves as an AT90S8535."},
    {"S8515C",
     "AT90S4414/8515 compatibility mode: programmed, the chip behaves as an "
     "AT90S8515."},
    {"SUT",
     "Start-up time: with the clock source it sets how long the chip waits after "
     "power-up or reset."},
    {"M103C", "ATmega103 compatibility mode: programmed, the chip behaves as an ATmega103."},
    {"BODACT0",
     "Brown-out detection in active mode: with BODACT1 it sets whether brown-out "
     "detection is on, off or sampled while the chip runs."},
    {"BODACT1",
     "Brown-out detection in active mode: with BODACT0 it sets whether brown-out "
     "detection is on, off or sampled while the chip runs."},
    {"BODPD0",
     "Brown-out detection in power-down: with BODPD1 it sets whether brown-out "
     "detection is on, off or sampled while the chip sleeps."},
    {"BODPD1",
     "Brown-out detection in power-down: with BODPD0 it sets whether brown-out "
     "detection is on, off or sampled while the chip sleeps."},
    {"ULPOSCSEL0",
     "ULP oscillator select: with the other ULPOSCSEL bits it sets the frequency of the "
     "ultra-low-power oscillator, 32 kHz with all of them unprogrammed."},
    {"ULPOSCSEL1",
     "ULP oscillator select: with the other ULPOSCSEL bits it sets the frequency of the "
     "ultra-low-power oscillator, 32 kHz with all of them unprogrammed."},
    {"ULPOSCSEL2",
     "ULP oscillator select: with the other ULPOSCSEL bits it sets the frequency of the "
     "ultra-low-power oscillator, 32 kHz with all of them unprogrammed."},
    {"PLLCK", "PLL clock: programmed, with CKSEL 0001 the chip runs on its PLL at 16 MHz."},
    {"CFD",
     "Clock failure detection: programmed, the chip switches to its internal RC "
     "oscillator when its crystal stops."},
    {"HWBE",
     "Hardware boot enable: programmed, the HWB pin held low through a reset starts "
     "the boot loader."},
    {"M161C", "ATmega161 compatibility mode: programmed, the chip behaves as an ATmega161."},
    {"TA0SEL", "Reserved for the maker's tests: leave it unprogrammed (checked)."},
    {"OSCSEL0",
     "Oscillator select: with the chip's other OSCSEL bit it picks the clock source; "
     "the datasheet reserves every value but the factory's."},
    {"OSCSEL1",
     "Oscillator select: with OSCSEL0 it picks the clock source; the datasheet "
     "reserves every value but the factory's."},
    {"COMPMODE",
     "Compatibility mode: programmed, the chip keeps the behaviour of the ATmega16HVA "
     "it succeeds."},
    {"DUVRDINIT",
     "Deep under-voltage recovery: the value the DUVRD bit takes at reset, which "
     "decides whether the chip leaves deep under-voltage by itself."},
    {"PSCRV",
     "PSC reset value: the level the PSC outputs are driven to while the chip is in "
     "reset, where the PSC's reset-behaviour fuse asks for one."},
    {"PSCRVA",
     "PSC reset value of the A outputs: the level they are driven to while the chip "
     "is in reset, where PSCRB asks for one."},
    {"PSCRVB",
     "PSC reset value of the B outputs: the level they are driven to while the chip "
     "is in reset, where PSCRB asks for one."},
    {"PSCRB",
     "PSC reset behaviour: programmed, the PSC outputs are driven to their reset value "
     "while the chip is in reset; unprogrammed, they are left as inputs."},
    {"PSC0RB",
     "PSC0 reset behaviour: programmed, the PSC0 outputs are driven to the PSCRV level "
     "while the chip is in reset; unprogrammed, they are left as inputs."},
    {"PSC1RB",
     "PSC1 reset behaviour: programmed, the PSC1 outputs are driven to the PSCRV level "
     "while the chip is in reset; unprogrammed, they are left as inputs."},
    {"PSC2RB",
     "PSC2 reset behaviour: programmed, the PSC2 outputs are driven to the PSCRV level "
     "while the chip is in reset; unprogrammed, they are left as inputs."},
    {"PSC2RBA",
     "PSC2 reset behaviour of its A outputs: programmed, they are driven to the PSCRV "
     "level while the chip is in reset; unprogrammed, they are left as inputs."},
    {"PSCINRB",
     "PSC input reset behaviour: it sets how the PSC's input acts on its outputs while "
     "the chip is in reset (the chip's datasheet gives both settings)."},
    {"LB1",
     "Lock bit 1: programmed, flash and EEPROM can no longer be programmed; with LB2 "
     "programmed too, they can no longer be read back either. A chip erase unprograms it."},
    {"LB2",
     "Lock bit 2: programmed with LB1, flash and EEPROM can no longer be programmed or "
     "read back. A chip erase unprograms it."},
    {"BLB01",
     "Boot lock bit 01: with BLB02 it sets whether SPM may write the application "
     "section and whether the boot loader may read it."},
    {"BLB02",
     "Boot lock bit 02: with BLB01 it sets whether SPM may write the application "
     "section and whether the boot loader may read it."},
    {"BLB1",
     "Boot lock bit 11: with BLB12 it sets whether SPM may write the boot loader "
     "section and whether the application may read it."},
    {"BLB11",
     "Boot lock bit 11: with BLB12 it sets whether SPM may write the boot loader "
     "section and whether the application may read it."},
    {"BLB12",
     "Boot lock bit 12: with BLB11 it sets whether SPM may write the boot loader "
     "section and whether the application may read it."},
};

// Indexed by the BitByte value as a number, in the same low, high, extended, lock order as the
// frame-byte table in chip_commands.cpp.
constexpr std::array<std::string_view, 4> kByteNames{"low fuse byte", "high fuse byte",
                                                     "extended fuse byte", "lock byte"};

}  // namespace

// Walks the table from the start and takes the first entry whose caption matches exactly, case
// included: "CKDIV8" finds its text, while "ckdiv8" or a caption the table lacks returns an empty
// view. The texts are compiled into the program, so the returned view stays valid for as long as
// it runs.
std::string_view BitMeaning(std::string_view caption) {
  const auto it = std::find_if(std::begin(kMeanings), std::end(kMeanings),
                               [caption](const auto& entry) { return entry.first == caption; });
  return it == std::end(kMeanings) ? std::string_view() : it->second;
}

std::string BitToolTip(const DeviceInfo& chip, std::size_t box) {
  // The box must be a valid index into the chip's captions; nothing here checks the range.
  const std::string_view caption = chip.BoxCaptions[box];
  // An empty caption is how a chip marks a box it does not show, and such a box gets no text.
  if (caption.empty()) return {};
  // BitOfBox turns the box index into the byte it belongs to and the bit within that byte, which
  // the first line of the tip names.
  const BoxBit place = BitOfBox(box);
  std::string text(caption);
  // For a box captioned "CKDIV8" that BitOfBox places at bit 7 of the low byte, this line reads
  // "CKDIV8: low fuse byte, bit 7." and ends in a line break.
  text += ": " + std::string(kByteNames[static_cast<std::size_t>(place.byte)]) + ", bit " +
          std::to_string(place.bit) + ".\n";
  // A caption the table lacks adds nothing here, so the tip keeps an empty middle line before the
  // checked and unchecked line.
  text += BitMeaning(caption);
  // States the inverted sense, since a programmed bit reads 0: a checked box stands for a 1 bit,
  // as BitsFromFrame and ComposeByte in chip_commands.cpp treat it.
  text += "\nChecked: the bit is 1, unprogrammed. Unchecked: the bit is 0, programmed.";
  return text;
}

}  // namespace tolvenar::devices
