#include "programmer.h"

#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <util/delay.h>

#include "frame_rules.h"
#include "isp.h"
#include "protocol/device_timing.h"
#include "serial.h"
#include "target.h"

#define BLOCK_SIZE WIRE_BLOCK_SIZE
#define WORD_SIZE WIRE_WORD_SIZE

// Frame byte 0 of the 8-byte replies other than Read Chip's, whose byte 0 is
// the SPI clock in use (isp_rate_code: 7 is 16 MHz >> 7 = 125 kHz), or 0: no
// target.
#define STATUS_DONE 0x00
#define ACK 0x06

// Lock bit 1 programmed (0): the chip takes no more flash writes.
#define LOCK_BIT1 0x01

// The tool sends nothing while it waits for an answer, and it can start its
// next bytes only once it has the answer's last byte. A byte of those needs
// most of a character time (87 us at 115200 baud, 10 us at 1 Mbaud; the
// tool's UART has our byte in the middle of its stop bit) on the wire, so none
// can be complete here until that long after our last stop bit: a byte that
// is complete sooner was on its way before the tool had our answer, and is not
// the tool's. The transmitter's interrupt looks as the stop bit goes out; at
// the slower rates a second look, after part of a character time, catches a
// byte that was almost through. Waking, the interrupts that may come first
// and this look take up to about 18 us: at 500 k and 1 M baud, with 19 and
// 9.5 us before the tool's byte can be in, there is no time for one.
// True when there is time, after waiting it.
static bool answer_margin(void) {
  switch (serial_rate()) {
    case RATE_1M:
    case RATE_500K:
      return false;
    case RATE_250K:
      _delay_us(10);
      return true;
    default:
      _delay_us(40);
      return true;
  }
}

// A transfer run: exchanges with the same transfer code, addresses counted
// from 0, the target held in programming mode from its first exchange on.
static struct {
  uint8_t code;  // the run's transfer code; 0: no run
  // Something went wrong: the run's next exchange is refused, as the tool
  // could not tell a run continued or restarted behind its back from the
  // right one. The tool's FinishTransfer (or any other code) ends it.
  bool broken;
  uint32_t address;  // of the run's next byte
  bool target_open;
  target_t target;
  uint32_t end;      // of the flash of the run's chip
  uint16_t last_ms;  // when its last exchange ended
  // A chip page larger than a WritePage's bytes (256 bytes, two exchanges of
  // 128) is gathered in the target's page buffer and programmed once its last
  // exchange is in; one that the run leaves unfinished (the image ended
  // there) is programmed when the run ends. dirty: a byte of it needs
  // programming, which an erased page does not for 0xFF.
  uint32_t page_start;
  bool page_dirty;
} run;

static session_t session;
static uint8_t frame[FRAME_SIZE];
static uint16_t frame_ms;  // when the frame's last byte came

// A faster line than RATE_BASE, which SET_RATE asked for: it holds only while
// the tool keeps to it (device_timing.h).
static struct {
  bool unconfirmed;       // no good frame has come at it yet
  uint16_t since_ms;      // the switch
  uint16_t last_used_ms;  // the last frame taken or answer given at it
} fast_line;

static void back_to_base_rate(void) {
  fast_line.unconfirmed = false;
  serial_set_rate(RATE_BASE);
}

// Lets the run's target go once the last page it acknowledged is in the
// flash, a page it gathered only in part included. False when that page
// failed.
static bool release_run_target(void) {
  if (!run.target_open) return true;
  run.target_open = false;
  bool written = target_finish_write(&run.target);
  if (run.page_dirty && written) {
    target_start_page(run.page_start);
    written = target_finish_write(&run.target);
  }
  run.page_dirty = false;
  target_close(&run.target);
  return written;
}

static void break_run(void) {
  release_run_target();
  if (run.code != 0) run.broken = true;
}

// False when the run's last acknowledged page failed after all: whatever
// ends the run then stays silent, so that the tool does not report the write.
static bool close_run(void) {
  const bool written = release_run_target();
  run.code = 0;
  run.broken = false;
  return written;
}

