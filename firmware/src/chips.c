#include "chips.h"

// Adding a chip: one line here, beside the tool's catalogue entry and the
// simulated devices' datasheet data (see DEVELOPING.md).
// clang-format off
static const chip_t chips[] = {
    // signature         page  pages  bits: low   high  ext   lock   polls
    {{0x1E, 0x91, 0x0A},   32,    64, {0xFF, 0xFF, 0x01, 0x03}, true},   // ATtiny2313
    {{0x1E, 0x92, 0x05},   64,    64, {0xFF, 0xFF, 0x01, 0x3F}, true},   // ATmega48
    {{0x1E, 0x93, 0x0A},   64,   128, {0xFF, 0xFF, 0x07, 0x3F}, true},   // ATmega88
    {{0x1E, 0x94, 0x06},  128,   128, {0xFF, 0xFF, 0x07, 0x3F}, true},   // ATmega168
    {{0x1E, 0x93, 0x07},   64,   128, {0xFF, 0xFF, 0x00, 0x3F}, false},  // ATmega8
    {{0x1E, 0x94, 0x03},  128,   128, {0xFF, 0xFF, 0x00, 0x3F}, false},  // ATmega16
    {{0x1E, 0x95, 0x02},  128,   256, {0xFF, 0xFF, 0x00, 0x3F}, false},  // ATmega32
    {{0x1E, 0x93, 0x08},   64,   128, {0xFF, 0xFF, 0x00, 0x3F}, false},  // ATmega8535
    {{0x1E, 0x93, 0x06},   64,   128, {0xFF, 0xFF, 0x00, 0x3F}, false},  // ATmega8515
};
// clang-format on

enum { CHIP_COUNT = sizeof chips / sizeof chips[0] };

const chip_t* chip_find(const uint8_t signature[3]) {
  for (uint8_t i = 0; i < CHIP_COUNT; ++i) {
    const chip_t* chip = &chips[i];
    if (chip->signature[0] == signature[0] && chip->signature[1] == signature[1] &&
        chip->signature[2] == signature[2]) {
      return chip;
    }
  }
  return 0;
}

const chip_t* chip_at(uint8_t index) { return index < CHIP_COUNT ? &chips[index] : 0; }
