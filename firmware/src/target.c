#include "target.h"

#include <util/delay.h>

#include "isp.h"
#include "serial.h"

// After RESET falls, the target's clock runs a moment before it listens for
// Programming Enable: 1000 cycles of a 1 MHz target. The datasheets' 20 ms
// are for the target's power-up, and it was powered together with the
// programmer board, long before the PC can send its first frame (the board's
// USB enumeration alone takes longer), so no open waits for them.
#define RESET_SETTLE_MS 1
// After a resynchronisation pulse the datasheets ask for no wait: the pulse
// itself lasts two cycles of the slowest target.
#define RESYNC_SETTLE_US 100
// Programming Enable attempts at the slowest hardware rate after the faster
// ones failed: the last rate that reaches every target from 500 kHz up (a
// factory 1 MHz one included), taken again before the search goes on to
// rates that cost the tool's windows far more.
#define HARDWARE_RETRIES 3

// The datasheets' minimum waits before the next instruction (tWD_FLASH,
// tWD_ERASE, tWD_FUSE), rounded up to whole milliseconds.
#define WAIT_ERASE_MS 11
#define WAIT_FUSE_MS 5
// tWD_EEPROM: up to 10 ms a byte on the chips that write a byte at a time
// (the ATmega128's), 3.6 ms to 9 ms a page on those with pages.
#define WAIT_EEPROM_MS TARGET_WAIT_EEPROM_MS
// A chip that polls busy for longer than twice its wait is not coming back.
#define POLL_LIMIT_FACTOR 2

#define PROGRAMMING_ENABLE 0xAC, 0x53, 0x00, 0x00
#define SYNC_ECHO 0x53

static bool have_rate;
static uint8_t last_rate;

// The extended address byte (bits 16 and up of a word address) that the
// target holds, for a chip whose flash needs one; 0xFF: none sent since the
// target entered programming mode.
#define EXTENDED_NONE 0xFF
static struct {
  bool needed;  // the chip's flash is larger than 64 K words
  uint8_t loaded;
} extended;

static void expect_chip(const target_t* target) {
  extended.needed = target->known && chip_flash_bytes(&target->chip) > 0x20000UL;
  extended.loaded = EXTENDED_NONE;
}

// Bits 17 and up of a byte address, the extended byte of its word address:
// a shift by 16 picks bytes, one by 17 takes a loop of 17 turns, which a
// read-out would pay for every byte.
static inline uint8_t extended_byte(uint32_t address) {
  return (uint8_t)((uint16_t)(address >> 16) >> 1);
}

// Whether the word address of this byte needs another extended byte than
// the target holds.
static bool out_of_reach(uint32_t address) {
  return extended.needed && extended_byte(address) != extended.loaded;
}

// Sends the Load Extended Address Byte instruction where out_of_reach.
static void reach(uint32_t address) {
  if (!out_of_reach(address)) return;
  const uint8_t byte = extended_byte(address);
  isp_instruction(0x4D, 0x00, byte, 0x00, 0);
  extended.loaded = byte;
}

// A page programming that the firmware started and has not yet seen end: the
// target takes no other instruction but Poll RDY/BSY meanwhile.
static struct {
  bool pending;
  uint16_t since_ms;
} write_busy;

static void read_signature(uint8_t signature[3]) {
  for (uint8_t i = 0; i < 3; ++i) signature[i] = isp_instruction(0x30, 0x00, i, 0x00, 0);
}

// The rate that checks what a rate read: a slower one, as reading slower than
// needed is always safe. The rates above the slowest hardware rate (the spun
// 200 kHz among them) are checked at that rate, which costs them little; a
// software rate below it at the next one down, on the first signature byte
// only, as each of its bytes costs milliseconds.
static bool check_at_slower_rate(uint8_t rate, const uint8_t signature[3]) {
  if (rate == ISP_RATE_SLOWEST) return true;
  const bool software = rate > ISP_RATE_SLOWEST_HARDWARE;
  const uint8_t slower = software ? (uint8_t)(rate + 1) : ISP_RATE_SLOWEST_HARDWARE;
  if (slower == rate) return true;
  const uint8_t count = software ? 1 : 3;
  isp_set_rate(slower);
  bool same = true;
  for (uint8_t i = 0; i < count; ++i) {
    same = same && isp_instruction(0x30, 0x00, i, 0x00, 0) == signature[i];
  }
  isp_set_rate(rate);
  return same;
}

