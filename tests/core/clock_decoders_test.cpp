// The tool's clock decoder (src/devices/clock_sources) against the simulated
// chips' datasheet data (tools/simulator/datasheet), kept apart so that each is
// the other's oracle: for every chip and every low fuse byte, with CKDIV8 in
// it and CKOPT both ways where the chip has it, the two name the same kind of
// source, the same internal frequency and the same divider.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "devices/clock_sources.h"
#include "devices/fuse_dangers.h"
#include "simulator/datasheet.h"

namespace tolvenar::devices {
namespace {

sim::ClockSelection AsDatasheetSays(const ClockSetting& tool) {
  sim::ClockKind kind = sim::ClockKind::External;
  if (tool.source.part == ClockPart::None) kind = sim::ClockKind::Internal;
  if (tool.source.part == ClockPart::Reserved) kind = sim::ClockKind::Reserved;
  return {kind, kind == sim::ClockKind::Internal ? tool.source.hz : 0u,
          static_cast<std::uint8_t>(tool.dividedBy8 ? 8 : 1)};
}

std::string Describe(const sim::ClockSelection& clock) {
  const char* kinds[] = {"internal", "external", "reserved"};
  return std::string(kinds[static_cast<int>(clock.kind)]) + " " + std::to_string(clock.internalHz) +
         " Hz / " + std::to_string(clock.divider);
}

// The high fuse bytes to try: as the chip leaves the factory, and with CKOPT
// flipped where the chip keeps it there (the Tiny26 keeps it in the low byte).
std::vector<std::uint8_t> HighBytes(const DeviceInfo& chip, const sim::Datasheet& sheet) {
  std::vector<std::uint8_t> highs{sheet.factoryFuses[1]};
  for (int bit = 0; bit < 8; ++bit) {
    if (chip.BitName(BitByte::High, bit) == "CKOPT") {
      highs.push_back(sheet.factoryFuses[1] ^ static_cast<std::uint8_t>(1U << bit));
    }
  }
  return highs;
}

// The low fuse bits an undecoded chip selects its clock with: CKSEL, or OSCSEL
// on the chips without CKSEL.
std::uint8_t SelectionBits(const DeviceInfo& chip) {
  std::uint8_t bits = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const std::string_view name = chip.BitName(BitByte::Low, bit);
    if (name.starts_with("CKSEL") || name.starts_with("OSCSEL")) bits |= 1U << bit;
  }
  return bits;
}

TEST(ClockDecoders, TheToolAgreesWithTheDatasheetsForEveryChipAndLowFuse) {
  for (const DeviceInfo& chip : DeviceCatalogue::Entries()) {
    SCOPED_TRACE(std::string(chip.DisplayName));
    // Neither decodes these; the warning test below covers them.
    if (chip.Clock == ClockFamily::Generic) continue;
    const sim::Datasheet* sheet = sim::FindDatasheet(chip.DisplayName);
    EXPECT_NE(sheet, nullptr) << "the simulated chips have no datasheet data for it";
    if (sheet == nullptr) continue;
    for (const std::uint8_t high : HighBytes(chip, *sheet)) {
      for (int low = 0; low < 0x100; ++low) {
        const FuseBytes fuses{static_cast<std::uint8_t>(low), high, sheet->factoryFuses[2]};
        const ClockSetting tool = SelectedClock(chip, fuses);
        const sim::ClockSelection datasheet = sim::SelectedClock(*sheet, fuses.low);
        EXPECT_EQ(Describe(AsDatasheetSays(tool)), Describe(datasheet))
            << "low " << low << " high " << int{high} << ": " << tool.Text();
      }
    }
  }
}

// From the factory setting, a write asks about the clock exactly when the
// datasheet says the new selection needs a part outside the chip, is
// reserved, or runs below what the programmer reaches; on a chip whose clock
// table the tool does not know, exactly when it changes a CKSEL (or OSCSEL)
// bit or programs CKDIV8.
TEST(ClockDecoders, TheFuseWarningFollowsTheDatasheets) {
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    SCOPED_TRACE(std::string(sheet.name));
    const DeviceInfo* chip = DeviceCatalogue::FindByName(sheet.name);
    ASSERT_NE(chip, nullptr);
    const FuseBytes factory{sheet.factoryFuses[0], sheet.factoryFuses[1], sheet.factoryFuses[2]};
    const sim::ClockSelection factoryClock = sim::SelectedClock(sheet, factory.low);
    for (int low = 0; low < 0x100; ++low) {
      FuseBytes written = factory;
      written.low = static_cast<std::uint8_t>(low);
      const sim::ClockSelection clock = sim::SelectedClock(sheet, written.low);
      std::vector<FuseDanger> found;
      for (const DangerousChange& change : FuseWriteDangers(*chip, factory, written)) {
        if (change.danger == FuseDanger::ClockNeedsAPart ||
            change.danger == FuseDanger::ClockReserved ||
            change.danger == FuseDanger::ClockTooSlow ||
            change.danger == FuseDanger::ClockUndecoded)
          found.push_back(change.danger);
      }
      const auto has = [&](FuseDanger danger) {
        return std::find(found.begin(), found.end(), danger) != found.end();
      };
      SCOPED_TRACE("low " + std::to_string(low) + ": " + Describe(clock));
      if (chip->Clock == ClockFamily::Generic) {
        const bool newSelection =
            ((written.low ^ factory.low) & SelectionBits(*chip)) != 0 ||
            FuseBit(*chip, written, "CKDIV8") < FuseBit(*chip, factory, "CKDIV8");
        EXPECT_EQ(found, newSelection ? std::vector{FuseDanger::ClockUndecoded}
                                      : std::vector<FuseDanger>{});
        continue;
      }
      EXPECT_EQ(has(FuseDanger::ClockReserved), clock.kind == sim::ClockKind::Reserved);
      if (factoryClock.kind == sim::ClockKind::Internal) {
        EXPECT_EQ(has(FuseDanger::ClockNeedsAPart), clock.kind == sim::ClockKind::External);
      } else if (has(FuseDanger::ClockNeedsAPart)) {
        // From the crystal the USB chips leave the factory on, only a source
        // that needs another part asks.
        EXPECT_EQ(clock.kind, sim::ClockKind::External);
      }
      if (clock.kind == sim::ClockKind::Internal) {
        EXPECT_EQ(has(FuseDanger::ClockTooSlow),
                  clock.internalHz / clock.divider < kSlowestReachableClockHz);
      }
    }
  }
}

}  // namespace
}  // namespace tolvenar::devices
