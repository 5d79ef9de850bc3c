// The target chip in serial programming mode: entering it at the fastest clock
// the target takes, and the datasheet instructions with their waits. Every
// write reports whether the chip finished it in time.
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
// from the fastest down (Read Chip, or after a fuse write, where the target's
// clock may have changed); otherwise start with the rate that worked last.
// On success the target stays in reset, in programming mode, until
// target_close; on failure it is released.
bool target_open(bool from_fastest, target_t* target);

// Releases the target: it leaves reset and runs its own program.
void target_close(void);

// Releases the target and finds the rate it takes now, for the next open.
// After a fuse write: a new clock setting takes effect only once the target
// leaves programming mode.
void target_relearn_rate(void);

// A byte the chip does not have reads as 0xFF and is never written.
uint8_t target_read_fuse(const target_t* target, uint8_t which);
bool target_write_fuse(const target_t* target, uint8_t which, uint8_t value);
bool target_erase(const target_t* target);

uint8_t target_read_flash(uint32_t address);
// Puts a byte into the page buffer; target_write_page programs the buffer
// into the page of the given address and waits until the chip is done.
void target_load_flash(uint32_t address, uint8_t value);
bool target_write_page(const target_t* target, uint32_t address);