// Programming Enable at the rate, then the signature read at the rate must
// agree with what a slower rate reads. The target is fresh out of reset here,
// so it ignores everything but Programming Enable until it has echoed that;
// after the echo only signature reads follow, which write nothing whatever
// the target makes of them.
static bool try_rate(uint8_t rate, target_t* target) {
  uint8_t echo[4];
  isp_set_rate(rate);
  isp_instruction(PROGRAMMING_ENABLE, echo);
  if (echo[2] != SYNC_ECHO) return false;
  read_signature(target->signature);
  if (!check_at_slower_rate(rate, target->signature)) return false;
  target->rate = rate;
  target->known = chip_find(target->signature, &target->chip);
  expect_chip(target);
  have_rate = true;
  last_rate = rate;
  return true;
}

// Opens the target at the fastest rate it follows, trying none below slowest.
static bool open_from(bool from_fastest, uint8_t slowest, target_t* target) {
  isp_attach(ISP_RATE_SLOWEST_HARDWARE);
  _delay_ms(RESET_SETTLE_MS);
  bool first = true;
  if (!from_fastest && have_rate) {
    if (try_rate(last_rate, target)) return true;
    first = false;
  }
  const uint8_t attempts = (uint8_t)(slowest + 1 + HARDWARE_RETRIES);
  for (uint8_t attempt = 0; attempt < attempts; ++attempt) {
    uint8_t rate = attempt;
    if (attempt > ISP_RATE_SLOWEST_HARDWARE) {
      rate = attempt <= ISP_RATE_SLOWEST_HARDWARE + HARDWARE_RETRIES
                 ? ISP_RATE_SLOWEST_HARDWARE
                 : (uint8_t)(attempt - HARDWARE_RETRIES);
    }
    if (!first) {
      // The datasheets' resynchronisation: a positive RESET pulse, then a new
      // Programming Enable.
      isp_reset_pulse();
      _delay_us(RESYNC_SETTLE_US);
    }
    first = false;
    if (try_rate(rate, target)) return true;
  }
  have_rate = false;
  isp_release();
  return false;
}

bool target_open(bool from_fastest, target_t* target) {
  return open_from(from_fastest, ISP_RATE_SLOWEST, target);
}

// A chip the table does not know is taken to have the low and high fuse
// bytes and the lock byte, which every chip that speaks ISP has but a few.
static bool has_byte(const target_t* target, uint8_t which) {
  if (!target->known) return which != FUSE_EXTENDED;
  return target->chip.bits[which] != 0;
}

// True once the chip is done with a write started at start_ms; false when a
// chip that polls stays busy.
static bool wait_until_done(const target_t* target, uint16_t start, uint8_t wait_ms) {
  if (!target->known || !target->chip.polls_ready) {
    clock_wait_since(start, wait_ms);
    return true;
  }
  while (isp_instruction(0xF0, 0x00, 0x00, 0x00, 0) & 1) {
    if ((uint16_t)(clock_ms() - start) > (uint16_t)wait_ms * POLL_LIMIT_FACTOR) return false;
  }
  return true;
}

bool target_finish_write(const target_t* target) {
  if (!write_busy.pending) return true;
  write_busy.pending = false;
  return wait_until_done(target, write_busy.since_ms, TARGET_WAIT_FLASH_MS);
}

void target_close(const target_t* target) {
  target_finish_write(target);
  isp_release();
}

bool target_open_unchecked(const chip_t* chip, target_t* target) {
  if (!have_rate) return false;
  isp_attach(ISP_RATE_SLOWEST_HARDWARE);
  _delay_ms(RESET_SETTLE_MS);
  isp_set_rate(last_rate);
  uint8_t echo[4];
  isp_instruction(PROGRAMMING_ENABLE, echo);
  if (echo[2] != SYNC_ECHO) {
    isp_release();
    return false;
  }
  for (uint8_t i = 0; i < 3; ++i) target->signature[i] = chip->signature[i];
  target->chip = *chip;
  target->known = true;
  target->rate = last_rate;
  expect_chip(target);
  return true;
}

bool target_last_rate(uint8_t* rate) {
  *rate = last_rate;
  return have_rate;
}

void target_relearn_rate(const target_t* target) {
  target_close(target);
  // The hardware rates only: they find a target from about 600 kHz up in a
  // few milliseconds, inside the tool's wait for the fuse write's reply. A
  // slower one costs the software rates' tens of milliseconds, and is left
  // to the next open's search instead.
  target_t found;
  if (open_from(true, ISP_RATE_SLOWEST_HARDWARE, &found)) target_close(&found);
}

uint8_t target_read_fuse(const target_t* target, uint8_t which) {
  // Chips without the byte may answer anything to its instruction.
  if (which != LOCK_BITS && !has_byte(target, which)) return 0xFF;
  switch (which) {
    case FUSE_LOW:
      return isp_instruction(0x50, 0x00, 0x00, 0x00, 0);
    case FUSE_HIGH:
      return isp_instruction(0x58, 0x08, 0x00, 0x00, 0);
    case FUSE_EXTENDED:
      return isp_instruction(0x50, 0x08, 0x00, 0x00, 0);
    default:
      return isp_instruction(0x58, 0x00, 0x00, 0x00, 0);
  }
}

