// Which frames the programmer acts on. The wire carries no checksum, so the
// firmware trusts a frame only as far as what it knows lets it: the tool's
// fixed Read Chip frame, the order of the tool's commands and the bytes the
// device itself put into its last reply, which the tool sends back in every
// frame byte it does not set. Pure rules, with no I/O and no clock, so that
// tests reach them directly; the line's timing is programmer.c's.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "chips.h"
#include "protocol/wire_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRAME_SIZE WIRE_FRAME_SIZE

// What the device knows from the tool's last Read Chip.
typedef struct {
  // The chip that Read Chip found, if known: false when none has since the
  // programmer started, or the last one found no chip the firmware knows.
  bool known;
  chip_t chip;
  // Bytes 2 and 3 of that reply (the chip's second and third signature
  // bytes). No command of the tool sets frame bytes 2 and 3 but Read Chip,
  // and every 8-byte reply lands over the whole frame, so they come back in
  // every frame the tool sends until its next Read Chip; the replies of the
  // other 8-byte commands echo them.
  uint8_t token[2];
  // Read Chip found the chip and nothing has gone wrong on the line since:
  // the tool writes only to a chip it has identified, so a write frame
  // without one is not the tool's.
  bool writes_allowed;
} session_t;

typedef enum {
  FRAME_ACCEPTED,
  FRAME_UNKNOWN_CODE,   // a code the firmware does not know
  FRAME_NOT_READ_CHIP,  // code 1 with anything but the seven zeros the tool sends
  FRAME_NO_SESSION,     // a write before any Read Chip found a chip, or after a fault
  FRAME_WRONG_TOKEN,    // bytes 2 and 3 not those of the last Read Chip reply
  FRAME_BAD_LENGTH,     // a page length that does not divide the chip's page, or an
                        // EEPROM chunk longer than WIRE_EEPROM_CHUNK
} frame_verdict_t;

// Whether the programmer may act on this frame, given the session.
frame_verdict_t frame_verdict(const uint8_t frame[FRAME_SIZE], const session_t* session);

bool frame_is_transfer(uint8_t code);
bool frame_writes(uint8_t code);

#ifdef __cplusplus
}
#endif
