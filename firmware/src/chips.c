#include "chips.h"

static const chip_t chips[] = {
    {{0x1E, 0x91, 0x0A}, 32, 64, CHIP_EXTENDED_FUSE | CHIP_POLLS_READY},    // ATtiny2313
    {{0x1E, 0x92, 0x05}, 64, 64, CHIP_EXTENDED_FUSE | CHIP_POLLS_READY},    // ATmega48
    {{0x1E, 0x93, 0x0A}, 64, 128, CHIP_EXTENDED_FUSE | CHIP_POLLS_READY},   // ATmega88
    {{0x1E, 0x94, 0x06}, 128, 128, CHIP_EXTENDED_FUSE | CHIP_POLLS_READY},  // ATmega168
    {{0x1E, 0x93, 0x07}, 64, 128, 0},                                       // ATmega8
    {{0x1E, 0x94, 0x03}, 128, 128, 0},                                      // ATmega16
    {{0x1E, 0x95, 0x02}, 128, 256, 0},                                      // ATmega32
    {{0x1E, 0x93, 0x08}, 64, 128, 0},                                       // ATmega8535
    {{0x1E, 0x93, 0x06}, 64, 128, 0},                                       // ATmega8515
};

const chip_t* chip_find(const uint8_t signature[3]) {
  for (uint8_t i = 0; i < sizeof chips / sizeof chips[0]; ++i) {
    const chip_t* chip = &chips[i];
    if (chip->signature[0] == signature[0] && chip->signature[1] == signature[1] &&
        chip->signature[2] == signature[2]) {
      return chip;
    }
  }
  return 0;
}
