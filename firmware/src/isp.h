// The target's serial programming pins driven by the board's hardware SPI:
// clock rates, the RESET line and four-byte instructions.
#pragma once

#include <stdint.h>

// The SPI clock rates on offer, fastest first. A target at f Hz takes a clock
// whose high and low phases each last more than 2 of its cycles (3 from
// 12 MHz on): 2 MHz suits 16 MHz targets, 125 kHz the 1 MHz factory setting.
enum {
  ISP_RATE_2MHZ,
  ISP_RATE_1MHZ,
  ISP_RATE_500KHZ,
  ISP_RATE_250KHZ,
  ISP_RATE_125KHZ,
  ISP_RATE_COUNT,
  ISP_RATE_SLOWEST = ISP_RATE_125KHZ,
};

// The board clock divided by this gives the rate's SCK.
uint8_t isp_rate_divider(uint8_t rate);

// Drives SCK and MOSI low and RESET low after a short high pulse, then runs
// the SPI at the rate. The target enters reset and listens.
void isp_attach(uint8_t rate);

// A positive pulse on RESET: the target drops whatever it was doing and
// listens for Programming Enable again.
void isp_reset_pulse(void);

void isp_set_rate(uint8_t rate);

// RESET high, then every pin an input: the target runs its own program.
void isp_release(void);

// One instruction; out (4 bytes or NULL) receives the bytes read meanwhile.
// Returns the fourth byte read, the data byte of read instructions.
uint8_t isp_instruction(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* out);
