#include "chips.h"

#include <string.h>

#ifdef __AVR__
#include <avr/pgmspace.h>
#else
// Compiled for the host, for tests: program memory is memory.
#define PROGMEM
#define memcpy_P memcpy
#define memcmp_P memcmp
#endif

// A bit exists where the table names it: sizeof a name's literal is 1 for
// "", and counting it leaves no string in the firmware.
#define BIT_IF_NAMED(bit, name) ((uint8_t)((sizeof(name) > 1) << (bit)))
#define BITS8(n0, n1, n2, n3, n4, n5, n6, n7)                                 \
  (uint8_t)(BIT_IF_NAMED(0, n0) | BIT_IF_NAMED(1, n1) | BIT_IF_NAMED(2, n2) | \
            BIT_IF_NAMED(3, n3) | BIT_IF_NAMED(4, n4) | BIT_IF_NAMED(5, n5) | \
            BIT_IF_NAMED(6, n6) | BIT_IF_NAMED(7, n7))
// clang-format off
#define BYTES3(a, b, c) {a, b, c}
#define ISP_POLLS true
#define ISP_TIMED false
#define CHIP(name, mcus, signature, flash, page, eeprom, eeprom_page, isp, clock, factory,   \
             low, high, extended, lock)                                                    \
  {BYTES3 signature, page, (flash) / (page), eeprom, eeprom_page,                          \
   {BITS8 low, BITS8 high, BITS8 extended, BITS8 lock}, ISP_##isp},
// clang-format on

static const chip_t chips[] PROGMEM = {
#include "chips/chips.def"
};

enum { CHIP_COUNT = sizeof chips / sizeof chips[0] };

bool chip_at(uint16_t index, chip_t* chip) {
  if (index >= CHIP_COUNT) return false;
  memcpy_P(chip, &chips[index], sizeof *chip);
  return true;
}

bool chip_find(const uint8_t signature[3], chip_t* chip) {
  for (uint16_t i = 0; i < CHIP_COUNT; ++i) {
    if (memcmp_P(signature, chips[i].signature, 3) == 0) return chip_at(i, chip);
  }
  return false;
}

bool chip_same(const chip_t* a, const chip_t* b) {
  return memcmp(a->signature, b->signature, 3) == 0;
}

uint32_t chip_flash_bytes(const chip_t* chip) {
  return (uint32_t)chip->page_bytes * chip->flash_pages;
}
