// What the fuse bytes mean for a chip: the clock they select, the writes that
// lock the chip out of the programmer, and what each bit box says.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "devices/bit_meanings.h"
#include "devices/clock_sources.h"
#include "devices/fuse_dangers.h"
#include "simulator/datasheet.h"
#include "simulator/programmer_device.h"

namespace tolvenar::devices {
namespace {

const DeviceInfo& Chip(std::string_view name) {
  const DeviceInfo* chip = DeviceCatalogue::FindByName(name);
  if (chip == nullptr) throw std::invalid_argument(std::string(name));
  return *chip;
}

// The datasheet factory state, from the simulated devices' own table.
FuseBytes Factory(std::string_view name) {
  const sim::ChipState chip = sim::FactoryChip(name).value();
  return {chip.lowFuse, chip.highFuse, chip.extendedFuse};
}

// Every chip leaves the factory on an internal oscillator divided by 8: 1 MHz,
// or 1.2 MHz on the Tiny13 (9.6 MHz).
TEST(ClockSources, EveryChipLeavesTheFactoryOnAnInternalOscillatorDividedBy8) {
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    SCOPED_TRACE(sheet.name);
    const DeviceInfo& chip = Chip(sheet.name);
    if (chip.Clock == ClockFamily::Generic) continue;  // not decoded
    const ClockSetting clock = SelectedClock(chip, Factory(chip.DisplayName));
    EXPECT_EQ(clock.source.part, ClockPart::None);
    EXPECT_EQ(clock.Hz(), chip.Clock == ClockFamily::Tiny13 ? 1'200'000u : 1'000'000u);
  }
}

TEST(ClockSources, TheLineDecodesWhatTheBoxesSelect) {
  struct Case {
    const char* chip;
    FuseBytes fuses;
    const char* text;
    std::optional<std::uint32_t> hz;
  };
  const Case cases[] = {
      {"Tiny2313", {0x64, 0xDF, 0xFF}, "8 MHz internal RC divided by 8: 1 MHz", 1'000'000},
      {"Tiny2313", {0xE2, 0xDF, 0xFF}, "4 MHz internal RC", 4'000'000},
      {"Tiny2313", {0x66, 0xDF, 0xFF}, "128 kHz internal oscillator divided by 8: 16 kHz", 16'000},
      {"Tiny2313", {0xEF, 0xDF, 0xFF}, "External crystal 8 MHz and up", {}},
      {"Tiny2313", {0xE7, 0xDF, 0xFF}, "Reserved clock selection", {}},
      {"Mega88", {0xE2, 0xDF, 0xF9}, "8 MHz internal RC", 8'000'000},
      {"Mega88",
       {0x64, 0xDF, 0xF9},
       "32.768 kHz low-frequency crystal divided by 8: 4.096 kHz",
       4'096},
      {"Mega168", {0xF7, 0xDF, 0xF9}, "Full-swing crystal 0.4–20 MHz", {}},
      {"Mega48", {0xFF, 0xDF, 0xFF}, "Low-power crystal 8–16 MHz", {}},
      {"Mega48", {0xE0, 0xDF, 0xFF}, "External clock on XTAL1", {}},
      {"Mega48", {0x6F, 0xDF, 0xFF}, "Low-power crystal 8–16 MHz divided by 8", {}},
      {"Mega 8", {0xE4, 0xD9, 0xFF}, "8 MHz internal RC", 8'000'000},
      {"Mega 8", {0xEF, 0xD9, 0xFF}, "External crystal 3–8 MHz", {}},
      // CKOPT programmed: every crystal code means the full-swing oscillator.
      {"Mega 8", {0xEB, 0xC9, 0xFF}, "External crystal 1 MHz and up", {}},
      {"Mega32", {0xE5, 0x99, 0xFF}, "External RC 0.1–0.9 MHz", {}},
      {"Mega8515", {0xE9, 0xD9, 0xFF}, "32.768 kHz low-frequency crystal", 32'768},
      // The PB chips have no full-swing oscillator.
      {"Mega328P", {0xF7, 0xD9, 0xFF}, "Full-swing crystal 0.4–20 MHz", {}},
      {"Mega328PB", {0xF7, 0xD9, 0xF7}, "Reserved clock selection", {}},
      {"Mega328PB", {0x62, 0xD9, 0xF7}, "8 MHz internal RC divided by 8: 1 MHz", 1'000'000},
      // CKSEL is two bits on the Tiny13, CKDIV8 bit 4; SUT1..0 in bits 3..2 select nothing.
      {"Tiny13", {0x6A, 0xFF, 0xFF}, "9.6 MHz internal RC divided by 8: 1.2 MHz", 1'200'000},
      {"Tiny13", {0x75, 0xFF, 0xFF}, "4.8 MHz internal RC", 4'800'000},
      {"Tiny13", {0x6F, 0xFF, 0xFF}, "128 kHz internal oscillator divided by 8: 16 kHz", 16'000},
      {"Tiny13", {0x7C, 0xFF, 0xFF}, "External clock on CLKI", {}},
      {"Tiny85", {0xE1, 0xDF, 0xFF}, "16 MHz PLL clock", 16'000'000},
      // The compatibility mode sets its own prescaler: CKDIV8 changes nothing.
      {"Tiny85", {0x63, 0xDF, 0xFF}, "1.6 MHz ATtiny15-compatible clock", 1'600'000},
      {"Tiny25", {0xE6, 0xDF, 0xFF}, "32.768 kHz low-frequency crystal", 32'768},
      {"Tiny84", {0xE3, 0xDF, 0xFF}, "Reserved clock selection", {}},
      {"Tiny44", {0xE4, 0xDF, 0xFF}, "128 kHz internal oscillator", 128'000},
      {"Tiny861", {0xE1, 0xDF, 0xFF}, "16 MHz PLL clock", 16'000'000},
      {"Tiny261", {0xE3, 0xDF, 0xFF}, "128 kHz internal oscillator", 128'000},
      // The Tiny48 and Tiny88 have no crystal oscillator and name only 1100, 1110, 1111.
      {"Tiny88", {0x6E, 0xDF, 0xFF}, "8 MHz internal RC divided by 8: 1 MHz", 1'000'000},
      {"Tiny48", {0xEC, 0xDF, 0xFF}, "External clock on CLKI", {}},
      {"Tiny48", {0xE2, 0xDF, 0xFF}, "Reserved clock selection", {}},
      {"Tiny48", {0xED, 0xDF, 0xFF}, "Reserved clock selection", {}},
      {"Tiny167", {0xE6, 0xDF, 0xFF}, "Reserved clock selection", {}},
      {"Tiny87", {0xE3, 0xDF, 0xFF}, "128 kHz internal oscillator", 128'000},
      {"Mega324PA", {0xF7, 0x99, 0xFF}, "Full-swing crystal 0.4–20 MHz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.text);
    const ClockSetting clock = SelectedClock(Chip(c.chip), c.fuses);
    EXPECT_EQ(clock.Text(), c.text);
    EXPECT_EQ(clock.Hz(), c.hz);
  }
  EXPECT_EQ(FrequencyText(4'096), "4.096 kHz");
  EXPECT_EQ(FrequencyText(16'000), "16 kHz");
  EXPECT_EQ(FrequencyText(1'200'000), "1.2 MHz");
  EXPECT_EQ(FrequencyText(32'768), "32.768 kHz");
}

using enum FuseDanger;

struct DangerCase {
  const char* name;
  const char* chip;
  FuseBytes read;
  FuseBytes written;
  std::vector<FuseDanger> dangers;
};

void PrintTo(const DangerCase& c, std::ostream* out) { *out << c.chip << ": " << c.name; }

class FuseWrites : public ::testing::TestWithParam<DangerCase> {};

TEST_P(FuseWrites, AskOnlyForWhatLocksTheChipOut) {
  const DangerCase& c = GetParam();
  std::vector<FuseDanger> found;
  for (const DangerousChange& change : FuseWriteDangers(Chip(c.chip), c.read, c.written)) {
    found.push_back(change.danger);
    EXPECT_FALSE(change.setting.empty() || change.effect.empty() || change.recovery.empty());
  }
  EXPECT_EQ(found, c.dangers);
}

// Factory bytes: Tiny2313 64 DF FF, Mega48/88/168 62 DF F9 (Mega48 FF), Mega 8,
// Mega8535, Mega8515 E1 D9, Mega16 and Mega32 E1 99. A bit is 0 when programmed.
INSTANTIATE_TEST_SUITE_P(
    EachFamily, FuseWrites,
    ::testing::Values(
        DangerCase{"unchanged", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x64, 0xDF, 0xFF}, {}},
        DangerCase{"EESAVE programmed", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x64, 0x9F, 0xFF}, {}},
        DangerCase{"RSTDISBL programmed",
                   "Tiny2313",
                   {0x64, 0xDF, 0xFF},
                   {0x64, 0xDE, 0xFF},
                   {ResetDisabled}},
        DangerCase{"DWEN programmed",
                   "Tiny2313",
                   {0x64, 0xDF, 0xFF},
                   {0x64, 0x5F, 0xFF},
                   {DebugWireEnabled}},
        DangerCase{"SPIEN unprogrammed",
                   "Tiny2313",
                   {0x64, 0xDF, 0xFF},
                   {0x64, 0xFF, 0xFF},
                   {SerialProgrammingDisabled}},
        DangerCase{
            "crystal", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x6F, 0xDF, 0xFF}, {ClockNeedsAPart}},
        DangerCase{
            "reserved clock", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x61, 0xDF, 0xFF}, {ClockReserved}},
        DangerCase{"128 kHz divided by 8 is still reached",
                   "Tiny2313",
                   {0x64, 0xDF, 0xFF},
                   {0x66, 0xDF, 0xFF},
                   {}},

        DangerCase{"unchanged", "Mega88", {0x62, 0xDF, 0xF9}, {0x62, 0xDF, 0xF9}, {}},
        DangerCase{"BOOTRST programmed", "Mega88", {0x62, 0xDF, 0xF9}, {0x62, 0xDF, 0xF8}, {}},
        DangerCase{"RSTDISBL programmed",
                   "Mega168",
                   {0x62, 0xDF, 0xF9},
                   {0x62, 0x5F, 0xF9},
                   {ResetDisabled}},
        DangerCase{"DWEN programmed",
                   "Mega48",
                   {0x62, 0xDF, 0xFF},
                   {0x62, 0x9F, 0xFF},
                   {DebugWireEnabled}},
        DangerCase{"SPIEN unprogrammed",
                   "Mega88",
                   {0x62, 0xDF, 0xF9},
                   {0x62, 0xFF, 0xF9},
                   {SerialProgrammingDisabled}},
        DangerCase{
            "external clock", "Mega88", {0x62, 0xDF, 0xF9}, {0x60, 0xDF, 0xF9}, {ClockNeedsAPart}},
        DangerCase{
            "watch crystal", "Mega88", {0x62, 0xDF, 0xF9}, {0xE4, 0xDF, 0xF9}, {ClockNeedsAPart}},
        DangerCase{"watch crystal divided by 8",
                   "Mega88",
                   {0x62, 0xDF, 0xF9},
                   {0x64, 0xDF, 0xF9},
                   {ClockNeedsAPart, ClockTooSlow}},
        DangerCase{"divided by 8 on the watch crystal it runs on",
                   "Mega88",
                   {0xE4, 0xDF, 0xF9},
                   {0x64, 0xDF, 0xF9},
                   {ClockTooSlow}},
        DangerCase{"another range of the crystal it runs on",
                   "Mega168",
                   {0xFF, 0xDF, 0xF9},
                   {0xF7, 0xDF, 0xF9},
                   {}},
        DangerCase{"from its crystal to an external clock",
                   "Mega168",
                   {0xFF, 0xDF, 0xF9},
                   {0xE0, 0xDF, 0xF9},
                   {ClockNeedsAPart}},
        DangerCase{"back from a crystal to the internal RC",
                   "Mega168",
                   {0xFF, 0xDF, 0xF9},
                   {0x62, 0xDF, 0xF9},
                   {}},
        DangerCase{"two at once",
                   "Mega168",
                   {0x62, 0xDF, 0xF9},
                   {0x60, 0x5F, 0xF9},
                   {ResetDisabled, ClockNeedsAPart}},

        DangerCase{"unchanged", "Mega 8", {0xE1, 0xD9, 0xFF}, {0xE1, 0xD9, 0xFF}, {}},
        DangerCase{"BODEN programmed", "Mega 8", {0xE1, 0xD9, 0xFF}, {0xA1, 0xD9, 0xFF}, {}},
        DangerCase{"CKOPT programmed", "Mega 8", {0xE1, 0xD9, 0xFF}, {0xE1, 0xC9, 0xFF}, {}},
        DangerCase{"RSTDISBL programmed",
                   "Mega 8",
                   {0xE1, 0xD9, 0xFF},
                   {0xE1, 0x59, 0xFF},
                   {ResetDisabled}},
        DangerCase{"SPIEN unprogrammed",
                   "Mega8535",
                   {0xE1, 0xD9, 0xFF},
                   {0xE1, 0xF9, 0xFF},
                   {SerialProgrammingDisabled}},
        DangerCase{
            "external RC", "Mega 8", {0xE1, 0xD9, 0xFF}, {0xE6, 0xD9, 0xFF}, {ClockNeedsAPart}},
        DangerCase{
            "crystal", "Mega8515", {0xE1, 0xD9, 0xFF}, {0xEF, 0xD9, 0xFF}, {ClockNeedsAPart}},
        DangerCase{"internal RC 8 MHz", "Mega8515", {0xE1, 0xD9, 0xFF}, {0xE4, 0xD9, 0xFF}, {}},

        // High bit 7 is RSTDISBL on the Mega 8, harmless on these.
        DangerCase{"OCDEN programmed", "Mega16", {0xE1, 0x99, 0xFF}, {0xE1, 0x19, 0xFF}, {}},
        DangerCase{"S8515C programmed", "Mega8515", {0xE1, 0xD9, 0xFF}, {0xE1, 0x59, 0xFF}, {}},
        DangerCase{"JTAGEN unprogrammed", "Mega32", {0xE1, 0x99, 0xFF}, {0xE1, 0xD9, 0xFF}, {}},
        DangerCase{"SPIEN unprogrammed",
                   "Mega32",
                   {0xE1, 0x99, 0xFF},
                   {0xE1, 0xB9, 0xFF},
                   {SerialProgrammingDisabled}},
        DangerCase{
            "external clock", "Mega16", {0xE1, 0x99, 0xFF}, {0xE0, 0x99, 0xFF}, {ClockNeedsAPart}},
        // The newer families: the factory clock to another source.
        DangerCase{
            "external clock", "Tiny13", {0x6A, 0xFF, 0xFF}, {0x68, 0xFF, 0xFF}, {ClockNeedsAPart}},
        DangerCase{"the 4.8 MHz RC", "Tiny13", {0x6A, 0xFF, 0xFF}, {0x69, 0xFF, 0xFF}, {}},
        DangerCase{"SPIEN unprogrammed, low bit 7",
                   "Tiny13",
                   {0x6A, 0xFF, 0xFF},
                   {0xEA, 0xFF, 0xFF},
                   {SerialProgrammingDisabled}},
        DangerCase{"the PLL clock", "Tiny85", {0x62, 0xDF, 0xFF}, {0xE1, 0xDF, 0xFF}, {}},
        DangerCase{
            "watch crystal", "Tiny85", {0x62, 0xDF, 0xFF}, {0xE6, 0xDF, 0xFF}, {ClockNeedsAPart}},
        DangerCase{
            "reserved clock", "Tiny88", {0x6E, 0xDF, 0xFF}, {0x6D, 0xDF, 0xFF}, {ClockReserved}},
        DangerCase{"the full-swing codes",
                   "Mega328PB",
                   {0x62, 0xD9, 0xF7},
                   {0xF7, 0xD9, 0xF7},
                   {ClockReserved}},
        DangerCase{"128 kHz divided by 8", "Tiny84", {0x62, 0xDF, 0xFF}, {0x64, 0xDF, 0xFF}, {}},
        // Only a change counts: a chip read with reset disabled asks nothing more.
        DangerCase{"RSTDISBL as read", "Mega 8", {0xE1, 0x59, 0xFF}, {0xE2, 0x59, 0xFF}, {}}),
    [](const auto& info) {
      std::string name = std::string(info.param.chip) + "_" + info.param.name;
      std::erase_if(
          name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '_'; });
      return name + "_" + std::to_string(info.index);
    });

TEST(FuseWrites, TheQuestionNamesEachBitWhatItDoesAndTheRecovery) {
  const auto dangers = FuseWriteDangers(Chip("Mega88"), {0x62, 0xDF, 0xF9}, {0x6F, 0x5F, 0xF9});
  const std::string question = DangerQuestion(dangers);
  for (const char* part :
       {"RSTDISBL programmed (box unchecked)", "high-voltage programmer",
        "8 MHz internal RC divided by 8: 1 MHz \u2192 Low-power crystal 8–16 MHz divided by 8",
        "a crystal or ceramic resonator on XTAL1 and XTAL2", "a clock signal on XTAL1",
        "Write the fuses anyway?"}) {
    EXPECT_NE(question.find(part), std::string::npos) << part << " in\n" << question;
  }
}

// On every chip, each fuse bit that is not a clock selection asks only for
// what it does itself, wherever the chip keeps it (SPIEN is low bit 7 on the
// Tiny13, whose bits 2 and 3 are start-up times, not clock selections).
TEST(FuseWrites, EachBitOfEveryChipAsksForItsOwnDangerOnly) {
  for (const DeviceInfo& chip : DeviceCatalogue::Entries()) {
    SCOPED_TRACE(std::string(chip.DisplayName));
    ASSERT_TRUE(chip.BoxCaptioned("SPIEN"));
    // Every bit unprogrammed but SPIEN, on whatever clock that selects.
    FuseBytes read{};
    const BoxBit spien = BitOfBox(*chip.BoxCaptioned("SPIEN"));
    (spien.byte == BitByte::Low ? read.low : read.high) &=
        static_cast<std::uint8_t>(~(1U << spien.bit));
    for (std::size_t box = 0; box < BoxIndex(BitByte::Lock, 0); ++box) {
      const std::string_view caption = chip.BoxCaptions[box];
      if (caption.empty() || caption.starts_with("CKSEL") || caption == "CKDIV8" ||
          caption == "CKOPT")
        continue;
      SCOPED_TRACE(std::string(caption));
      const BoxBit place = BitOfBox(box);
      FuseBytes written = read;
      std::uint8_t& byte = place.byte == BitByte::Low    ? written.low
                           : place.byte == BitByte::High ? written.high
                                                         : written.extended;
      byte ^= static_cast<std::uint8_t>(1U << place.bit);
      std::vector<FuseDanger> expected;
      if (caption == "RSTDISBL") expected = {ResetDisabled};
      if (caption == "DWEN") expected = {DebugWireEnabled};
      if (caption == "SPIEN") expected = {SerialProgrammingDisabled};
      std::vector<FuseDanger> found;
      for (const DangerousChange& change : FuseWriteDangers(chip, read, written))
        found.push_back(change.danger);
      EXPECT_EQ(found, expected);
    }
  }
}

TEST(BitMeanings, EveryCaptionOfEveryChipIsExplained) {
  for (const DeviceInfo& chip : DeviceCatalogue::Entries()) {
    for (std::size_t box = 0; box < kBoxCount; ++box) {
      const std::string_view caption = chip.BoxCaptions[box];
      if (caption.empty()) {
        EXPECT_EQ(BitToolTip(chip, box), "");
        continue;
      }
      EXPECT_FALSE(BitMeaning(caption).empty()) << chip.DisplayName << " " << caption;
    }
  }
  EXPECT_EQ(BitToolTip(Chip("Mega32"), BoxIndex(BitByte::High, 5)),
            "SPIEN: high fuse byte, bit 5.\n"
            "Serial programming enable: programmed, the chip can be programmed through ISP; "
            "unprogrammed, only a high-voltage programmer reaches it.\n"
            "Checked: the bit is 1, unprogrammed. Unchecked: the bit is 0, programmed.");
}

}  // namespace
}  // namespace tolvenar::devices
