// The chips whose programming details the firmware knows, by signature, from
// the chip table that the tool is built from too (chips/chips.def). The table
// lives in program memory; a lookup copies one entry out.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The four bytes that serial programming reads and writes beside the flash.
enum { FUSE_LOW, FUSE_HIGH, FUSE_EXTENDED, LOCK_BITS, FUSE_BYTE_COUNT };

typedef struct {
  uint8_t signature[3];
  uint16_t page_bytes;
  uint16_t flash_pages;
  uint16_t eeprom_bytes;
  uint8_t eeprom_page_bytes;  // 0: the EEPROM is written a byte at a time
  // The bits of each byte that exist (by the enum above); a byte with none
  // does not exist on the chip. The chip reads the others back as 1.
  uint8_t bits[FUSE_BYTE_COUNT];
  // Answers the Poll RDY/BSY instruction; otherwise each write is given the
  // datasheet's longest time.
  bool polls_ready;
} chip_t;

// Copies the entry with this signature into chip; false when the table has none.
bool chip_find(const uint8_t signature[3], chip_t* chip);

// The entry at index, for tests; false past the table's end.
bool chip_at(uint16_t index, chip_t* chip);

// Whether two entries are the same chip.
bool chip_same(const chip_t* a, const chip_t* b);

// Bytes of flash.
uint32_t chip_flash_bytes(const chip_t* chip);

#ifdef __cplusplus
}
#endif
