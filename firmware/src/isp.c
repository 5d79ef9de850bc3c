#include "isp.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdbool.h>
#include <util/delay.h>

#include "board.h"

// How each rate makes its SCK.
enum {
  KIND_HARDWARE,  // the SPI
  KIND_SPUN,      // the program, counting cycles
  KIND_TIMED,     // the program, timer 2 pacing each phase while the board sleeps
};

typedef struct {
  uint8_t code;  // isp_rate_code
  uint8_t kind;
  uint8_t spcr;  // the SPI's clock bits
  uint8_t spsr;  // and its SPI2X
} rate_t;

// A spun SCK's phases: 40 board cycles each, 200 kHz. The loop that counts
// them out is written for this many (transfer_spun).
#define SPUN_HALF_CYCLES 40
#define SPUN_CODE 0x54

static const rate_t rates[ISP_RATE_COUNT] = {
    {3, KIND_HARDWARE, _BV(SPR0), _BV(SPI2X)},
    {4, KIND_HARDWARE, _BV(SPR0), 0},
    {5, KIND_HARDWARE, _BV(SPR1), _BV(SPI2X)},
    {6, KIND_HARDWARE, _BV(SPR1), 0},
    {SPUN_CODE, KIND_SPUN, 0, 0},
    {7, KIND_HARDWARE, _BV(SPR1) | _BV(SPR0), 0},
    {8, KIND_TIMED, 0, 0},
    {10, KIND_TIMED, 0, 0},
    {12, KIND_TIMED, 0, 0},
};

_Static_assert(((SPUN_CODE >> 4) << (SPUN_CODE & 0x0F)) == 2 * SPUN_HALF_CYCLES,
               "the spun rate's code names its period");

// Two cycles of a target clock down to 16 kHz, with room.
#define RESET_PULSE_US 150

// Timer 2 counts board cycles / 8 while SCK is driven by software.
#define SOFT_PRESCALER 8

// The rescue clock on OC1A for a target whose fuses wait for an external
// clock: 1 MHz, the clock every supported chip leaves the factory with, which
// each of their clock inputs (crystal amplifier, external clock, external RC
// pin) follows, and at which the firmware programs them at 200 kHz. It runs
// only while the target is held in reset: every pin of a chip in reset is an
// input, so the clock never fights a chip whose XTAL1 is an I/O pin of its
// program (PB6 on the Mega48/88/168, PA0 on the Tiny2313), and the target's
// own program never sees it.
#define RESCUE_CLOCK_HZ 1000000UL

// How the rate in use makes its SCK, looked up once per rate rather than once
// per instruction.
static uint8_t current_kind;

// While the spun rate is in use timer 2 counts board cycles / 8, and this is
// its count read just after SCK last fell (or after the rate was set, when SCK
// was already low). An instruction's first low phase is then timed by the
// timer rather than counted out: the work between two instructions (a page
// load takes the next byte from the line meanwhile) usually lasts longer than
// a phase by itself. Two counts d apart were read more than (d - 1) * 8 cycles
// apart; the count wraps every 2048 cycles, and a wrapped difference is
// smaller than the time that passed, so the phase can only come out longer.
#define SPUN_TIMER_PRESCALER 8
#define SPUN_FIRST_LOW_COUNTS (SPUN_HALF_CYCLES / SPUN_TIMER_PRESCALER + 1)
_Static_assert(SPUN_HALF_CYCLES % SPUN_TIMER_PRESCALER == 0, "whole timer counts a phase");
static uint8_t spun_fell;

static inline __attribute__((always_inline)) void spun_note_fall(void) { spun_fell = TCNT2; }

// What timer 2's interrupt leaves in GPIOR0 when a software SCK phase is
// over: a single sbi that touches no register and no flag, so that waking
// costs a few cycles.
#define WOKE_HALF_PERIOD _BV(1)

ISR(TIMER2_COMPA_vect, ISR_NAKED) {
  GPIOR0 |= WOKE_HALF_PERIOD;
  reti();
}

// Sleeps until an interrupt has set the bit, then clears it. sei takes
// effect after the next instruction, so no wake-up slips in between the
// check and the sleep.
static void sleep_until(uint8_t bit) {
  cli();
  while (!(GPIOR0 & bit)) {
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
    cli();
  }
  GPIOR0 &= (uint8_t)~bit;
  sei();
}

uint8_t isp_rate_code(uint8_t rate) { return rates[rate].code; }

uint16_t isp_rate_divider(uint8_t rate) {
  const uint8_t code = rates[rate].code;
  const uint16_t factor = code >> 4;
  return (uint16_t)((factor ? factor : 1) << (code & 0x0F));
}