// Something on the line that the tool did not send: a byte with a framing or
// overrun error, a frame cut short, one the rules refuse, a page that came
// late or broken, a byte during an answer. Nothing of it acts; no write is
// taken until the next clean Read Chip; the run under way is broken; and what
// is left of the burst is dropped, so that none of it is taken for a frame.
static void line_fault(void) {
  session.writes_allowed = false;
  break_run();
  serial_discard_until_quiet(DEVICE_GAP_MS);
  // On a faster line a fault is most likely a tool at another rate, the
  // window above all, which only ever speaks at RATE_BASE.
  back_to_base_rate();
}

static bool receive_frame(void);
static void handle_frame(void);

// A byte came while the device answered a transfer: the tool gave up on the
// answer (a pause on its side, such as a USB adapter holding bytes back, ends
// its read) and closes the run with its FinishTransfer; or it is noise. The
// run is over either way. A FinishTransfer that the rules accept is the
// tool's: it is answered as ever, and no write is refused for it, so that the
// user's next command works at once. A FinishTransfer only ends a run, so
// taking one that noise forged would cost nothing. Anything else is a fault.
static void answer_interrupted(void) {
  if (receive_frame() && frame[FRAME_AT_CODE] == CODE_FINISH_TRANSFER) {
    handle_frame();
    return;
  }
  line_fault();
}

// ---- answering ----

// Whether a reply of count bytes, each read from the target in read_us before
// the reply goes out at the line's pace, reaches the tool within its window.
static bool reply_in_time(uint8_t count, uint16_t read_us) {
  const uint32_t window_ms =
      (uint32_t)TOOL_READ_MS_PER_BYTE * count + TOOL_READ_CONSTANT_MS - DEVICE_WINDOW_MARGIN_MS;
  const uint32_t elapsed_ms = (uint16_t)(clock_ms() - frame_ms);
  const uint32_t us = (uint32_t)count * read_us + (uint32_t)count * serial_byte_us();
  return elapsed_ms * 1000 + us <= window_ms * 1000;
}

// Sends a byte of an answer, unless a byte has come in since the frame or
// page that it answers: the tool is silent until it has the whole answer.
static bool answer_byte(uint8_t byte) { return serial_put_if_quiet(byte); }

// True when the answer has left and still no byte came that the tool could
// not have sent yet.
static bool answer_end(void) {
  bool clear = serial_drain();
  if (answer_margin()) clear = clear && !serial_pending();
  fast_line.last_used_ms = clock_ms();
  return clear;
}

static bool answer_bytes(const uint8_t* bytes, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i) {
    if (!answer_byte(bytes[i])) return false;
  }
  return true;
}

static bool answer(const uint8_t* bytes, uint8_t count) {
  return answer_bytes(bytes, count) && answer_end();
}

// ---- the line ----

// Whether a faster line has outlived its use: unconfirmed too long, or quiet
// too long since its last use.
static bool fast_line_expired(void) {
  if (serial_rate() == RATE_BASE) return false;
  const uint16_t now = clock_ms();
  if (fast_line.unconfirmed) {
    return (uint16_t)(now - fast_line.since_ms) > DEVICE_RATE_CONFIRM_MS;
  }
  return (uint16_t)(now - fast_line.last_used_ms) > DEVICE_RATE_QUIET_MS &&
         serial_quiet_ms() > DEVICE_RATE_QUIET_MS;
}

// The first byte of the next frame. Meanwhile a run whose tool has gone quiet
// lets its target go, and a faster line that nobody uses returns to the base
// rate.
static rx_t wait_for_frame(uint8_t* byte) {
  for (;;) {
    const rx_t got = serial_take(byte);
    if (got != RX_NONE) return got;
    if (run.target_open && (uint16_t)(clock_ms() - run.last_ms) > DEVICE_RUN_IDLE_MS) break_run();
    if (fast_line_expired()) back_to_base_rate();
    serial_idle();
  }
}

