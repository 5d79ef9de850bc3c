// The PC's serial line (115200 baud 8N1) with an interrupt-fed receive ring,
// and the millisecond clock that every time limit of the firmware counts in.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// Starts the line and the clock; interrupts must be enabled afterwards.
void serial_init(void);

// True and the oldest received byte in *byte, or false when none is waiting.
bool serial_take(uint8_t* byte);

// Waits for the next byte for at most silence_ms after the last one arrived
// (or after now, whichever is later). False when the line stayed quiet.
bool serial_take_within(uint8_t* byte, uint16_t silence_ms);

// Sends one byte; returns once the transmitter has taken it.
void serial_put(uint8_t byte);
void serial_put_all(const uint8_t* bytes, uint8_t count);

// Milliseconds since start; wraps after 65 s, so compare differences only.
uint16_t clock_ms(void);

// Milliseconds since the last byte was received.
uint16_t serial_quiet_ms(void);

// Sleeps until any interrupt (a received byte or the next clock tick),
// unless a byte is already waiting.
void serial_idle(void);

// Waits at least ms milliseconds, sleeping between clock ticks.
void clock_wait_ms(uint16_t ms);