uint16_t isp_instruction_us(uint8_t rate) {
  // 32 SCK periods, and a few microseconds of the program's own for each byte.
  const uint32_t cycles = 32UL * isp_rate_divider(rate);
  return (uint16_t)((cycles + F_CPU / 1000000UL - 1) / (F_CPU / 1000000UL) + 16);
}

static void rescue_clock_start(void) {
  OCR1A = F_CPU / 2 / RESCUE_CLOCK_HZ - 1;
  TCCR1A = _BV(COM1A0);             // toggle OC1A on each compare match
  TCCR1B = _BV(WGM12) | _BV(CS10);  // CTC, no prescaler
  ISP_DDR |= ISP_RESCUE_CLOCK;
}

static void rescue_clock_stop(void) {
  ISP_DDR &= (uint8_t)~ISP_RESCUE_CLOCK;
  TCCR1B = 0;
  TCCR1A = 0;
  ISP_PORT &= (uint8_t)~ISP_RESCUE_CLOCK;
}

static void soft_clock_stop(void) {
  TCCR2B = 0;
  TIMSK2 = 0;
}

void isp_set_rate(uint8_t rate) {
  current_kind = rates[rate].kind;
  soft_clock_stop();
  if (rates[rate].kind == KIND_HARDWARE) {
    SPCR = _BV(SPE) | _BV(MSTR) | rates[rate].spcr;  // mode 0, MSB first
    SPSR = rates[rate].spsr;
    return;
  }
  // The pins fall back to the port, which holds SCK low.
  SPCR = 0;
  SPSR = 0;
  if (rates[rate].kind == KIND_SPUN) {
    TCCR2A = 0;
    TCCR2B = _BV(CS21);  // board cycles / 8 (SPUN_TIMER_PRESCALER), free running
    spun_note_fall();
    return;
  }
  TCCR2A = _BV(WGM21);  // CTC
  OCR2A = (uint8_t)((isp_rate_divider(rate) / 2 / SOFT_PRESCALER) - 1);
  TIMSK2 = _BV(OCIE2A);
  TCCR2B = _BV(CS21);  // board clock / 8
}

void isp_attach(uint8_t rate) {
  ISP_PORT &= (uint8_t) ~(ISP_SCK | ISP_MOSI);
  ISP_DDR |= ISP_SCK | ISP_MOSI;
  rescue_clock_start();
  // SCK is low before RESET falls, as the serial programming start-up asks.
  isp_reset_pulse();
  // Only now: RESET is the SPI's SS pin, and an SS input that floats low
  // would turn the SPI into a slave.
  isp_set_rate(rate);
}

void isp_reset_pulse(void) {
  ISP_PORT |= ISP_RESET;
  ISP_DDR |= ISP_RESET;
  _delay_us(RESET_PULSE_US);
  ISP_PORT &= (uint8_t)~ISP_RESET;
}

void isp_release(void) {
  SPCR = 0;
  SPSR = 0;
  soft_clock_stop();
  ISP_PORT |= ISP_RESET;
  rescue_clock_stop();
  ISP_DDR &= (uint8_t) ~(ISP_SCK | ISP_MOSI);
  ISP_PORT &= (uint8_t) ~(ISP_SCK | ISP_MOSI);
  // The target's own pull-up holds RESET high from here on.
  ISP_DDR &= (uint8_t)~ISP_RESET;
  ISP_PORT &= (uint8_t)~ISP_RESET;
}

// One phase of a software SCK: at least half its period from now. The timer
// starts afresh at each edge, so that a phase that began late (an interrupt
// of the line or the clock in between) is never cut short, and the board
// sleeps meanwhile.
static void half_period(void) {
  TCNT2 = 0;
  TIFR2 = _BV(OCF2A);
  GPIOR0 &= (uint8_t)~WOKE_HALF_PERIOD;
  sleep_until(WOKE_HALF_PERIOD);
}

// Mode 0, most significant bit first: MOSI is set while SCK is low, both
// sides sample on the rising edge, and MISO is read at the end of the high
// phase.
static uint8_t transfer_by_software(uint8_t out) {
  uint8_t in = 0;
  for (uint8_t bit = 0; bit < 8; ++bit) {
    if (out & 0x80) {
      ISP_PORT |= ISP_MOSI;
    } else {
      ISP_PORT &= (uint8_t)~ISP_MOSI;
    }
    out = (uint8_t)(out << 1);
    half_period();
    ISP_PORT |= ISP_SCK;
    half_period();
    in = (uint8_t)((in << 1) | ((ISP_PIN & ISP_MISO) ? 1 : 0));
    ISP_PORT &= (uint8_t)~ISP_SCK;
  }
  return in;
}

