#include "serial.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/atomic.h>

#define SERIAL_BAUD 115200UL

// With U2X the UART divides its clock by 8 for each bit; the nearest divisor.
// At 16 MHz that is 16: 117647 baud, 2.1 % fast. Both ends of a line sample
// each bit in its middle, so together they bear a few percent; beyond 2.5 %
// on our side the byte's last bits drift out of their cells.
#define UBRR_VALUE ((F_CPU + 4UL * SERIAL_BAUD) / (8UL * SERIAL_BAUD) - 1UL)
#define ACTUAL_BAUD (F_CPU / (8UL * (UBRR_VALUE + 1UL)))
#if UBRR_VALUE > 4095
#error "F_CPU is too fast for the UART's divisor at 115200 baud"
#endif
#if ACTUAL_BAUD * 1000 > SERIAL_BAUD * 1025 || ACTUAL_BAUD * 1000 < SERIAL_BAUD * 975
#error "No UART divisor of this F_CPU comes within 2.5 % of 115200 baud"
#endif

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

static volatile uint8_t ring[RING_SIZE];
static volatile uint8_t ring_bad[RING_SIZE];  // nonzero: the slot's byte is not data
static volatile uint8_t ring_head;            // written by the interrupt
static volatile uint8_t ring_tail;            // written by the main loop
static volatile bool ring_lost;               // a byte found the ring full
static volatile uint16_t ticks;
static volatile uint16_t last_rx_tick;
static volatile bool watch_started;
static volatile uint16_t watch_first_tick;
static volatile uint16_t watch_longest_gap;
static bool transmitting;   // a byte was put since the last drain
static volatile bool sent;  // the transmitter has been empty since the last put

ISR(USART_RX_vect) {
  // The error flags belong to the byte in UDR0 and must be read before it.
  const uint8_t status = UCSR0A;
  const uint8_t byte = UDR0;
  const uint16_t now = ticks;
  const uint16_t gap = (uint16_t)(now - last_rx_tick);
  last_rx_tick = now;
  if (!watch_started) {
    watch_started = true;
    watch_first_tick = now;
  } else if (gap > watch_longest_gap) {
    watch_longest_gap = gap;
  }

  const uint8_t slot = ring_head;
  const uint8_t next = (uint8_t)(slot + 1);  // wraps with the 256-byte ring
  if (next == ring_tail) {
    ring_lost = true;
    return;
  }
  ring[slot] = byte;
  ring_bad[slot] = status & (_BV(FE0) | _BV(DOR0));
  ring_head = next;
}

ISR(TIMER0_COMPA_vect) { ++ticks; }

// The transmitter's interrupts only wake the main loop from its sleep below;
// each turns itself off, as its condition stays true until the next byte.
ISR(USART_UDRE_vect) { UCSR0B &= (uint8_t)~_BV(UDRIE0); }

ISR(USART_TX_vect) {
  // Taking this interrupt clears TXC0, so it leaves its news here.
  sent = true;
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

void serial_init(void) {
  UCSR0A = _BV(U2X0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);  // 8 data bits, no parity, 1 stop bit
  UBRR0 = UBRR_VALUE;
  UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);

  TCCR0A = _BV(WGM01);
  OCR0A = TIMER_TOP;
  TIMSK0 = _BV(OCIE0A);
  TCCR0B = TIMER_PRESCALER;

  set_sleep_mode(SLEEP_MODE_IDLE);
}

rx_t serial_take(uint8_t* byte) {
  const uint8_t tail = ring_tail;
  if (tail == ring_head) {
    // A lost byte came after everything the ring still held.
    if (!ring_lost) return RX_NONE;
    ring_lost = false;
    *byte = 0;
    return RX_BAD;
  }
  *byte = ring[tail];
  const bool bad = ring_bad[tail] != 0;
  ring_tail = (uint8_t)(tail + 1);
  return bad ? RX_BAD : RX_GOOD;
}

bool serial_pending(void) { return ring_tail != ring_head || ring_lost; }

uint16_t clock_ms(void) {
  uint16_t now;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { now = ticks; }
  return now;
}

// Milliseconds since the last byte was received.
static uint16_t quiet_ms(void) {
  uint16_t quiet;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { quiet = (uint16_t)(ticks - last_rx_tick); }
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

rx_t serial_take_within(uint8_t* byte, uint16_t quiet_limit_ms) {
  const uint16_t start = clock_ms();
  for (;;) {
    const rx_t got = serial_take(byte);
    if (got != RX_NONE) return got;
    // Quiet both since the last byte and since the wait began: a byte that
    // arrived long ago must not make the wait end at once.
    if (quiet_ms() > quiet_limit_ms && (uint16_t)(clock_ms() - start) > quiet_limit_ms) {
      return RX_NONE;
    }
    serial_idle();
  }
}

bool serial_quiet_for(uint16_t quiet_limit_ms) {
  while (quiet_ms() <= quiet_limit_ms) {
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
    watch_started = false;
    watch_longest_gap = 0;
  }
}

uint16_t serial_watched_first_ms(void) {
  uint16_t first;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { first = watch_first_tick; }
  return first;
}

uint16_t serial_watched_longest_gap_ms(void) {
  uint16_t gap;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { gap = watch_longest_gap; }
  return gap;
}

void serial_put(uint8_t byte) {
  // A read-out puts a byte every few microseconds of work: no sleep, and no
  // more than a flag test, when the transmitter has room.
  if (!(UCSR0A & _BV(UDRE0))) sleep_until_transmitter(_BV(UDRE0), _BV(UDRIE0));
  // Clearing TXC0 (by writing it 1; the error flags must be written 0) as the
  // byte goes in makes it mean: this byte, and every one before, is out.
  sent = false;
  UCSR0A = _BV(U2X0) | _BV(TXC0);
  UDR0 = byte;
  transmitting = true;
}

void serial_drain(void) {
  // TXC0 is clear until the first byte ever has gone out.
  if (!transmitting) return;
  sleep_until_transmitter(_BV(TXC0), _BV(TXCIE0));
  // The flag, not the interrupt, may have ended the wait.
  UCSR0B &= (uint8_t)~_BV(TXCIE0);
  transmitting = false;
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
