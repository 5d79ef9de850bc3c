// The programmer board: an ATmega328P at 16 MHz (Uno, Nano, Pro Mini class).
// The target's RESET hangs on D10, its SPI pins on the board's hardware SPI,
// and the rescue clock for its XTAL1 comes out of D9.
#pragma once

#include <avr/io.h>

#define ISP_PORT PORTB
#define ISP_DDR DDRB
#define ISP_PIN PINB
#define ISP_RESCUE_CLOCK _BV(PB1) /* D9, OC1A */
#define ISP_RESET _BV(PB2)        /* D10 */
#define ISP_MOSI_BIT PB3          /* D11 */
#define ISP_MISO_BIT PB4          /* D12 */
#define ISP_SCK_BIT PB5           /* D13, also the board's LED */
#define ISP_MOSI _BV(ISP_MOSI_BIT)
#define ISP_MISO _BV(ISP_MISO_BIT)
#define ISP_SCK _BV(ISP_SCK_BIT)
