#include "programmer.h"

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "isp.h"
#include "serial.h"
#include "target.h"

#define FRAME_SIZE 8
#define BLOCK_SIZE 128
#define WORD_SIZE 2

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

// Frame byte 0 of the 8-byte replies other than Read Chip's, whose byte 0 is
// the SPI clock divider in use (16 MHz / divider = SCK), or 0: no target.
#define STATUS_DONE 0x00
#define STATUS_UNKNOWN_CODE 0xFF
#define ACK 0x06

// The PC sends a frame, and a page after the first acknowledgement, in one go.
// This much silence in the middle of either means the rest is not coming: the
// PC has given up on the exchange and will purge and start again.
#define RESYNC_SILENCE_MS 50
// The page itself starts when the PC has seen the first acknowledgement, which
// on a busy PC can take far longer than the silence inside a frame; taking
// its bytes for frames would run them as commands. The PC waits a second for
// an acknowledgement, so a page not begun after that is not coming.
#define PAGE_START_WAIT_MS 1000
// The exchanges of a transfer run follow each other within milliseconds; a run
// left this long was abandoned by the PC, which starts a new one from address 0.
#define RUN_IDLE_MS 2000

typedef enum { RUN_CLOSED, RUN_TARGET_OPEN, RUN_TARGET_FAILED } run_target_t;

// A transfer run: exchanges with the same transfer code, addresses counted
// from 0, the target held in programming mode from its first exchange on.
static struct {
  uint8_t code;  // 0: no run
  uint32_t address;
  run_target_t state;
  target_t target;
  uint16_t last_exchange_ms;
} run;

static uint8_t frame[FRAME_SIZE];

static bool is_transfer(uint8_t code) {
  return code == CODE_WRITE_PAGE || code == CODE_READ_BLOCK || code == CODE_READ_WORD;
}

static void end_run(void) {
  if (run.state == RUN_TARGET_OPEN) target_close();
  run.code = 0;
  run.state = RUN_CLOSED;
}

// The target in programming mode for this run; false when it cannot be reached.
static bool run_target_ready(void) {
  if (run.state == RUN_CLOSED) {
    run.state = target_open(false, &run.target) ? RUN_TARGET_OPEN : RUN_TARGET_FAILED;
  }
  return run.state == RUN_TARGET_OPEN;
}

// Flash bytes of the run's chip; addresses at or past it are not touched.
static uint32_t flash_end(void) {
  const chip_t* chip = run.target.chip;
  return chip ? (uint32_t)chip->page_bytes * chip->flash_pages : UINT32_MAX;
}

// Frame byte 1 page bytes follow the first acknowledgement. They are loaded as
// they come and each chip page is programmed once its last byte is in, so a
// length other than the chip's page size lands at the right addresses too.
// The second acknowledgement follows once they are programmed; silence when
// the target cannot be reached.
static void write_page(void) {
  serial_put(ACK);
  const uint8_t length = frame[1];
  uint32_t address = run.address;
  run.address += length;
  if (length == 0) return;

  const bool ready = run_target_ready();
  const uint32_t end = flash_end();
  const chip_t* chip = run.target.chip;
  const uint8_t page_mask = chip ? (uint8_t)(chip->page_bytes - 1) : 0xFF;
  bool page_dirty = false;  // erased flash needs no programming for 0xFF bytes
  for (uint8_t i = 0; i < length; ++i, ++address) {
    uint8_t byte;
    if (!serial_take_within(&byte, i == 0 ? PAGE_START_WAIT_MS : RESYNC_SILENCE_MS)) {
      end_run();
      return;
    }
    if (!ready || address >= end) continue;
    target_load_flash(address, byte);
    page_dirty = page_dirty || byte != 0xFF;
    const bool page_full = chip && ((uint8_t)address & page_mask) == page_mask;
    if ((page_full || i == length - 1) && page_dirty) {
      target_write_page(&run.target, address);
      page_dirty = false;
    }
  }
  if (ready) serial_put(ACK);
}

