// The target chip in serial programming mode: entering it at the fastest clock
// the target takes, and the datasheet instructions with their waits. Every
// write reports whether the chip finished it in time.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "chips.h"

enum {
  // The instructions of an open at a known rate, the lock-bit read of a
  // write run's first page included: Programming Enable, the signature, its
  // check at a slower rate, the lock bits.
  TARGET_OPEN_INSTRUCTIONS = 8,
  // The datasheets' page programming time (tWD_FLASH), rounded up.
  TARGET_WAIT_FLASH_MS = 5,
  // The datasheets' EEPROM write time (tWD_EEPROM) of a byte or a page, rounded up.
  TARGET_WAIT_EEPROM_MS = 11,
};

typedef struct {
  uint8_t signature[3];
  bool known;  // the signature is in the chip table, and chip is its entry
  chip_t chip;
  uint8_t rate;  // the ISP rate in use
} target_t;

// Resets the target and enters programming mode. from_fastest: try every rate
// from the fastest down (Read Chip, or after a fuse write, where the target's
// clock may have changed); otherwise start with the rate that worked last.
// On success the target stays in reset, in programming mode, until
// target_close; on failure it is released.
bool target_open(bool from_fastest, target_t* target);

// Programming mode at the rate the last open found, with no signature read:
// the chip is taken to be the one given. Only for reading, where the
// signature would not fit the tool's window; false when the target does not
// echo at that rate (and is released).
bool target_open_unchecked(const chip_t* chip, target_t* target);

// The rate the last successful open found; false when none has, or the last
// search failed.
bool target_last_rate(uint8_t* rate);

// Releases the target, once a page it is programming is done: it leaves
// reset and runs its own program.
void target_close(const target_t* target);

// Releases the target and finds the rate it takes now, for the next open.
// After a fuse write: a new clock setting takes effect only once the target
// leaves programming mode.
void target_relearn_rate(const target_t* target);

// A byte the chip does not have reads as 0xFF and is never written.
uint8_t target_read_fuse(const target_t* target, uint8_t which);
bool target_write_fuse(const target_t* target, uint8_t which, uint8_t value);
bool target_erase(const target_t* target);

// Flash beyond 128 KB is reached through the Load Extended Address Byte
// instruction, which each of these sends first where the address needs
// another extended byte than the chip last took.
uint8_t target_read_flash(uint32_t address);
// The same read in two halves (isp_begin and isp_complete), for a read-out
// that hands each byte to the line while the next one's first byte shifts.
void target_read_flash_begin(uint32_t address);
uint8_t target_read_flash_complete(uint32_t address);
// Completes the read of address and begins that of the byte after it.
uint8_t target_read_flash_next(uint32_t address);
// Puts a byte into the page buffer; target_start_page programs the buffer
// into the page of the given address and returns at once, so that the next
// page can come in meanwhile.
void target_load_flash(uint32_t address, uint8_t value);
void target_start_page(uint32_t address);
// The EEPROM byte at an address.
uint8_t target_read_eeprom(uint16_t address);
// Writes count bytes from address on where the chip holds other values, a
// page at a time where the chip has EEPROM pages and a byte at a time where it
// has not, waiting for each write and reading each byte written back. False
// when a write did not end in time or read back otherwise.
bool target_write_eeprom(const target_t* target, uint16_t address, const uint8_t* bytes,
                         uint8_t count);

// Waits until a page that target_start_page began is in the flash (at once
// when none is under way). False when a chip that polls stayed busy: the page
// failed. No other instruction may reach the target before this.
bool target_finish_write(const target_t* target);
