// The firmware's rules for which frames it acts on, compiled for this machine:
// the frames the tool sends pass, the ones it cannot send are refused.
#include "frame_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "chips.h"

namespace tolvenar::testing {
namespace {

using Frame = std::array<std::uint8_t, FRAME_SIZE>;

chip_t Chip(std::uint8_t s1, std::uint8_t s2) {
  const std::uint8_t signature[3] = {0x1E, s1, s2};
  chip_t chip{};
  EXPECT_TRUE(chip_find(signature, &chip)) << int{s1} << " " << int{s2};
  return chip;
}

// What the tool's Read Chip of a Mega32 (page 128), a Mega48 (page 64) or a
// Mega2560 (page 256) left.
session_t SessionOf(const chip_t& chip, bool writesAllowed = true) {
  return {true, chip, {chip.signature[1], chip.signature[2]}, writesAllowed};
}

TEST(FrameRules, TakeTheToolsFramesAndRefuseOthers) {
  const chip_t mega32 = Chip(0x95, 0x02);
  const chip_t mega48 = Chip(0x92, 0x05);
  const chip_t mega2560 = Chip(0x98, 0x01);
  const session_t none{};
  const session_t identified = SessionOf(mega32);
  const session_t faulted = SessionOf(mega32, false);
  struct Case {
    const char* what;
    Frame frame;
    session_t session;
    frame_verdict_t verdict;
  };
  const Case cases[] = {
      {"Read Chip", {1, 0, 0, 0, 0, 0, 0, 0}, none, FRAME_ACCEPTED},
      {"Read Chip with a stray bit", {1, 0, 0, 0, 0, 0, 0x40, 0}, identified, FRAME_NOT_READ_CHIP},
      {"code 12", {12, 0x1E, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_UNKNOWN_CODE},
      {"identify", {8, 0x1E, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_ACCEPTED},
      {"an EEPROM chunk", {11, 64, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_ACCEPTED},
      {"an EEPROM chunk too long", {11, 65, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_BAD_LENGTH},
      {"an EEPROM write at start", {11, 64, 0x95, 0x02, 0, 0, 0, 0}, none, FRAME_NO_SESSION},
      {"code 0xFF", {0xFF, 0, 0, 0, 0, 0, 0, 0}, none, FRAME_UNKNOWN_CODE},
      // A programmer that has just started reads for any tool, writes for none.
      {"a read at start", {7, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}, none, FRAME_ACCEPTED},
      {"a finish at start", {0, 0, 0x12, 0x34, 0, 0, 0, 0}, none, FRAME_ACCEPTED},
      {"an erase at start", {4, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}, none, FRAME_NO_SESSION},
      // Bytes 2 and 3 come back from the Read Chip reply; the others are the
      // command's own or left over from declined commands.
      {"erase", {4, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}, identified, FRAME_ACCEPTED},
      {"fuses", {2, 0x80, 0x95, 0x02, 0x00, 0x00, 0xFF, 0xC0}, identified, FRAME_ACCEPTED},
      {"lock bits", {3, 0x1E, 0x95, 0x02, 0x12, 0x34, 0xF8, 0xFC}, identified, FRAME_ACCEPTED},
      {"a page", {5, 128, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}, identified, FRAME_ACCEPTED},
      {"no page data", {5, 0, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}, identified, FRAME_ACCEPTED},
      {"a block", {6, 128, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_ACCEPTED},
      {"a finish", {0, 0, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}, identified, FRAME_ACCEPTED},
      {"erase, byte 2 off",
       {4, 0x1E, 0x94, 0x02, 0xE1, 0x99, 0xFF, 0xFF},
       identified,
       FRAME_WRONG_TOKEN},
      {"a word, byte 3 off", {7, 0x1E, 0x95, 0x03, 0, 0, 0, 0}, identified, FRAME_WRONG_TOKEN},
      {"a write after a line fault", {4, 0x1E, 0x95, 0x02, 0, 0, 0, 0}, faulted, FRAME_NO_SESSION},
      {"a read after a line fault", {6, 0x1E, 0x95, 0x02, 0, 0, 0, 0}, faulted, FRAME_ACCEPTED},
      {"half pages", {5, 64, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_ACCEPTED},
      {"pages of 3", {5, 3, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_BAD_LENGTH},
      {"pages of 255", {5, 255, 0x95, 0x02, 0, 0, 0, 0}, identified, FRAME_BAD_LENGTH},
      {"pages longer than the chip's",
       {5, 128, 0x92, 0x05, 0, 0, 0, 0},
       SessionOf(mega48),
       FRAME_BAD_LENGTH},
      // A 256-byte page crosses the line as two of 128.
      {"half of a 256-byte page",
       {5, 128, 0x98, 0x01, 0, 0, 0, 0},
       SessionOf(mega2560),
       FRAME_ACCEPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frame_verdict(c.frame.data(), &c.session), c.verdict);
  }
}

}  // namespace
}  // namespace tolvenar::testing
