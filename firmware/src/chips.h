// The chips whose programming details the firmware knows by signature.
#pragma once

#include <stdint.h>

enum {
  CHIP_EXTENDED_FUSE = 1 << 0,  // has a third fuse byte
  CHIP_POLLS_READY = 1 << 1,    // answers the Poll RDY/BSY instruction
};

typedef struct {
  uint8_t signature[3];
  uint8_t page_bytes;
  uint16_t flash_pages;
  uint8_t flags;
} chip_t;

// NULL for a signature that is not in the table.
const chip_t* chip_find(const uint8_t signature[3]);
