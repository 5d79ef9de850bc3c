#include "isp.h"

#include <avr/io.h>
#include <util/delay.h>

#include "board.h"

// SPCR clock bits and SPI2X for each rate, fastest first.
static const uint8_t rate_spcr[ISP_RATE_COUNT] = {
    _BV(SPR0), _BV(SPR0), _BV(SPR1), _BV(SPR1), _BV(SPR1) | _BV(SPR0),
};
static const uint8_t rate_double[ISP_RATE_COUNT] = {1, 0, 1, 0, 0};
static const uint8_t rate_divider[ISP_RATE_COUNT] = {8, 16, 32, 64, 128};

// Long enough for two cycles of a target clock down to 32 kHz.
#define RESET_PULSE_US 100

uint8_t isp_rate_divider(uint8_t rate) { return rate_divider[rate]; }

void isp_set_rate(uint8_t rate) {
  SPCR = _BV(SPE) | _BV(MSTR) | rate_spcr[rate];  // mode 0, MSB first
  SPSR = rate_double[rate] ? _BV(SPI2X) : 0;
}

void isp_attach(uint8_t rate) {
  ISP_PORT &= (uint8_t) ~(ISP_SCK | ISP_MOSI);
  ISP_DDR |= ISP_SCK | ISP_MOSI;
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
  ISP_PORT |= ISP_RESET;
  ISP_DDR &= (uint8_t) ~(ISP_SCK | ISP_MOSI);
  ISP_PORT &= (uint8_t) ~(ISP_SCK | ISP_MOSI);
  // The target's own pull-up holds RESET high from here on.
  ISP_DDR &= (uint8_t)~ISP_RESET;
  ISP_PORT &= (uint8_t)~ISP_RESET;
}

static uint8_t transfer(uint8_t byte) {
  SPDR = byte;
  while (!(SPSR & _BV(SPIF))) {
  }
  return SPDR;
}

uint8_t isp_instruction(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* out) {
  const uint8_t in[4] = {a, b, c, d};
  uint8_t last = 0;
  for (uint8_t i = 0; i < 4; ++i) {
    last = transfer(in[i]);
    if (out) out[i] = last;
  }
  return last;
}
