// The target's serial programming pins: clock rates (the board's hardware SPI
// down to 125 kHz, SCK driven by software between and below), the RESET line,
// the rescue clock and four-byte instructions.
#pragma once

#include <stdint.h>

// The SPI clock rates on offer, fastest first. A target at f Hz takes a clock
// whose high and low phases each last more than 2 of its cycles (3 from 12 MHz
// on): 2 MHz suits 16 MHz targets, 200 kHz the 1 MHz factory setting, 15.6 kHz
// the 128 kHz oscillator and 3.9 kHz that oscillator divided by 8 (16 kHz).
// Every rate is the board clock divided: at another board clock each scales
// with it.
enum {
  ISP_RATE_2MHZ,
  ISP_RATE_1MHZ,
  ISP_RATE_500KHZ,
  ISP_RATE_250KHZ,
  // Between the hardware SPI's 250 kHz, a quarter of the factory 1 MHz and so
  // too fast for it, and its 125 kHz, which leaves a 1 MHz target's
  // transfers at three times their wire time: SCK from the program, each
  // phase 40 board cycles counted out instruction by instruction (20 % above
  // the 2 cycles of a 1 MHz target, room for an RC oscillator that runs fast).
  ISP_RATE_200KHZ,
  ISP_RATE_125KHZ,
  // Below the hardware SPI's slowest rate: SCK from the program, each phase
  // timed by timer 2. Steps of 4, not 2: every rate tried costs the slowest
  // targets' Read Chip 32 of its periods out of the tool's 90 ms, and a
  // target at 16 kHz needs 65 ms of them for its own reply.
  ISP_RATE_62KHZ,
  ISP_RATE_16KHZ,
  ISP_RATE_4KHZ,
  ISP_RATE_COUNT,
  // From here up an instruction takes a fraction of a millisecond, less than
  // the flash byte it reads needs on the line; below, milliseconds.
  ISP_RATE_SLOWEST_HARDWARE = ISP_RATE_125KHZ,
  ISP_RATE_SLOWEST = ISP_RATE_4KHZ,
};

// How the rate is named in Read Chip's reply byte 0: SCK is the board clock
// divided by the high nibble (1 when it is 0) shifted left by the low nibble.
// The power-of-two rates are thus plain shifts (7: 16 MHz >> 7 = 125 kHz);
// 200 kHz is 0x54, 16 MHz / (5 << 4).
uint8_t isp_rate_code(uint8_t rate);

// Board clock cycles in one SCK period at the rate.
uint16_t isp_rate_divider(uint8_t rate);

// How long one four-byte instruction keeps the pins busy at the rate, in
// microseconds, rounded up.
uint16_t isp_instruction_us(uint8_t rate);

// Drives SCK and MOSI low and RESET low after a short high pulse, starts the
// rescue clock, then clocks at the rate. The target enters reset and listens.
void isp_attach(uint8_t rate);

// A positive pulse on RESET: the target drops whatever it was doing and
// listens for Programming Enable again.
void isp_reset_pulse(void);

void isp_set_rate(uint8_t rate);

// RESET high, the rescue clock off, then every pin an input: the target runs
// its own program.
void isp_release(void);

// One instruction; out (4 bytes or NULL) receives the bytes read meanwhile.
// Returns the fourth byte read, the data byte of read instructions.
uint8_t isp_instruction(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* out);

// The same instruction in two halves, for a loop that has work of its own
// for every instruction (a read-out hands each byte to the line): at a
// hardware rate isp_begin puts the first byte on the SPI and returns while it
// shifts (4 us at 2 MHz), and isp_complete sends the other three and returns
// the fourth byte read. At a software rate the whole instruction runs in
// isp_complete. Every isp_begin is followed by its isp_complete before any
// other instruction.
void isp_begin(uint8_t a);
uint8_t isp_complete(uint8_t b, uint8_t c, uint8_t d);
// isp_complete, then isp_begin(next) at once: two instructions back to back.
uint8_t isp_complete_begin(uint8_t b, uint8_t c, uint8_t d, uint8_t next);