// A frame: eight good bytes, each within DEVICE_GAP_MS of the one before.
static bool receive_frame(void) {
  uint8_t byte;
  rx_t got = wait_for_frame(&byte);
  for (uint8_t fill = 0;;) {
    // A bad byte, or silence (RX_NONE) that cut the frame short.
    if (got != RX_GOOD) return false;
    frame[fill++] = byte;
    if (fill == FRAME_SIZE) {
      frame_ms = clock_ms();
      fast_line.last_used_ms = frame_ms;
      return true;
    }
    got = serial_take_within(&byte, DEVICE_GAP_MS);
  }
}

// ---- transfer runs ----

static uint32_t flash_end(const target_t* target) {
  return target->known ? chip_flash_bytes(&target->chip) : UINT32_MAX;
}

// At the slowest rate a verify's first word cannot wait for the signature:
// Programming Enable, three signature reads and the word's two take 49 ms of
// the tool's 30. A verify only reads, and what it reads is what the chip on
// the pins holds, so it goes on with the chip of the last Read Chip once the
// target has echoed at the rate. Every other run checks the signature.
static bool open_for_run(void) {
  uint8_t rate;
  if (run.code == CODE_READ_WORD && session.known && target_last_rate(&rate) &&
      rate == ISP_RATE_SLOWEST) {
    return target_open_unchecked(&session.chip, &run.target);
  }
  return target_open(false, &run.target);
}

// The target in programming mode for the run, checked at its first exchange:
// the chip the tool identified, and for a write run one that takes writes.
static bool run_target_ready(void) {
  if (run.target_open) return true;
  if (!open_for_run()) return false;
  run.target_open = true;
  const bool eeprom = run.code == CODE_READ_EEPROM || run.code == CODE_WRITE_EEPROM;
  run.end = eeprom ? (run.target.known ? run.target.chip.eeprom_bytes : 0) : flash_end(&run.target);
  if (session.known && !(run.target.known && chip_same(&run.target.chip, &session.chip))) {
    return false;
  }
  // Lock bit 1 forbids writing the flash and the EEPROM alike.
  const bool writes = run.code == CODE_WRITE_PAGE || run.code == CODE_WRITE_EEPROM;
  return !writes || (target_read_fuse(&run.target, LOCK_BITS) & LOCK_BIT1);
}

// Whether a page of length bytes can be loaded and its programming started
// within the tool's wait for the second acknowledgement, at the rate the run
// uses (or, at its first page, the rate the last open found, with the open's
// own instructions on top). A slow target's page of 128 bytes cannot be.
static bool page_in_time(uint8_t length) {
  uint8_t rate = run.target.rate;
  uint16_t instructions = (uint16_t)length + 1;  // the loads and the write
  if (!run.target_open) {
    if (!target_last_rate(&rate)) return true;  // nothing known: the open decides
    instructions += TARGET_OPEN_INSTRUCTIONS;
  }
  const uint32_t us =
      (uint32_t)instructions * isp_instruction_us(rate) + TARGET_WAIT_FLASH_MS * 1000UL;
  return us <= (uint32_t)(TOOL_ACK_MS - DEVICE_ACK_MARGIN_MS) * 1000;
}

// The first acknowledgement of a WritePage or WRITE_EEPROM, its moment
// noted and the line watched from then on for the bytes that follow. False
// when the tool gave up on it.
static bool first_acknowledgement(uint16_t* asked_ms) {
  serial_watch();
  *asked_ms = clock_ms();
  if (answer_byte(ACK) && answer_end()) return true;
  answer_interrupted();
  return false;
}

// Whether the bytes after a first acknowledgement came as the tool sends
// them: beginning in time, without a pause, and nothing after them.
static bool came_as_sent(uint16_t asked_ms) {
  const bool in_time = (uint16_t)(serial_watched_first_ms() - asked_ms) <= DEVICE_PAGE_START_MS;
  const bool unbroken = serial_watched_longest_gap_ms() <= DEVICE_GAP_MS;
  return in_time && unbroken && !serial_pending();
}

// What take_page found.
enum {
  PAGE_CAME = 1,    // every byte of it, each within DEVICE_PAGE_ABANDON_MS
  PAGE_INTACT = 2,  // free of line errors
  PAGE_FITS = 4,    // past the end of the flash only erased bytes, which need no writing
  PAGE_DIRTY = 8,   // a byte to program: erased flash needs none for 0xFF bytes
};

