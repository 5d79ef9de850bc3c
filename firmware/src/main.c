// Firmware of the programmer device: an ATmega328P board that takes the PC's
// frames on its serial port and programs the target chip over ISP.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/wdt.h>

#include "isp.h"
#include "programmer.h"
#include "serial.h"

int main(void) {
  // A boot loader may leave the watchdog running; nothing here feeds it.
  MCUSR = 0;
  wdt_disable();
  // Ready at once: opening the port resets the board, and the PC's first
  // frame follows soon after the boot loader hands over.
  isp_release();
  serial_init();
  sei();
  programmer_serve();
}
