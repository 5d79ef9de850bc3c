#include "frame_rules.h"

bool frame_is_transfer(uint8_t code) {
  return code == CODE_WRITE_PAGE || code == CODE_READ_BLOCK || code == CODE_READ_WORD ||
         code == CODE_READ_EEPROM || code == CODE_WRITE_EEPROM;
}

bool frame_writes(uint8_t code) {
  return code == CODE_WRITE_FUSES || code == CODE_WRITE_LOCK_BITS || code == CODE_ERASE_CHIP ||
         code == CODE_WRITE_PAGE || code == CODE_WRITE_EEPROM;
}

// A page of a transfer run starts at run index × length, so a length that
// divides the chip's page keeps every page of the run inside one chip page,
// which is then programmed once the whole chip page has arrived intact. The
// tool sends the chip's own page size, or a data block's 128 bytes of a
// larger page.
static bool page_length_fits(uint8_t length, const chip_t* chip) {
  return length == 0 || (length <= chip->page_bytes && chip->page_bytes % length == 0);
}

frame_verdict_t frame_verdict(const uint8_t frame[FRAME_SIZE], const session_t* session) {
  const uint8_t code = frame[FRAME_AT_CODE];
  if (code >= CODE_COUNT) return FRAME_UNKNOWN_CODE;
  if (code == CODE_READ_CHIP) {
    // The tool clears the whole frame for Read Chip, the one command that
    // needs nothing from before.
    for (uint8_t i = 1; i < FRAME_SIZE; ++i) {
      if (frame[i] != 0) return FRAME_NOT_READ_CHIP;
    }
    return FRAME_ACCEPTED;
  }
  // Without a session the reads stay open: the programmer may have restarted
  // under a tool that identified the chip before. They change nothing.
  if (session->known && (frame[FRAME_AT_SIGNATURE + 1] != session->token[0] ||
                         frame[FRAME_AT_SIGNATURE + 2] != session->token[1])) {
    return FRAME_WRONG_TOKEN;
  }
  if (!frame_writes(code)) return FRAME_ACCEPTED;
  if (!session->known || !session->writes_allowed) return FRAME_NO_SESSION;
  if (code == CODE_WRITE_PAGE && !page_length_fits(frame[FRAME_AT_PAGE_LENGTH], &session->chip)) {
    return FRAME_BAD_LENGTH;
  }
  if (code == CODE_WRITE_EEPROM && frame[FRAME_AT_PAGE_LENGTH] > WIRE_EEPROM_CHUNK) {
    return FRAME_BAD_LENGTH;
  }
  return FRAME_ACCEPTED;
}
