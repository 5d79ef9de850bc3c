/* The programmer device's timing contract: how long the device waits for the
 * tool's bytes, and what it promises in return. The firmware and the simulated
 * programmer both follow it; a change here is a change to the device.
 *
 * What the tool does on its side of the line is fixed (src/link): it writes
 * each frame and each page in one go; it sends the next frame only once it has
 * the whole answer to the last one or has given up waiting for it; it reads a
 * reply until 10 ms pass without a byte (a ReadWord reply for at most 30 ms
 * in all); it waits up to 1 s for each acknowledgement of a page write, and it
 * closes every transfer run, also a failed one, with one FinishTransfer.
 *
 * Plain C, so that the firmware's C, the simulator's C++ and the tool's own
 * read windows (src/link/timeouts.h) read the same numbers. */
#ifndef TOLVENAR_PROTOCOL_DEVICE_TIMING_H
#define TOLVENAR_PROTOCOL_DEVICE_TIMING_H

enum {
  /* Most silence between two bytes of one frame or one page. The tool's bytes
   * follow each other within a millisecond or two, even through a USB
   * adapter's packets, and the tool holds the device's replies to the same
   * 10 ms. Longer silence ends a frame, which is then dropped, and breaks a
   * page, which is then not programmed. An 8-byte command waits for this much
   * quiet after its frame before it acts, so that it acts only on a frame that
   * came alone, as the tool's frames always do. */
  DEVICE_GAP_MS = 10,

  /* The page data of a WritePage must begin within this of the first
   * acknowledgement. The tool sends them as soon as it has that byte, even a
   * busy PC within a fraction of a second; a tool that never saw it gives up
   * after 1 s and sends a FinishTransfer frame instead. Bytes that begin later
   * could be that frame, so they are never programmed. */
  DEVICE_PAGE_START_MS = 500,

  /* Once a WritePage has been acknowledged, the next bytes, however late and
   * however broken, count toward its page length until the line has been
   * quiet for this long: a page that starts late or pauses is not programmed,
   * and its bytes are never taken for frames either. A loaded PC has been seen
   * to send a page 2 s late. */
  DEVICE_PAGE_ABANDON_MS = 3000,

  /* The exchanges of a transfer run follow each other within milliseconds. A
   * run left idle this long was left by a tool that stopped: the target is
   * released, and the run's next exchange is refused rather than continued
   * at the old address or restarted at 0, neither of which the tool could
   * tell from the right one. */
  DEVICE_RUN_IDLE_MS = 2000,

  /* The promise: the first reply of every run begins within this of its
   * frame, at any target clock the programmer reaches from 1 MHz up, with
   * room to spare in the tool's 30 ms for a ReadWord reply. */
  DEVICE_FIRST_REPLY_MS = 15,

  /* The tool's read windows, which every answer must fit or not begin: a
   * reply of n bytes is read for 10 x n + 10 ms from about when the frame
   * went out, and ends at the first pause of more than 10 ms between two of
   * its bytes; each WritePage acknowledgement is waited for 1 s. A slow target
   * (SCK by software, milliseconds per instruction) is where these bind. */
  TOOL_READ_MS_PER_BYTE = 10,
  TOOL_READ_CONSTANT_MS = 10,
  TOOL_READ_GAP_MS = 10,
  TOOL_ACK_MS = 1000,

  /* Kept free of each window: the frame's own time on the wire and the PC's
   * USB and driver latency. A reply that would end later is never begun, so
   * that the tool cannot take part of one, or the end of one for the next,
   * as an answer; one whose bytes take milliseconds each to read from a slow
   * target is read whole before it is sent, so that it never pauses. */
  DEVICE_WINDOW_MARGIN_MS = 3,
  DEVICE_ACK_MARGIN_MS = 100,

  /* A line switched to a faster rate (SET_RATE) falls back to WIRE_BAUD by
   * itself: when no good frame arrives at the new rate within this of the
   * switch (the tool's confirming exchange never came, or came at the old
   * rate), ... */
  DEVICE_RATE_CONFIRM_MS = 100,
  /* ... at the first byte with a framing error (a tool at another rate), and
   * after this much silence, so that whatever opens the port next (the
   * window, a run that follows one that was killed) finds it at WIRE_BAUD.
   * Longer than any pause inside a run, shorter than a person's next click. */
  DEVICE_RATE_QUIET_MS = 1000,
};

#endif