// Takes a page's length bytes from the line and, while load holds and the page
// is intact, loads the first inside of them into the target's page buffer
// from start on. Out of line, its few variables in registers: a 1 MHz
// target's loads take their bytes at the line's pace or slower, and every
// cycle of this loop adds to each of the page's loads.
static __attribute__((noinline)) uint8_t take_page(uint32_t start, uint8_t length, uint8_t inside,
                                                   bool load) {
  uint8_t taken = PAGE_CAME | PAGE_INTACT;
  // Every bit of the bytes loaded, and of those past the end, as one AND:
  // 0xFF when all of them are.
  uint8_t loaded = 0xFF;
  uint8_t beyond = 0xFF;
  for (uint8_t i = 0; i < length; ++i) {
    uint8_t byte;
    const rx_t got = serial_take_within(&byte, DEVICE_PAGE_ABANDON_MS);
    if (got == RX_NONE) return 0;
    if (got != RX_GOOD) {
      taken &= (uint8_t)~PAGE_INTACT;
      load = false;
    }
    if (!load) continue;
    if (i < inside) {
      target_load_flash(start + i, byte);
      loaded &= byte;
    } else {
      beyond &= byte;
    }
  }
  if (loaded != 0xFF) taken |= PAGE_DIRTY;
  if (beyond == 0xFF) taken |= PAGE_FITS;
  return taken;
}

// Frame byte 1 page bytes follow the first acknowledgement; they are counted
// however they come, and loaded into the target's page buffer as they come
// while the page is still intact. The page is programmed only once all of it
// has arrived in time, unbroken and free of line errors, and only then is the
// second acknowledgement sent, as soon as its programming has begun.
static void write_page(void) {
  const uint8_t length = frame[FRAME_AT_PAGE_LENGTH];
  const uint32_t start = run.address;
  run.address += length;
  // The frame rules let through only lengths that divide the chip's page, so
  // the tool's pages of one length never cross a chip page.
  const uint16_t chip_page = session.chip.page_bytes;
  const uint32_t page_start = start - start % chip_page;
  if (start + length > page_start + chip_page) {
    line_fault();
    return;
  }
  if (!page_in_time(length)) {
    break_run();  // silence before the first acknowledgement: no page follows
    return;
  }
  uint16_t asked_ms;
  if (!first_acknowledgement(&asked_ms)) return;
  if (length == 0) return;

  // Opens the target at the run's first page while the page streams in (an
  // open that had to search may have found a rate too slow for the page), or
  // waits for the previous page's programming to end, its bytes piling up
  // in the receive ring meanwhile.
  const bool target_ok =
      run_target_ready() && page_in_time(length) && target_finish_write(&run.target);
  const uint32_t end = chip_flash_bytes(&session.chip);
  const uint32_t room = start < end ? end - start : 0;
  const uint8_t taken = take_page(start, length, room < length ? (uint8_t)room : length, target_ok);
  if (!(taken & PAGE_CAME)) {
    line_fault();  // the rest never came
    return;
  }
  const bool intact = taken & PAGE_INTACT;
  const bool fits = taken & PAGE_FITS;
  const bool dirty = taken & PAGE_DIRTY;
  if (!intact || !came_as_sent(asked_ms)) {
    line_fault();
    return;
  }
  if (!target_ok || !fits) {
    break_run();
    return;
  }
  // The second acknowledgement goes out while the page programs: the next
  // page, a FinishTransfer or any other command waits for it to end, and a
  // page that fails leaves that one unanswered.
  run.page_start = page_start;
  run.page_dirty = run.page_dirty || dirty;
  if (start + length == page_start + chip_page && run.page_dirty) {
    run.page_dirty = false;
    target_start_page(page_start);
  }
  if (!answer_byte(ACK) || !answer_end()) answer_interrupted();
}

// The run's memory, flash or EEPROM, at an address; 0xFF past its end.
static uint8_t run_byte(uint32_t address) {
  if (address >= run.end) return 0xFF;
  if (run.code == CODE_READ_EEPROM) return target_read_eeprom((uint16_t)address);
  return target_read_flash(address);
}