bool target_write_fuse(const target_t* target, uint8_t which, uint8_t value) {
  static const uint8_t second_byte[] = {0xA0, 0xA8, 0xA4, 0xE0};
  if (which != LOCK_BITS && !has_byte(target, which)) return true;
  isp_instruction(0xAC, second_byte[which], 0x00, value, 0);
  return wait_until_done(target, clock_ms(), WAIT_FUSE_MS);
}

bool target_erase(const target_t* target) {
  isp_instruction(0xAC, 0x80, 0x00, 0x00, 0);
  return wait_until_done(target, clock_ms(), WAIT_ERASE_MS);
}

void target_read_flash_begin(uint32_t address) {
  reach(address);
  isp_begin((address & 1) ? 0x28 : 0x20);
}

uint8_t target_read_flash_complete(uint32_t address) {
  const uint16_t word = (uint16_t)(address >> 1);
  return isp_complete((uint8_t)(word >> 8), (uint8_t)word, 0x00);
}

uint8_t target_read_flash_next(uint32_t address) {
  const uint32_t next = address + 1;
  if (out_of_reach(next)) {
    const uint8_t byte = target_read_flash_complete(address);
    target_read_flash_begin(next);
    return byte;
  }
  const uint16_t word = (uint16_t)(address >> 1);
  return isp_complete_begin((uint8_t)(word >> 8), (uint8_t)word, 0x00, (next & 1) ? 0x28 : 0x20);
}

uint8_t target_read_flash(uint32_t address) {
  target_read_flash_begin(address);
  return target_read_flash_complete(address);
}

void target_load_flash(uint32_t address, uint8_t value) {
  const uint16_t word = (uint16_t)(address >> 1);
  isp_instruction((address & 1) ? 0x48 : 0x40, 0x00, (uint8_t)word, value, 0);
}

uint8_t target_read_eeprom(uint16_t address) {
  return isp_instruction(0xA0, (uint8_t)(address >> 8), (uint8_t)address, 0x00, 0);
}

// The bytes written from index first on read back as written.
static bool eeprom_reads_back(uint16_t address, const uint8_t* bytes, uint8_t first, uint8_t end) {
  for (uint8_t i = first; i < end; ++i) {
    if (target_read_eeprom((uint16_t)(address + i)) != bytes[i]) return false;
  }
  return true;
}

bool target_write_eeprom(const target_t* target, uint16_t address, const uint8_t* bytes,
                         uint8_t count) {
  const uint8_t page = target->chip.eeprom_page_bytes;
  uint8_t i = 0;
  while (i < count) {
    const uint16_t at = (uint16_t)(address + i);
    if (page == 0) {
      if (target_read_eeprom(at) != bytes[i]) {
        isp_instruction(0xC0, (uint8_t)(at >> 8), (uint8_t)at, bytes[i], 0);
        if (!wait_until_done(target, clock_ms(), WAIT_EEPROM_MS)) return false;
        if (!eeprom_reads_back(address, bytes, i, (uint8_t)(i + 1))) return false;
      }
      ++i;
      continue;
    }
    // The chunk's bytes within one EEPROM page; only the locations loaded
    // into the page buffer are written, so those already equal are left out.
    const uint16_t page_end = (uint16_t)(at - at % page + page);
    const uint8_t first = i;
    bool loaded = false;
    for (; i < count && (uint16_t)(address + i) < page_end; ++i) {
      const uint16_t byte_at = (uint16_t)(address + i);
      if (target_read_eeprom(byte_at) == bytes[i]) continue;
      isp_instruction(0xC1, 0x00, (uint8_t)(byte_at % page), bytes[i], 0);
      loaded = true;
    }
    if (!loaded) continue;
    const uint16_t page_start = (uint16_t)(page_end - page);
    isp_instruction(0xC2, (uint8_t)(page_start >> 8), (uint8_t)page_start, 0x00, 0);
    if (!wait_until_done(target, clock_ms(), WAIT_EEPROM_MS)) return false;
    if (!eeprom_reads_back(address, bytes, first, i)) return false;
  }
  return true;
}

void target_start_page(uint32_t address) {
  reach(address);
  const uint16_t word = (uint16_t)(address >> 1);
  isp_instruction(0x4C, (uint8_t)(word >> 8), (uint8_t)word, 0x00, 0);
  write_busy.since_ms = clock_ms();
  write_busy.pending = true;
}
