/* The wire format's fixed facts, as the programmer device and the tool both
 * speak them: the line's rate, the command codes (frame byte 0), where each
 * frame byte sits, and the sizes of a frame and of the replies that fill the
 * tool's data block. The firmware's C and the tool's C++ read the same numbers
 * from here, so that the two cannot drift apart; a change here is a change to
 * the wire. Plain facts only: both sides keep their own rules. */
#ifndef TOLVENAR_PROTOCOL_WIRE_CODES_H
#define TOLVENAR_PROTOCOL_WIRE_CODES_H

/* Macros, so that the firmware can size its buffers, compute its UART divisor
 * and test them in #if. */
#define WIRE_BAUD 115200UL   /* 8 data bits, no parity, 1 stop bit */
#define WIRE_FRAME_SIZE 8    /* every frame, and every reply that lands over it */
#define WIRE_BLOCK_SIZE 128  /* a ReadBlock reply, and the most a WritePage carries */
#define WIRE_EEPROM_CHUNK 64 /* the EEPROM bytes a WRITE_EEPROM carries */
#define WIRE_WORD_SIZE 2     /* a ReadWord reply */

enum {
  CODE_FINISH_TRANSFER = 0,
  CODE_READ_CHIP = 1,
  CODE_WRITE_FUSES = 2,
  CODE_WRITE_LOCK_BITS = 3,
  CODE_ERASE_CHIP = 4,
  CODE_WRITE_PAGE = 5,
  CODE_READ_BLOCK = 6,
  CODE_READ_WORD = 7,
  /* The project's own programmer firmware understands more than these. A
   * device that knows only the codes above stays silent at the others, or
   * echoes their frame; the tool sends the rest only once IDENTIFY has been
   * answered as below, and the window never sends them. */
  CODE_IDENTIFY = 8,      /* an 8-byte reply: what the firmware offers (IDENTIFY_AT_...) */
  CODE_SET_RATE = 9,      /* frame byte 1: a RATE_...; answered at the old rate, then both switch */
  CODE_READ_EEPROM = 10,  /* a transfer run of 128-byte blocks of EEPROM, as ReadBlock's */
  CODE_WRITE_EEPROM = 11, /* a transfer run as WritePage's: frame byte 1 bytes of EEPROM */
  CODE_COUNT = 12,
};

/* IDENTIFY's reply, over the frame as every 8-byte reply: byte 0 the status
 * (0), bytes 2 and 3 as the frame had them, and these. An echo of the frame,
 * or a reply without both marks, is not the firmware's. */
enum {
  IDENTIFY_AT_MARK = 1,     /* IDENTIFY_MARK */
  IDENTIFY_AT_VERSION = 4,  /* IDENTIFY_VERSION */
  IDENTIFY_AT_FEATURES = 5, /* FEATURE_... bits */
  IDENTIFY_AT_RATES = 6,    /* bit n: RATE n is offered */
  IDENTIFY_AT_MARK2 = 7,    /* IDENTIFY_MARK2 */
};
#define IDENTIFY_MARK 0x54  /* 'T' */
#define IDENTIFY_MARK2 0x56 /* 'V' */
#define IDENTIFY_VERSION 1
#define FEATURE_EEPROM 0x01

/* The line rates SET_RATE switches to, by their number in its frame byte 1.
 * RATE_BASE is WIRE_BAUD, at which every session starts. */
enum { RATE_BASE = 0, RATE_250K = 1, RATE_500K = 2, RATE_1M = 3, RATE_COUNT = 4 };
#define RATE_BAUDS \
  { WIRE_BAUD, 250000UL, 500000UL, 1000000UL }

/* Where each byte of a frame, and of an 8-byte reply, sits. */
enum {
  FRAME_AT_CODE = 0,        /* the command; in a reply, the device's status */
  FRAME_AT_PAGE_LENGTH = 1, /* WritePage: the page bytes that follow the frame */
  FRAME_AT_SIGNATURE = 1,   /* Read Chip's reply: the three signature bytes, 1 to 3 */
  FRAME_AT_LOW_FUSE = 4,    /* Read Chip's reply and WriteFuses */
  FRAME_AT_HIGH_FUSE = 5,
  FRAME_AT_EXTENDED_FUSE = 6,
  FRAME_AT_LOCK = 7, /* Read Chip's reply and WriteLockBits */
};

#endif