// Sends count bytes of the run's memory from address on, each as it is read.
static bool answer_each(uint32_t address, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i, ++address) {
    if (!answer_byte(run_byte(address))) return false;
  }
  return true;
}

// The same for flash bytes: each goes to the line while the next one's read
// begins, so that the two overlap. At 1 Mbaud and 2 MHz this saves a
// quarter of a read-out.
static bool answer_flash(uint32_t address, uint8_t count) {
  target_read_flash_begin(address);
  for (;;) {
    const bool more = --count != 0;
    const uint8_t byte =
        more ? target_read_flash_next(address++) : target_read_flash_complete(address);
    if (!answer_byte(byte)) {
      // The target takes only whole instructions.
      if (more) target_read_flash_complete(address);
      return false;
    }
    if (!more) return true;
  }
}

// Flash (or EEPROM) bytes from the run's address on; 0xFF past the end. At
// the rates from 125 kHz up each byte is sent as soon as it is read, and the reply
// keeps pace with the line. A software rate takes milliseconds for each read,
// close to the tool's 10 ms between two reply bytes, which a PC's USB latency
// would break: the whole reply is read first and then sent in one go, if it
// still ends within the tool's window (each read takes the same time, so this
// is known before the first). Otherwise it is not begun and the run is
// broken: nothing of it can be taken for an answer.
static void read_run(uint8_t count) {
  uint32_t address = run.address;
  run.address += count;
  if (!run_target_ready()) {
    break_run();
    return;
  }
  if (run.target.rate <= ISP_RATE_SLOWEST_HARDWARE) {
    const bool sent = run.code != CODE_READ_EEPROM && address + count <= run.end
                          ? answer_flash(address, count)
                          : answer_each(address, count);
    if (!sent) {
      answer_interrupted();
      return;
    }
  } else {
    if (!reply_in_time(count, isp_instruction_us(run.target.rate))) {
      break_run();
      return;
    }
    static uint8_t reply[BLOCK_SIZE];
    for (uint8_t i = 0; i < count; ++i, ++address) reply[i] = run_byte(address);
    for (uint8_t i = 0; i < count; ++i) {
      if (!answer_byte(reply[i])) {
        answer_interrupted();
        return;
      }
    }
  }
  if (!answer_end()) answer_interrupted();
}

// Whether a chunk of EEPROM bytes can be written, each read first and the
// written ones read back, within the tool's wait for the second
// acknowledgement: at the software SCK rates it cannot.
static bool eeprom_in_time(uint8_t length) {
  uint8_t rate = run.target.rate;
  if (!run.target_open && !target_last_rate(&rate)) return true;
  const uint32_t instructions = 3UL * length + TARGET_OPEN_INSTRUCTIONS;
  const uint32_t writes =
      session.chip.eeprom_page_bytes == 0 ? length : length / session.chip.eeprom_page_bytes + 1;
  const uint32_t us =
      instructions * isp_instruction_us(rate) + writes * TARGET_WAIT_EEPROM_MS * 1000UL;
  return us <= (uint32_t)(TOOL_ACK_MS - DEVICE_ACK_MARGIN_MS) * 1000;
}

// Frame byte 1 EEPROM bytes follow the first acknowledgement, taken under the
// rules of a page's bytes; once all of them are in, intact and in time, the
// ones the EEPROM does not already hold are written and read back, and only
// then is the second acknowledgement sent. Past the end of the EEPROM only
// 0xFF is taken.
static void write_eeprom(void) {
  static uint8_t chunk[WIRE_EEPROM_CHUNK];
  const uint8_t length = frame[FRAME_AT_PAGE_LENGTH];
  const uint32_t start = run.address;
  run.address += length;
  if (!eeprom_in_time(length)) {
    break_run();
    return;
  }
  uint16_t asked_ms;
  if (!first_acknowledgement(&asked_ms)) return;
  if (length == 0) return;
  bool intact = true;
  for (uint8_t i = 0; i < length; ++i) {
    const rx_t got = serial_take_within(&chunk[i], DEVICE_PAGE_ABANDON_MS);
    if (got == RX_NONE) {
      line_fault();  // the rest never came
      return;
    }
    intact = intact && got == RX_GOOD;
  }
  if (!intact || !came_as_sent(asked_ms)) {
    line_fault();
    return;
  }
  if (!run_target_ready()) {
    break_run();
    return;
  }
  const uint32_t room = start < run.end ? run.end - start : 0;
  const uint8_t inside = room < length ? (uint8_t)room : length;
  for (uint8_t i = inside; i < length; ++i) {
    if (chunk[i] != 0xFF) {
      break_run();
      return;
    }
  }
  if (!target_write_eeprom(&run.target, (uint16_t)start, chunk, inside)) {
    break_run();
    return;
  }
  if (!answer_byte(ACK) || !answer_end()) answer_interrupted();
}

