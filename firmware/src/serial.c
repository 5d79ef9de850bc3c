#include "serial.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/atomic.h>

#include "protocol/wire_codes.h"

#define SERIAL_BAUD WIRE_BAUD

// With U2X the UART divides its clock by 8 for each bit; the nearest divisor.
// At 16 MHz that is 16 for 115200 baud: 117647 baud, 2.1 % fast. Both ends of
// a line sample each bit in its middle, so together they bear a few percent;
// beyond 2.5 % on our side the byte's last bits drift out of their cells.
#define UBRR_FOR(baud) ((F_CPU + 4UL * (baud)) / (8UL * (baud)) - 1UL)
#define ACTUAL_FOR(baud) (F_CPU / (8UL * (UBRR_FOR(baud) + 1UL)))
#define CLOSE_ENOUGH(baud) \
  (ACTUAL_FOR(baud) * 1000 <= (baud)*1025 && ACTUAL_FOR(baud) * 1000 >= (baud)*975)
#define UBRR_VALUE UBRR_FOR(SERIAL_BAUD)
#if UBRR_VALUE > 4095
#error "F_CPU is too fast for the UART's divisor at 115200 baud"
#endif
#if !CLOSE_ENOUGH(SERIAL_BAUD)
#error "No UART divisor of this F_CPU comes within 2.5 % of 115200 baud"
#endif

// The faster rates, offered where this board's clock makes them as closely:
// at 16 MHz 250 k, 500 k and 1 M all exactly (divisors 7, 3 and 1). All of it
// computed by the compiler: a division of 32-bit numbers costs the board
// hundreds of bytes of code.
#define OFFERED(r, baud) ((UBRR_FOR(baud) <= 4095 && CLOSE_ENOUGH(baud)) ? 1 << (r) : 0)
#define BYTE_US(baud) ((10UL * 1000000UL + (baud)-1) / (baud))
enum {
  RATES_OFFERED = OFFERED(RATE_BASE, SERIAL_BAUD) | OFFERED(RATE_250K, 250000UL) |
                  OFFERED(RATE_500K, 500000UL) | OFFERED(RATE_1M, 1000000UL),
};
static const struct {
  uint16_t ubrr;
  uint8_t byte_us;
} rates[RATE_COUNT] = {{UBRR_FOR(SERIAL_BAUD), BYTE_US(SERIAL_BAUD)},
                       {UBRR_FOR(250000UL), BYTE_US(250000UL)},
                       {UBRR_FOR(500000UL), BYTE_US(500000UL)},
                       {UBRR_FOR(1000000UL), BYTE_US(1000000UL)}};
static uint8_t rate = RATE_BASE;

// Timer 0 ticks at 1 kHz in CTC mode: F_CPU / prescaler / (TOP + 1).
#if F_CPU / 64 / 1000 <= 256
#define TIMER_PRESCALER (_BV(CS01) | _BV(CS00))
#define TIMER_TOP (F_CPU / 64 / 1000 - 1)
#else
#define TIMER_PRESCALER _BV(CS02)
#define TIMER_TOP (F_CPU / 256 / 1000 - 1)
#endif

// A whole page (128 bytes) and its frame fit with room to spare, so page data
// can keep arriving while the firmware waits for the target.
#define RING_SIZE 256

// The received bytes (row 0) and the status each came with (row 1: nonzero
// in the error bits, the slot's byte is not data), rows of 256 on a 256-byte
// boundary: the receive interrupt addresses a slot with its index alone.
static volatile uint8_t ring[2][RING_SIZE] __attribute__((aligned(256)));
#define RING_BAD_BITS (_BV(FE0) | _BV(DOR0))
static volatile uint8_t ring_head;   // written by the interrupt
static volatile uint8_t ring_tail;   // written by the main loop
static volatile bool ring_lost;      // a byte found the ring full
static volatile uint8_t lost_count;  // bytes that found it full, counted with wrap
static volatile uint16_t ticks;
static volatile uint16_t last_rx_tick;
static volatile bool watch_started;
static volatile uint16_t watch_first_tick;
static volatile uint16_t watch_longest_gap;
// ring_head and lost_count when arrivals were last noted.
static uint8_t noted_head;
static uint8_t noted_lost;
static bool transmitting;   // a byte was put since the last drain
static volatile bool sent;  // the transmitter has been empty since the last put
// Whether a byte had come in when the transmitter's interrupt found it empty.
static volatile bool heard_when_sent;

