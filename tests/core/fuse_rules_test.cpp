// What the fuse bytes mean for a chip: the clock they select, the writes that
// lock the chip out of the programmer, and what each bit box says.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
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
// 1.2 MHz on the Tiny13 (9.6 MHz), or the Tiny26's 1 MHz RC, which has no
// divider; the USB chips on a crystal of 8 MHz and up divided by 8, which
// their USB clock needs.
TEST(ClockSources, EveryChipLeavesTheFactoryOnAnInternalOscillatorDividedBy8) {
  static const std::regex usb(R"(usb|u\d$)");
  for (const sim::Datasheet& sheet : sim::Datasheets()) {
    SCOPED_TRACE(sheet.name);
    const DeviceInfo& chip = Chip(sheet.name);
    if (chip.Clock == ClockFamily::Generic) continue;  // not decoded
    const ClockSetting clock = SelectedClock(chip, Factory(chip.DisplayName));
    if (std::regex_search(std::string(chip.McuName()), usb)) {
      EXPECT_EQ(clock.Text(), "External crystal 8 MHz and up divided by 8");
      continue;
    }
    EXPECT_EQ(clock.source.part, ClockPart::None);
    EXPECT_EQ(clock.Hz(), chip.Clock == ClockFamily::Tiny13 ? 1'200'000u : 1'000'000u);
  }
}

// How the clock line reads; which source each selection of each chip is, the
// datasheet data say (clock_decoders_test.cpp).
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
      {"Mega88",
       {0x64, 0xDF, 0xF9},
       "32.768 kHz low-frequency crystal divided by 8: 4.096 kHz",
       4'096},
      {"Mega48", {0x6F, 0xDF, 0xFF}, "Low-power crystal 8–16 MHz divided by 8", {}},
      // CKOPT programmed: every crystal code means the full-swing oscillator.
      {"Mega 8", {0xEF, 0xD9, 0xFF}, "External crystal 3–8 MHz", {}},
      {"Mega 8", {0xEB, 0xC9, 0xFF}, "External crystal 1 MHz and up", {}},
      {"Tiny26", {0xEC, 0xF7, 0xFF}, "External crystal 0.9–3 MHz", {}},
      {"Tiny26", {0xAC, 0xF7, 0xFF}, "External crystal 1 MHz and up", {}},
      {"Tiny841", {0x64, 0xDF, 0xFF}, "32 kHz internal ULP oscillator divided by 8: 4 kHz", 4'000},
      // Undecoded: the selection bits as they stand, wherever the chip keeps them.
      {"Mega163", {0xD2, 0xFF, 0xFF}, "CKSEL=0010 (not decoded)", {}},
      {"Mega16HVB", {0xDE, 0xE9, 0xFF}, "OSCSEL=10 (not decoded)", {}},
      {"Mega16HVA2", {0xDF, 0xF9, 0xFF}, "OSCSEL=01 (not decoded)", {}},
      {"Mega64HVE", {0xD6, 0xF9, 0xFF}, "OSCSEL=0 (not decoded) divided by 8", {}},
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

// What a write asks about, by kind of change; that each chip's bits and clock
// selections ask for theirs is checked for every chip below and in
// clock_decoders_test.cpp. A bit is 0 when programmed.
INSTANTIATE_TEST_SUITE_P(
    EachKindOfChange, FuseWrites,
    ::testing::Values(
        DangerCase{"unchanged", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x64, 0xDF, 0xFF}, {}},
        DangerCase{"EESAVE programmed", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x64, 0x9F, 0xFF}, {}},
        DangerCase{"RSTDISBL programmed",
                   "Tiny2313",
                   {0x64, 0xDF, 0xFF},
                   {0x64, 0xDE, 0xFF},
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
            "crystal", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x6F, 0xDF, 0xFF}, {ClockNeedsAPart}},
        DangerCase{
            "reserved clock", "Tiny2313", {0x64, 0xDF, 0xFF}, {0x61, 0xDF, 0xFF}, {ClockReserved}},
        DangerCase{"128 kHz divided by 8 is still reached",
                   "Tiny2313",
                   {0x64, 0xDF, 0xFF},
                   {0x66, 0xDF, 0xFF},
                   {}},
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
        DangerCase{"the ULP oscillator divided by 8",
                   "Tiny841",
                   {0x62, 0xDF, 0xFF},
                   {0x64, 0xDF, 0xFF},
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
        // Only a change counts: a chip read with reset disabled asks nothing more.
        DangerCase{"RSTDISBL as read", "Mega 8", {0xE1, 0x59, 0xFF}, {0xE2, 0x59, 0xFF}, {}},
        // A chip whose clock table the tool does not decode: any new selection.
        DangerCase{
            "another CKSEL", "Mega163", {0xD2, 0xFF, 0xFF}, {0xD4, 0xFF, 0xFF}, {ClockUndecoded}},
        DangerCase{"another OSCSEL",
                   "Mega16HVB",
                   {0xDE, 0xE9, 0xFF},
                   {0xDD, 0xE9, 0xFF},
                   {ClockUndecoded}},
        DangerCase{"CKDIV8 unprogrammed", "Mega64HVE", {0xD6, 0xF9, 0xFF}, {0xDE, 0xF9, 0xFF}, {}},
        DangerCase{"CKDIV8 programmed",
                   "Mega64HVE",
                   {0xDE, 0xF9, 0xFF},
                   {0xD6, 0xF9, 0xFF},
                   {ClockUndecoded}}),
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

// On every chip, each box that is not a clock selection asks at most for the
// bit it is, by its name, wherever the chip keeps it (SPIEN is low bit 7 on
// the Tiny13, low bit 5 on the Mega161/163 and the battery chips, high bit 3
// on the Tiny26), and RSTDISBL, DWEN and SPIEN always ask.
TEST(FuseWrites, EachBitOfEveryChipAsksForItsOwnDangerOnly) {
  const auto selectsTheClock = [](std::string_view caption) {
    return caption.starts_with("CKSEL") || caption.starts_with("OSCSEL") || caption == "CKDIV8" ||
           caption == "CKOPT" || caption == "PLLCK";
  };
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
      if (caption.empty() || selectsTheClock(caption)) continue;
      SCOPED_TRACE(std::string(caption));
      const BoxBit place = BitOfBox(box);
      FuseBytes written = read;
      std::uint8_t& byte = place.byte == BitByte::Low    ? written.low
                           : place.byte == BitByte::High ? written.high
                                                         : written.extended;
      byte ^= static_cast<std::uint8_t>(1U << place.bit);
      const std::vector<DangerousChange> found = FuseWriteDangers(chip, read, written);
      const bool locksOut = caption == "RSTDISBL" || caption == "DWEN" || caption == "SPIEN";
      EXPECT_EQ(found.size(), locksOut ? 1u : 0u);
      if (locksOut && found.size() == 1) {
        EXPECT_TRUE(found[0].setting.starts_with(std::string(caption) + " ")) << found[0].setting;
      }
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
