// The target chip in serial programming mode: entering it at the fastest clock
// the target takes, and the datasheet instructions with their waits.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "chips.h"

typedef struct {
  uint8_t signature[3];
  const chip_t* chip;  // NULL: a signature the firmware does not know
  uint8_t rate;        // the ISP rate in use
} target_t;

// Resets the target and enters programming mode. from_fastest: try every rate
// from the fastest down (Read Chip, where the target's clock may have
// changed); otherwise start with the rate that worked last. On success the
// target stays in reset, in programming mode, until target_close.
bool target_open(bool from_fastest, target_t* target);

// Releases the target: it leaves reset and runs its own program.
void target_close(void);

enum { FUSE_LOW, FUSE_HIGH, FUSE_EXTENDED, LOCK_BITS };
uint8_t target_read_fuse(const target_t* target, uint8_t which);
// Writes one fuse or the lock byte and waits until the chip is done.
void target_write_fuse(const target_t* target, uint8_t which, uint8_t value);
void target_erase(const target_t* target);

uint8_t target_read_flash(uint32_t address);
// Puts a byte into the page buffer; target_write_page programs the buffer
// into the page of the given address and waits until the chip is done.
void target_load_flash(uint32_t address, uint8_t value);
void target_write_page(const target_t* target, uint32_t address);