// A byte's arrival only fills its slot: a page load at a 1 MHz target takes
// each byte at the line's pace, and every cycle here lengthens the SCK phase
// it lands in. Its time is noted at the next clock tick instead (see
// note_arrivals), where it reads the same millisecond. Four registers and
// SREG saved and restored, stores by the slot's index: about 55 cycles, the
// interrupt's entry and exit included.
ISR(USART_RX_vect, ISR_NAKED) {
  __asm__ volatile(
      "push r24\n\t"
      "in r24, __SREG__\n\t"
      "push r24\n\t"
      "push r25\n\t"
      "push r30\n\t"
      "push r31\n\t"
      "lds r30, %[head]\n\t"
      "lds r24, %[tail]\n\t"
      "mov r25, r30\n\t"
      "inc r25\n\t"
      "cp r25, r24\n\t"
      "breq 1f\n\t"
      // The error flags belong to the byte in UDR0 and must be read before it.
      "lds r24, %[status]\n\t"
      "lds r25, %[data]\n\t"
      "ldi r31, hi8(%[ring])\n\t"
      "st Z, r25\n\t"
      "inc r31\n\t"
      "andi r24, %[bad_bits]\n\t"
      "st Z, r24\n\t"
      "inc r30\n\t"
      "sts %[head], r30\n\t"
      "rjmp 2f\n\t"
      "1:\n\t"
      // Full: the byte is read all the same, or the interrupt would stay due.
      "lds r25, %[data]\n\t"
      "ldi r24, 1\n\t"
      "sts %[lost], r24\n\t"
      "lds r24, %[lost_count]\n\t"
      "inc r24\n\t"
      "sts %[lost_count], r24\n\t"
      "2:\n\t"
      "pop r31\n\t"
      "pop r30\n\t"
      "pop r25\n\t"
      "pop r24\n\t"
      "out __SREG__, r24\n\t"
      "pop r24\n\t"
      "reti\n\t"
      :
      : [head] "i"(&ring_head), [tail] "i"(&ring_tail), [status] "n"(_SFR_MEM_ADDR(UCSR0A)),
        [data] "n"(_SFR_MEM_ADDR(UDR0)), [ring] "i"(&ring[0][0]), [bad_bits] "M"(RING_BAD_BITS),
        [lost] "i"(&ring_lost), [lost_count] "i"(&lost_count));
}

// With interrupts off: the bytes received since the last call all arrived at
// the millisecond ticks still shows (the clock's interrupt calls this before
// it counts on), and take their place in the line's timing as if each had
// noted it itself. Several in the same millisecond are 0 ms apart, which no
// longest gap can be below.
static inline __attribute__((always_inline)) void note_arrivals(void) {
  const uint8_t head = ring_head;
  const uint8_t lost = lost_count;
  if (head == noted_head && lost == noted_lost) return;
  noted_head = head;
  noted_lost = lost;
  const uint16_t now = ticks;
  const uint16_t gap = (uint16_t)(now - last_rx_tick);
  last_rx_tick = now;
  if (!watch_started) {
    watch_started = true;
    watch_first_tick = now;
  } else if (gap > watch_longest_gap) {
    watch_longest_gap = gap;
  }
}

ISR(TIMER0_COMPA_vect) {
  note_arrivals();
  ++ticks;
}

// The transmitter's interrupts only wake the main loop from its sleep below;
// each turns itself off, as its condition stays true until the next byte.
ISR(USART_UDRE_vect) { UCSR0B &= (uint8_t)~_BV(UDRIE0); }

ISR(USART_TX_vect) {
  // Taking this interrupt clears TXC0, so it leaves its news here. It also
  // looks at the ring, within a microsecond or two of the stop bit: later,
  // at 1 Mbaud, the tool's next byte can be in already (10 us after ours),
  // and nothing could tell it from one that came while we answered.
  sent = true;
  heard_when_sent = ring_tail != ring_head || ring_lost;
  UCSR0B &= (uint8_t)~_BV(TXCIE0);
}

// Sleeps until the transmitter flag in UCSR0A, or sent, is set, with the
// interrupt that announces it on meanwhile. A byte takes 87 us on the line:
// spinning on the flag would keep the board busy for all of an answer, and a
// simulation of it too.
static void sleep_until_transmitter(uint8_t flag, uint8_t interrupt) {
  cli();
  while (!(UCSR0A & flag) && !(flag == _BV(TXC0) && sent)) {
    UCSR0B |= interrupt;
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
    cli();
  }
  sei();
}

uint8_t serial_rates(void) { return RATES_OFFERED; }

uint8_t serial_rate(void) { return rate; }

uint8_t serial_byte_us(void) { return rates[rate].byte_us; }

void serial_set_rate(uint8_t new_rate) {
  if (new_rate == rate) return;
  serial_drain();
  rate = new_rate;
  UBRR0 = rates[new_rate].ubrr;
}

void serial_init(void) {
  UCSR0A = _BV(U2X0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);  // 8 data bits, no parity, 1 stop bit
  UBRR0 = rates[RATE_BASE].ubrr;
  UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);

  TCCR0A = _BV(WGM01);
  OCR0A = TIMER_TOP;
  TIMSK0 = _BV(OCIE0A);
  TCCR0B = TIMER_PRESCALER;

  set_sleep_mode(SLEEP_MODE_IDLE);
}