// Flash bytes from the run's address on, each sent as soon as it is read;
// 0xFF past the end of the flash, silence when the target cannot be reached.
static void read_flash(uint8_t count) {
  uint32_t address = run.address;
  run.address += count;
  if (!run_target_ready()) return;
  const uint32_t end = flash_end();
  for (uint8_t i = 0; i < count; ++i, ++address) {
    serial_put(address < end ? target_read_flash(address) : 0xFF);
  }
}

static void transfer(uint8_t code) {
  if (code != run.code) {
    end_run();
    run.code = code;
    run.address = 0;
  }
  switch (code) {
    case CODE_WRITE_PAGE:
      write_page();
      break;
    case CODE_READ_BLOCK:
      read_flash(BLOCK_SIZE);
      break;
    default:
      read_flash(WORD_SIZE);
      break;
  }
  run.last_exchange_ms = clock_ms();
}

static void read_chip(uint8_t reply[FRAME_SIZE]) {
  memset(reply, 0, FRAME_SIZE);
  target_t target;
  if (!target_open(true, &target)) return;
  reply[0] = isp_rate_divider(target.rate);
  memcpy(&reply[1], target.signature, 3);
  reply[4] = target_read_fuse(&target, FUSE_LOW);
  reply[5] = target_read_fuse(&target, FUSE_HIGH);
  reply[6] = target_read_fuse(&target, FUSE_EXTENDED);
  reply[7] = target_read_fuse(&target, LOCK_BITS);
  target_close();
}

// An erase, fuse or lock-bit write; false (and no reply) when the target
// cannot be reached, so that the PC does not report a write that never was.
static bool chip_command(uint8_t code) {
  target_t target;
  if (!target_open(false, &target)) return false;
  switch (code) {
    case CODE_WRITE_FUSES:
      // Fuse changes take effect only when the target leaves programming
      // mode, so a new clock setting cannot cut the later writes short.
      target_write_fuse(&target, FUSE_LOW, frame[4]);
      target_write_fuse(&target, FUSE_HIGH, frame[5]);
      target_write_fuse(&target, FUSE_EXTENDED, frame[6]);
      break;
    case CODE_WRITE_LOCK_BITS:
      target_write_fuse(&target, LOCK_BITS, frame[7]);
      break;
    default:
      target_erase(&target);
      break;
  }
  target_close();
  return true;
}

static void handle_frame(void) {
  const uint8_t code = frame[0];
  if (is_transfer(code)) {
    transfer(code);
    return;
  }
  end_run();
  uint8_t reply[FRAME_SIZE];
  memcpy(reply, frame, FRAME_SIZE);
  reply[0] = STATUS_DONE;
  switch (code) {
    case CODE_FINISH_TRANSFER:
      break;
    case CODE_READ_CHIP:
      read_chip(reply);
      break;
    case CODE_WRITE_FUSES:
    case CODE_WRITE_LOCK_BITS:
    case CODE_ERASE_CHIP:
      if (!chip_command(code)) return;
      break;
    default:
      reply[0] = STATUS_UNKNOWN_CODE;
      break;
  }
  serial_put_all(reply, FRAME_SIZE);
}

void programmer_serve(void) {
  uint8_t fill = 0;
  for (;;) {
    uint8_t byte;
    if (serial_take(&byte)) {
      frame[fill++] = byte;
      if (fill == FRAME_SIZE) {
        fill = 0;
        handle_frame();
      }
      continue;
    }
    // A frame cut short: its first bytes must not become part of the next one.
    if (fill != 0 && serial_quiet_ms() > RESYNC_SILENCE_MS) fill = 0;
    if (run.code != 0 && (uint16_t)(clock_ms() - run.last_exchange_ms) > RUN_IDLE_MS) end_run();
    serial_idle();
  }
}