// Mode 0 as above, each phase SPUN_HALF_CYCLES board cycles long: every
// instruction between two SCK edges is counted, and an interrupt in between
// only lengthens a phase, never shortens it. From the falling edge to the
// rising one: cbi, dec, brne (5 cycles), MOSI (sbrc, sbi, sbrs, cbi: 5 either
// way), lsl (1) and the wait; from the rising edge to the falling one: sbi (2),
// the wait, lsl and MISO (sbic, ori: 3). A wait of 3n + r cycles is n turns of
// dec and brne after an ldi, then r nops. The low phase before a byte's first
// bit is at least as long: the last bit's brne falls through a cycle sooner,
// and the next byte's ldi and clr come in between.
#define SPUN_LOW_WAIT (SPUN_HALF_CYCLES - 11)
#define SPUN_HIGH_WAIT (SPUN_HALF_CYCLES - 5)

// The bits of a spun byte, from the low phase of the first on; label 4 is its
// rising edge, for a first low phase timed otherwise.
#define SPUN_BITS                          \
  "1:\n\t"                                 \
  "sbrc %[out], 7\n\t"                     \
  "sbi %[port], %[mosi]\n\t"               \
  "sbrs %[out], 7\n\t"                     \
  "cbi %[port], %[mosi]\n\t"               \
  "lsl %[out]\n\t"                         \
  "ldi %[wait], %[low_turns]\n\t"          \
  "2: dec %[wait]\n\t"                     \
  "brne 2b\n\t"                            \
  ".rept %[low_rest]\n\tnop\n\t.endr\n\t"  \
  "4: sbi %[port], %[sck]\n\t"             \
  "ldi %[wait], %[high_turns]\n\t"         \
  "3: dec %[wait]\n\t"                     \
  "brne 3b\n\t"                            \
  ".rept %[high_rest]\n\tnop\n\t.endr\n\t" \
  "lsl %[in]\n\t"                          \
  "sbic %[pin], %[miso]\n\t"               \
  "ori %[in], 1\n\t"                       \
  "cbi %[port], %[sck]\n\t"                \
  "dec %[bits]\n\t"                        \
  "brne 1b\n\t"

#define SPUN_OPERANDS                                                                             \
  [port] "I"(_SFR_IO_ADDR(ISP_PORT)), [pin] "I"(_SFR_IO_ADDR(ISP_PIN)), [mosi] "I"(ISP_MOSI_BIT), \
      [miso] "I"(ISP_MISO_BIT), [sck] "I"(ISP_SCK_BIT), [low_turns] "M"(SPUN_LOW_WAIT / 3),       \
      [low_rest] "n"(SPUN_LOW_WAIT % 3), [high_turns] "M"(SPUN_HIGH_WAIT / 3),                    \
      [high_rest] "n"(SPUN_HIGH_WAIT % 3)

static inline __attribute__((always_inline)) uint8_t transfer_spun(uint8_t out) {
  uint8_t in;
  uint8_t bits;
  uint8_t wait;
  __asm__ volatile(
      "ldi %[bits], 8\n\t"
      "clr %[in]\n\t" SPUN_BITS
      : [out] "+r"(out), [in] "=&d"(in), [bits] "=&d"(bits), [wait] "=&d"(wait)
      : SPUN_OPERANDS);
  return in;
}

// A spun byte whose first low phase lasts until the timer has counted
// SPUN_FIRST_LOW_COUNTS since spun_fell: the count is read before the rising
// edge (sub, cpi, brlo, rjmp and sbi follow it), and spun_fell after the
// falling one.
static inline __attribute__((always_inline)) uint8_t transfer_spun_first(uint8_t out) {
  uint8_t in;
  uint8_t bits;
  uint8_t wait;
  __asm__ volatile(
      "ldi %[bits], 8\n\t"
      "clr %[in]\n\t"
      "sbrc %[out], 7\n\t"
      "sbi %[port], %[mosi]\n\t"
      "sbrs %[out], 7\n\t"
      "cbi %[port], %[mosi]\n\t"
      "lsl %[out]\n\t"
      "0: lds %[wait], %[count]\n\t"
      "sub %[wait], %[fell]\n\t"
      "cpi %[wait], %[half]\n\t"
      "brlo 0b\n\t"
      "rjmp 4f\n\t" SPUN_BITS
      : [out] "+r"(out), [in] "=&d"(in), [bits] "=&d"(bits), [wait] "=&d"(wait)
      : [fell] "r"(spun_fell), [count] "n"(_SFR_MEM_ADDR(TCNT2)), [half] "M"(SPUN_FIRST_LOW_COUNTS),
        SPUN_OPERANDS);
  return in;
}