// The byte in the tail slot, which the caller has found filled.
static inline __attribute__((always_inline)) rx_t take_slot(uint8_t tail, uint8_t* byte) {
  *byte = ring[0][tail];
  const bool bad = ring[1][tail] != 0;
  ring_tail = (uint8_t)(tail + 1);
  return bad ? RX_BAD : RX_GOOD;
}

rx_t serial_take(uint8_t* byte) {
  const uint8_t tail = ring_tail;
  if (tail != ring_head) return take_slot(tail, byte);
  // A lost byte came after everything the ring still held.
  if (!ring_lost) return RX_NONE;
  ring_lost = false;
  *byte = 0;
  return RX_BAD;
}

bool serial_pending(void) { return ring_tail != ring_head || ring_lost; }

uint16_t clock_ms(void) {
  uint16_t now;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { now = ticks; }
  return now;
}

// Milliseconds since the last byte was received.
uint16_t serial_quiet_ms(void) {
  uint16_t quiet;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    note_arrivals();
    quiet = (uint16_t)(ticks - last_rx_tick);
  }
  return quiet;
}

void serial_idle(void) {
  cli();
  if (!serial_pending()) {
    // sei takes effect after the next instruction, so no interrupt can slip
    // in between the check and the sleep and leave us asleep with a byte.
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
  }
  sei();
}

// The wait for a byte that is not there yet, out of line: a page load takes
// most of its bytes from the ring at once, and then needs no clock.
static __attribute__((noinline)) rx_t wait_within(uint8_t* byte, uint16_t quiet_limit_ms) {
  const uint16_t start = clock_ms();
  for (;;) {
    // A byte lost to a full ring, too.
    const rx_t got = serial_take(byte);
    if (got != RX_NONE) return got;
    // Quiet both since the last byte and since the wait began: a byte that
    // arrived long ago must not make the wait end at once.
    if (serial_quiet_ms() > quiet_limit_ms && (uint16_t)(clock_ms() - start) > quiet_limit_ms) {
      return RX_NONE;
    }
    serial_idle();
  }
}

__attribute__((always_inline)) inline rx_t serial_take_within(uint8_t* byte,
                                                              uint16_t quiet_limit_ms) {
  const uint8_t tail = ring_tail;
  if (tail != ring_head) return take_slot(tail, byte);
  return wait_within(byte, quiet_limit_ms);
}

bool serial_quiet_for(uint16_t quiet_limit_ms) {
  while (serial_quiet_ms() <= quiet_limit_ms) {
    if (serial_pending()) return false;
    serial_idle();
  }
  return !serial_pending();
}

void serial_discard_until_quiet(uint16_t quiet_limit_ms) {
  uint8_t byte;
  while (serial_take_within(&byte, quiet_limit_ms) != RX_NONE) {
  }
}

void serial_watch(void) {
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    // Bytes before the watch keep their own time.
    note_arrivals();
    watch_started = false;
    watch_longest_gap = 0;
  }
}

uint16_t serial_watched_first_ms(void) {
  uint16_t first;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    note_arrivals();
    first = watch_first_tick;
  }
  return first;
}

uint16_t serial_watched_longest_gap_ms(void) {
  uint16_t gap;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    note_arrivals();
    gap = watch_longest_gap;
  }
  return gap;
}

bool serial_put_if_quiet(uint8_t byte) {
  if (ring_tail != ring_head || ring_lost) return false;
  // A read-out puts a byte every few microseconds of work: no sleep, and no
  // more than a flag test, when the transmitter has room.
  if (!(UCSR0A & _BV(UDRE0))) sleep_until_transmitter(_BV(UDRE0), _BV(UDRIE0));
  // Clearing TXC0 (by writing it 1; the error flags must be written 0) as the
  // byte goes in makes it mean: this byte, and every one before, is out.
  sent = false;
  UCSR0A = _BV(U2X0) | _BV(TXC0);
  UDR0 = byte;
  transmitting = true;
  return true;
}

bool serial_drain(void) {
  // TXC0 is clear until the first byte ever has gone out.
  if (!transmitting) return !serial_pending();
  sleep_until_transmitter(_BV(TXC0), _BV(TXCIE0));
  // The flag, not the interrupt, may have ended the wait (a drain that came
  // late): then only a look now tells, and it counts whatever came since.
  UCSR0B &= (uint8_t)~_BV(TXCIE0);
  transmitting = false;
  return sent ? !heard_when_sent : !serial_pending();
}

void clock_wait_since(uint16_t start, uint16_t ms) {
  // The first tick after start may have come at once, so one more makes the
  // wait at least ms.
  while ((uint16_t)(clock_ms() - start) <= ms) {
    sleep_enable();
    sleep_cpu();
    sleep_disable();
  }
}
