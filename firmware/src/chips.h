// The chips whose programming details the firmware knows, by signature: one
// entry per chip in chips.c, from its datasheet.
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
  uint8_t page_bytes;
  uint16_t flash_pages;
  // The bits of each byte that exist (by the enum above); a byte with none
  // does not exist on the chip. The chip reads the others back as 1.
  uint8_t bits[FUSE_BYTE_COUNT];
  // Answers the Poll RDY/BSY instruction; otherwise each write is given the
  // datasheet's longest time.
  bool polls_ready;
} chip_t;

// NULL for a signature that is not in the table.
const chip_t* chip_find(const uint8_t signature[3]);

// The table in order, for tests: NULL past its end.
const chip_t* chip_at(uint8_t index);

#ifdef __cplusplus
}
#endif
