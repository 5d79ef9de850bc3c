/*
 * Compares the fuse bytes about to be written with the last bytes read from the chip, and lists
 * each change after which in-system programming may no longer reach it, with its effect and its
 * recovery. FuseWriteDangers checks the three single-bit rules first and the clock second.
 * DangerWarning and DangerQuestion only format that list.
 */
#include "devices/fuse_dangers.h"

#include <array>
#include <string_view>

#include "devices/clock_sources.h"

namespace tolvenar::devices {
namespace {

// One single-bit rule: caption is the name FuseBit looks the bit up by, and effect and recovery go
// into the warning unchanged.
struct BitDanger {
  std::string_view caption;
  bool harmfulValue;  // the bit value (1: unprogrammed) that shuts ISP out
  FuseDanger danger;
  std::string_view effect;
  std::string_view recovery;
};

// RSTDISBL and DWEN are harmful when programmed (false), SPIEN when unprogrammed (true).
constexpr std::array<BitDanger, 3> kBitDangers{{
    {"RSTDISBL", false, FuseDanger::ResetDisabled,
     "the RESET pin becomes an ordinary I/O pin, and ISP, which needs it, can no longer reach "
     "the chip",
     "a high-voltage programmer"},
    {"DWEN", false, FuseDanger::DebugWireEnabled,
     "debugWIRE takes over the RESET pin, and ISP can no longer reach the chip",
     "a debugWIRE debugger, which can switch debugWIRE off, or a high-voltage programmer"},
    {"SPIEN", true, FuseDanger::SerialProgrammingDisabled,
     "serial programming is switched off, and ISP can no longer reach the chip",
     "a high-voltage programmer"},
}};

// The part a clock source needs on the board; empty for the three kinds that AddClockDangers never
// passes here.
std::string_view PartNeeded(ClockPart part) {
  switch (part) {
    case ClockPart::Crystal:
      return "a crystal or ceramic resonator on XTAL1 and XTAL2";
    case ClockPart::LowFrequencyCrystal:
      return "a 32.768 kHz crystal on XTAL1 and XTAL2";
    case ClockPart::ExternalClock:
      return "a clock signal on XTAL1 (CLKI on the chips without a crystal oscillator)";
    case ClockPart::ExternalRc:
      return "a resistor and capacitor on XTAL1";
    case ClockPart::None:
    case ClockPart::Reserved:
    case ClockPart::Undecoded:
      break;
  }
  return {};
}

void AddBitDangers(const DeviceInfo& chip, const FuseBytes& read, const FuseBytes& written,
                   std::vector<DangerousChange>& found) {
  for (const BitDanger& rule : kBitDangers) {
    const std::optional<bool> before = FuseBit(chip, read, rule.caption);
    const std::optional<bool> after = FuseBit(chip, written, rule.caption);
    // A chip without the bit gives no value after and is skipped, as is a bit that already had its
    // harmful value. A bit unknown before but harmful after is reported, since an empty optional
    // never equals a value.
    if (!after || *after != rule.harmfulValue || before == after) continue;
    std::string setting(rule.caption);
    // For SPIEN, a true harmfulValue gives "SPIEN unprogrammed (box checked)".
    setting += rule.harmfulValue ? " unprogrammed (box checked)" : " programmed (box unchecked)";
    found.push_back(
        {rule.danger, std::move(setting), std::string(rule.effect), std::string(rule.recovery)});
  }
}

void AddClockDangers(const DeviceInfo& chip, const FuseBytes& read, const FuseBytes& written,
                     std::vector<DangerousChange>& found) {
  const ClockSetting before = SelectedClock(chip, read);
  const ClockSetting after = SelectedClock(chip, written);
  // An unchanged clock asks nothing, and the speed check below is skipped with it.
  if (after == before) return;
  const std::string move = "Clock source " + before.Text() + " \u2192 " + after.Text();

  const ClockPart part = after.source.part;
  if (part == ClockPart::Undecoded) {
    // Unprogramming CKDIV8 only makes an unknown clock faster.
    if (after.selection == before.selection && !(after.dividedBy8 && !before.dividedBy8)) return;
    found.push_back({FuseDanger::ClockUndecoded, move,
                     "this tool does not know which clock this selection gives the chip: check "
                     "its datasheet, as one that needs a crystal or a clock signal the board "
                     "lacks, or one too slow, stops ISP",
                     "a clock signal on XTAL1, or a high-voltage programmer"});
  } else if (part == ClockPart::Reserved) {
    found.push_back({FuseDanger::ClockReserved, move,
                     "the datasheet gives this selection no meaning; the chip may not run, and "
                     "ISP may not reach it",
                     "a clock signal on XTAL1, or a high-voltage programmer"});
  } else if (part != ClockPart::None && part != before.source.part) {
    found.push_back({FuseDanger::ClockNeedsAPart, move,
                     "the chip runs only with " + std::string(PartNeeded(part)) +
                         "; without it the chip stops, and ISP cannot reach it",
                     "a clock signal on XTAL1 until the fuses are written back"});
  }

  const std::optional<std::uint32_t> hz = after.Hz();
  // This runs apart from the branches above, so one write can give both a part warning and a speed
  // warning. No frequency means no check.
  if (hz && *hz < kSlowestReachableClockHz) {
    // With a 128000 Hz chip clock, the suggested ISP clock is FrequencyText(32000).
    found.push_back({FuseDanger::ClockTooSlow, "Clock " + after.Text() + ": " + FrequencyText(*hz),
                     "too slow for the programmer, whose slowest ISP clock needs a chip clock of " +
                         FrequencyText(kSlowestReachableClockHz) + " or more",
                     "a programmer with an ISP clock of at most " + FrequencyText(*hz / 4) +
                         " (a quarter of the chip's clock), or a faster clock signal on XTAL1"});
  }
}

}  // namespace

std::vector<DangerousChange> FuseWriteDangers(const DeviceInfo& chip, const FuseBytes& read,
                                              const FuseBytes& written) {
  std::vector<DangerousChange> found;
  AddBitDangers(chip, read, written, found);
  AddClockDangers(chip, read, written, found);
  return found;
}

// An empty list still gives the heading line. Each danger adds a blank line, then "setting:
// effect. Recovery needs recovery."
std::string DangerWarning(std::span<const DangerousChange> dangers) {
  std::string text = "This fuse write can lock the chip out of the programmer.\n";
  for (const DangerousChange& change : dangers) {
    text += "\n" + change.setting + ": " + change.effect + ". Recovery needs " + change.recovery +
            ".\n";
  }
  return text;
}

std::string DangerQuestion(std::span<const DangerousChange> dangers) {
  return DangerWarning(dangers) + "\nWrite the fuses anyway?";
}

}  // namespace tolvenar::devices
