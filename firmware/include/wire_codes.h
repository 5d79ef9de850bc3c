/* The wire format's fixed facts, as the programmer device and the tool both
 * speak them: the command codes (frame byte 0) and the sizes of a frame and
 * of the replies that fill the tool's data block. The firmware's C and the
 * tool's C++ read the same numbers from here, so that the two cannot drift
 * apart; a change here is a change to the wire. Plain facts only: both sides
 * keep their own rules. */
#ifndef TOLVENAR_WIRE_CODES_H
#define TOLVENAR_WIRE_CODES_H

/* Macros, so that the firmware can size its buffers and test them in #if. */
#define WIRE_FRAME_SIZE 8   /* every frame, and every reply that lands over it */
#define WIRE_BLOCK_SIZE 128 /* a ReadBlock reply */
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

#endif