// The hardware SPI holds one byte: the next goes in only once the last is
// through. Spinning, not sleeping: even a sleep whose interrupt only sets a
// bit makes a read-out at 125 kHz (four 64 us SPI bytes a flash byte) 7 %
// slower.
static inline __attribute__((always_inline)) void spi_start(uint8_t byte) { SPDR = byte; }

static inline __attribute__((always_inline)) uint8_t spi_finish(void) {
  while (!(SPSR & _BV(SPIF))) {
  }
  return SPDR;
}

static inline uint8_t transfer_by_spi(uint8_t byte) {
  spi_start(byte);
  return spi_finish();
}

// Out of line, so that the hardware rates' instruction, which a read-out
// runs for every byte, keeps its few registers.
static __attribute__((noinline)) uint8_t instruction_by_software(const uint8_t in[4],
                                                                 uint8_t* out) {
  uint8_t last = 0;
  for (uint8_t i = 0; i < 4; ++i) {
    last = transfer_by_software(in[i]);
    if (out) out[i] = last;
  }
  return last;
}

// The four bytes straight from their registers, each right after the one
// before: a page load at 200 kHz is 160 us of SCK, and any cycle between the
// bytes, or on the way to them, would add to each of the page's loads.
static inline __attribute__((always_inline)) uint8_t instruction_spun(uint8_t a, uint8_t b,
                                                                      uint8_t c, uint8_t d,
                                                                      uint8_t* out) {
  const uint8_t ra = transfer_spun_first(a);
  const uint8_t rb = transfer_spun(b);
  const uint8_t rc = transfer_spun(c);
  const uint8_t rd = transfer_spun(d);
  spun_note_fall();
  if (out) {
    out[0] = ra;
    out[1] = rb;
    out[2] = rc;
    out[3] = rd;
  }
  return rd;
}

// Out of line, so that the spun rate's instruction, which a page load at a
// 1 MHz target runs for every byte, needs no stack frame for the array.
static __attribute__((noinline)) uint8_t instruction_not_spun(uint8_t a, uint8_t b, uint8_t c,
                                                              uint8_t d, uint8_t* out) {
  const uint8_t in[4] = {a, b, c, d};
  if (current_kind == KIND_TIMED) return instruction_by_software(in, out);
  uint8_t last = 0;
  for (uint8_t i = 0; i < 4; ++i) {
    last = transfer_by_spi(in[i]);
    if (out) out[i] = last;
  }
  return last;
}

// isp_begin's byte at a software rate, which goes out with the rest.
static uint8_t begun;

void isp_begin(uint8_t a) {
  if (current_kind == KIND_HARDWARE) {
    spi_start(a);
  } else {
    begun = a;
  }
}

// At a hardware rate each byte follows the last at once, unrolled: a loop
// costs a read-out a sixth of its time at 2 MHz.
static inline __attribute__((always_inline)) uint8_t complete_by_spi(uint8_t b, uint8_t c,
                                                                     uint8_t d) {
  spi_finish();
  spi_start(b);
  spi_finish();
  spi_start(c);
  spi_finish();
  spi_start(d);
  return spi_finish();
}

static uint8_t complete_by_software(uint8_t b, uint8_t c, uint8_t d) {
  if (current_kind == KIND_SPUN) return instruction_spun(begun, b, c, d, 0);
  return instruction_not_spun(begun, b, c, d, 0);
}

uint8_t isp_complete(uint8_t b, uint8_t c, uint8_t d) {
  if (current_kind != KIND_HARDWARE) return complete_by_software(b, c, d);
  return complete_by_spi(b, c, d);
}

uint8_t isp_complete_begin(uint8_t b, uint8_t c, uint8_t d, uint8_t next) {
  if (current_kind != KIND_HARDWARE) {
    const uint8_t in = complete_by_software(b, c, d);
    begun = next;
    return in;
  }
  const uint8_t in = complete_by_spi(b, c, d);
  spi_start(next);
  return in;
}

uint8_t isp_instruction(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* out) {
  if (out == 0) {
    isp_begin(a);
    return isp_complete(b, c, d);
  }
  if (current_kind == KIND_SPUN) return instruction_spun(a, b, c, d, out);
  return instruction_not_spun(a, b, c, d, out);
}
