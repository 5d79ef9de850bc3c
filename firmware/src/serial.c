#include "serial.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/atomic.h>

// 16 MHz / (8 * (16 + 1)) = 117647 baud with U2X: 2.1 % off 115200, inside
// what both ends tolerate. Without U2X the nearest divisor is 3.5 % off.
#define UBRR_VALUE 16

// A whole page (128 bytes) and its frame fit with room to spare, so page data
// can keep arriving while the firmware waits for the target.
#define RING_SIZE 256

static volatile uint8_t ring[RING_SIZE];
static volatile uint8_t ring_head;  // written by the interrupt
static volatile uint8_t ring_tail;  // written by the main loop
static volatile uint16_t ticks;
static volatile uint16_t last_rx_tick;

ISR(USART_RX_vect) {
  const uint8_t byte = UDR0;
  const uint8_t next = (uint8_t)(ring_head + 1);  // wraps with the 256-byte ring
  if (next != ring_tail) {
    ring[ring_head] = byte;
    ring_head = next;
  }
  last_rx_tick = ticks;
}

ISR(TIMER0_COMPA_vect) { ++ticks; }

void serial_init(void) {
  UCSR0A = _BV(U2X0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);  // 8 data bits, no parity, 1 stop bit
  UBRR0 = UBRR_VALUE;
  UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);

  // 16 MHz / 64 / 250 = 1 kHz.
  TCCR0A = _BV(WGM01);
  OCR0A = 249;
  TIMSK0 = _BV(OCIE0A);
  TCCR0B = _BV(CS01) | _BV(CS00);

  set_sleep_mode(SLEEP_MODE_IDLE);
}

bool serial_take(uint8_t* byte) {
  const uint8_t tail = ring_tail;
  if (tail == ring_head) return false;
  *byte = ring[tail];
  ring_tail = (uint8_t)(tail + 1);
  return true;
}

uint16_t clock_ms(void) {
  uint16_t now;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { now = ticks; }
  return now;
}

uint16_t serial_quiet_ms(void) {
  uint16_t quiet;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { quiet = (uint16_t)(ticks - last_rx_tick); }
  return quiet;
}

void serial_idle(void) {
  cli();
  if (ring_head == ring_tail) {
    // sei takes effect after the next instruction, so no interrupt can slip
    // in between the check and the sleep and leave us asleep with a byte.
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
  }
  sei();
}

bool serial_take_within(uint8_t* byte, uint16_t silence_ms) {
  const uint16_t start = clock_ms();
  for (;;) {
    if (serial_take(byte)) return true;
    // Quiet both since the last byte and since the wait began: a byte that
    // arrived long ago must not make the wait end at once.
    if (serial_quiet_ms() > silence_ms && (uint16_t)(clock_ms() - start) > silence_ms) {
      return false;
    }
    serial_idle();
  }
}

void serial_put(uint8_t byte) {
  while (!(UCSR0A & _BV(UDRE0))) {
  }
  UDR0 = byte;
}

void serial_put_all(const uint8_t* bytes, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i) serial_put(bytes[i]);
}

void clock_wait_ms(uint16_t ms) {
  // The first tick may come at once, so one more makes the wait at least ms.
  const uint16_t start = clock_ms();
  while ((uint16_t)(clock_ms() - start) <= ms) {
    sleep_enable();
    sleep_cpu();
    sleep_disable();
  }
}