static void transfer(uint8_t code) {
  if (code != run.code) {
    const bool written = close_run();
    run.code = code;
    run.address = 0;
    run.page_dirty = false;
    // The last run's page failed: its writer has not heard, so nothing
    // after it is answered until a FinishTransfer.
    run.broken = !written;
  }
  if (run.broken) return;
  switch (code) {
    case CODE_WRITE_PAGE:
      write_page();
      break;
    case CODE_WRITE_EEPROM:
      write_eeprom();
      break;
    case CODE_READ_BLOCK:
    case CODE_READ_EEPROM:
      read_run(BLOCK_SIZE);
      break;
    default:
      read_run(WORD_SIZE);
      break;
  }
  run.last_ms = clock_ms();
}

// ---- the 8-byte commands ----

// The target as Read Chip found it (known: a chip of the table); the reply
// is all zeros when nothing answered.
static void read_chip(uint8_t reply[FRAME_SIZE], target_t* target) {
  memset(reply, 0, FRAME_SIZE);
  target->known = false;
  if (!target_open(true, target)) return;
  reply[FRAME_AT_CODE] = isp_rate_code(target->rate);
  memcpy(&reply[FRAME_AT_SIGNATURE], target->signature, 3);
  reply[FRAME_AT_LOW_FUSE] = target_read_fuse(target, FUSE_LOW);
  reply[FRAME_AT_HIGH_FUSE] = target_read_fuse(target, FUSE_HIGH);
  reply[FRAME_AT_EXTENDED_FUSE] = target_read_fuse(target, FUSE_EXTENDED);
  reply[FRAME_AT_LOCK] = target_read_fuse(target, LOCK_BITS);
  target_close(target);
}

// Whether the byte read back holds the bits written, where the chip has them.
static bool reads_back(const target_t* target, uint8_t which, uint8_t written) {
  const uint8_t bits = target->chip.bits[which];
  return ((target_read_fuse(target, which) ^ written) & bits) == 0;
}

static bool write_fuses(const target_t* target) {
  static const uint8_t fuses[] = {FUSE_LOW, FUSE_HIGH, FUSE_EXTENDED};
  for (uint8_t i = 0; i < sizeof fuses; ++i) {
    if (!target_write_fuse(target, fuses[i], frame[FRAME_AT_LOW_FUSE + i])) return false;
  }
  // A locked chip, or a bit that serial programming cannot change (SPIEN),
  // keeps its old value.
  for (uint8_t i = 0; i < sizeof fuses; ++i) {
    if (!reads_back(target, fuses[i], frame[FRAME_AT_LOW_FUSE + i])) return false;
  }
  // A new clock takes effect once the target leaves programming mode. The
  // rate it takes then is found while the tool still waits for this reply,
  // so that the next run's first reply needs no search.
  target_relearn_rate(target);
  return true;
}

static bool write_lock_bits(const target_t* target) {
  // Lock bits can only be programmed; only an erase clears them again.
  const uint8_t lock = frame[FRAME_AT_LOCK];
  return target_write_fuse(target, LOCK_BITS, lock) && reads_back(target, LOCK_BITS, lock);
}

static bool erase(const target_t* target) {
  // The erase clears the lock bits with the flash.
  return target_erase(target) && reads_back(target, LOCK_BITS, 0xFF);
}

