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
#define WIRE_BAUD 115200UL  /* 8 data bits, no parity, 1 stop bit */
#define WIRE_FRAME_SIZE 8   /* every frame, and every reply that lands over it */
#define WIRE_BLOCK_SIZE 128 /* a ReadBlock reply, and the most a WritePage carries */
#define WIRE_WORD_SIZE 2    /* a ReadWord reply */

enum {
  CODE_FINISH_TRANSFER = 0,
  CODE_READ_CHIP = 1,
  CODE_WRITE_FUSES = 2,
  CODE_WRITE_LOCK_BITS = 3,
  CODE_ERASE_CHIP = 4,
  CODE_WRITE_PAGE = 5,
  CODE_READ_BLOCK = 6,
  CODE_READ_WORD = 7,
};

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
