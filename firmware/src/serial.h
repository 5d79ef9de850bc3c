// The PC's serial line (8N1 at 115200 baud, or a faster rate the tool asks
// for, the divisors computed from F_CPU) with an interrupt-fed receive ring,
// and the millisecond clock that every time limit of the firmware counts in.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// Starts the line at RATE_BASE and the clock; interrupts must be enabled afterwards.
void serial_init(void);

// The rates (bit n: RATE n) that this board's clock makes within 2.5 %.
uint8_t serial_rates(void);
// The rate in use, and how long one byte takes on the line at it, in
// microseconds, rounded up.
uint8_t serial_rate(void);
uint8_t serial_byte_us(void);
// Switches the line to an offered rate, once every byte put has left.
void serial_set_rate(uint8_t rate);

// Milliseconds since the last byte was received.
uint16_t serial_quiet_ms(void);

typedef enum {
  RX_NONE,  // nothing is waiting
  RX_GOOD,  // a byte as it was sent
  RX_BAD,   // a byte with a framing or overrun error, or one lost to a full
            // ring: it counts as a byte but is never data
} rx_t;

// The oldest received byte, if any.
rx_t serial_take(uint8_t* byte);

// Whether any byte, good or bad, is waiting.
bool serial_pending(void);

// Waits for the next byte as long as the line has been quiet for at most
// quiet_ms (since the last byte received, or since the call if that came
// later). RX_NONE when the line stayed quiet.
rx_t serial_take_within(uint8_t* byte, uint16_t quiet_ms);

// Waits until the line has been quiet for more than quiet_ms since the last
// byte received. False, at once, when a byte arrives meanwhile.
bool serial_quiet_for(uint16_t quiet_ms);

// Drops every byte until the line has been quiet for more than quiet_ms.
void serial_discard_until_quiet(uint16_t quiet_ms);

// From now on the clock's interrupt notes the millisecond the next byte
// arrived in and the longest silence between the bytes after it, even while
// the main loop is busy elsewhere.
void serial_watch(void);
// The clock_ms() of the first byte since serial_watch(); meaningful once one came.
uint16_t serial_watched_first_ms(void);
// The longest silence between two bytes since then, in whole milliseconds.
uint16_t serial_watched_longest_gap_ms(void);

// Sends one byte, unless a byte is waiting to be taken (or was lost): false
// then, and nothing is sent. Returns once the transmitter has the byte. One
// call, for an answer's every byte: the tool is silent while it waits for
// one, and a read-out at 1 Mbaud has a few microseconds a byte to spare.
bool serial_put_if_quiet(uint8_t byte);
// Returns once every byte put has left the transmitter, stop bit included.
// True when no byte had come in (or been lost) by the moment the last stop
// bit went out, as the transmitter's interrupt saw it then: the answer went
// out whole to a tool that was still listening.
bool serial_drain(void);

// Milliseconds since start; wraps after 65 s, so compare differences only.
uint16_t clock_ms(void);

// Sleeps until any interrupt (a received byte or the next clock tick),
// unless a byte is already waiting.
void serial_idle(void);

// Waits until at least ms milliseconds have passed since the clock_ms() start
// taken when the thing waited for began, sleeping between clock ticks.
void clock_wait_since(uint16_t start, uint16_t ms);
