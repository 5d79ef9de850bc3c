// The clock source that a chip's fuses select (CKSEL, with CKDIV8 or CKOPT),
// per chip family as the datasheets give it, and whether the programmer can
// still reach a chip on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {

// What a clock source needs outside the chip to run. A chip whose source is
// missing stops, and with it ISP: the programmer can no longer reach it.
enum class ClockPart {
  None,                 // an oscillator inside the chip
  Crystal,              // a crystal or ceramic resonator on XTAL1 and XTAL2
  LowFrequencyCrystal,  // a 32.768 kHz watch crystal on XTAL1 and XTAL2
  ExternalClock,        // a clock signal on XTAL1
  ExternalRc,           // a resistor and capacitor on XTAL1
  Reserved,             // a selection the datasheet gives no meaning
  Undecoded,            // a chip whose clock table the tool does not know
};

struct ClockSource {
  ClockPart part;
  std::string_view name;  // "8 MHz internal RC", "External crystal 8 MHz and up"
  std::uint32_t hz;       // the source's frequency where the chip fixes it, else 0
};

// The clock a chip runs on with a set of fuse bytes.
struct ClockSetting {
  ClockSource source;
  bool dividedBy8 = false;  // CKDIV8 programmed: the chip starts at an eighth
  // An undecoded source: the chip's CKSEL bits as they stand, "CKSEL=0010".
  std::string selection{};

  // The chip's clock, where the fuses alone fix it (internal sources and the
  // watch crystal); nothing for an external source of unknown frequency.
  std::optional<std::uint32_t> Hz() const;
  // "8 MHz internal RC divided by 8: 1 MHz": the source, and the clock the chip
  // runs at where the fuses fix it.
  std::string Text() const;
  bool operator==(const ClockSetting& other) const {
    return source.name == other.source.name && dividedBy8 == other.dividedBy8 &&
           selection == other.selection;
  }
};

ClockSetting SelectedClock(const DeviceInfo& chip, const FuseBytes& fuses);

// ISP needs a chip clock of at least four times its SCK. The programmer's
// slowest SCK, driven by software, is 3.9 kHz: four times that is below
// 16 kHz, the 128 kHz oscillator divided by 8. The 32 kHz ULP oscillator of
// the Tiny441/841/1634/828 divided by 8 runs below it, and is warned about.
inline constexpr std::uint32_t kSlowestReachableClockHz = 16'000;

// "8 MHz", "1.6 MHz", "128 kHz", "32.768 kHz", "4.096 kHz".
std::string FrequencyText(std::uint32_t hz);

}  // namespace tolvenar::devices