// An erase, fuse or lock-bit write, on the chip the tool identified. False,
// and no reply, when it did not happen as asked, so that the tool does not
// report a write that never was.
static bool chip_command(uint8_t code) {
  target_t target;
  if (!target_open(false, &target)) return false;
  bool done = target.known && session.known && chip_same(&target.chip, &session.chip);
  if (done) {
    switch (code) {
      case CODE_WRITE_FUSES:
        done = write_fuses(&target);
        break;
      case CODE_WRITE_LOCK_BITS:
        done = write_lock_bits(&target);
        break;
      default:
        done = erase(&target);
        break;
    }
  }
  target_close(&target);
  return done;
}

// IDENTIFY's reply: what this firmware offers beyond the design's commands.
static void identify(uint8_t reply[FRAME_SIZE]) {
  reply[IDENTIFY_AT_MARK] = IDENTIFY_MARK;
  reply[IDENTIFY_AT_VERSION] = IDENTIFY_VERSION;
  reply[IDENTIFY_AT_FEATURES] = FEATURE_EEPROM;
  reply[IDENTIFY_AT_RATES] = serial_rates();
  reply[IDENTIFY_AT_MARK2] = IDENTIFY_MARK2;
}

static void handle_frame(void) {
  const uint8_t code = frame[FRAME_AT_CODE];
  if (frame_verdict(frame, &session) != FRAME_ACCEPTED) {
    line_fault();
    return;
  }
  // A good frame at a new rate: the tool switched with us.
  fast_line.unconfirmed = false;
  if (frame_is_transfer(code)) {
    transfer(code);
    return;
  }
  // The tool's frames come alone: an 8-byte command acts only once the line
  // has stayed quiet after its frame.
  if (!serial_quiet_for(DEVICE_GAP_MS)) {
    line_fault();
    return;
  }
  if (!close_run()) return;  // the run's last page failed
  uint8_t reply[FRAME_SIZE];
  memcpy(reply, frame, FRAME_SIZE);
  reply[FRAME_AT_CODE] = STATUS_DONE;
  target_t found;
  const uint8_t new_rate = frame[FRAME_AT_PAGE_LENGTH];
  if (code == CODE_READ_CHIP) {
    read_chip(reply, &found);
  } else if (code == CODE_IDENTIFY) {
    identify(reply);
  } else if (code == CODE_SET_RATE) {
    // A rate the board cannot make is not answered: the tool stays where it is.
    if (new_rate >= RATE_COUNT || !(serial_rates() & (1 << new_rate))) return;
  } else if (code != CODE_FINISH_TRANSFER && !chip_command(code)) {
    return;  // silence: the tool reports that the programmer does not answer
  }
  // A slow target's search or write can outlast the tool's wait: an answer
  // it would no longer read whole is not begun.
  if (!reply_in_time(FRAME_SIZE, 0)) return;
  if (code == CODE_SET_RATE) {
    // The answer leaves at the old rate; the tool switches once it has it,
    // and its next frame, at the new rate, confirms the switch. That frame's
    // first byte may be in a character time of the new rate after our last
    // one (10 us at 1 Mbaud): the line switches as soon as our stop bit is
    // out, and the transmitter's look at that moment is the only check for a
    // byte the tool could not have sent yet.
    if (!answer_bytes(reply, FRAME_SIZE) || !serial_drain()) {
      line_fault();
      return;
    }
    serial_set_rate(new_rate);
    fast_line.unconfirmed = new_rate != RATE_BASE;
    fast_line.since_ms = clock_ms();
    fast_line.last_used_ms = fast_line.since_ms;
    return;
  }
  if (!answer(reply, FRAME_SIZE)) {
    line_fault();
    return;
  }
  if (code == CODE_READ_CHIP) {
    session.known = found.known;
    if (found.known) session.chip = found.chip;
    session.token[0] = reply[FRAME_AT_SIGNATURE + 1];
    session.token[1] = reply[FRAME_AT_SIGNATURE + 2];
    session.writes_allowed = found.known;
  }
}

void programmer_serve(void) {
  for (;;) {
    if (receive_frame()) {
      handle_frame();
    } else {
      line_fault();
    }
  }
}
