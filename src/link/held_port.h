// A port held open for a whole session of exchanges, for a caller that runs
// many of them at once (a script programming a chip). The window opens the
// port for each exchange; through a USB serial adapter every open and close
// costs control transfers, which a run of thousands of exchanges would pay
// thousands of times. Held, the port also stays locked against every other
// program until the session ends, so that no one can interleave with it.
#pragma once

#include <memory>
#include <string>

#include "link/serial_port.h"

namespace tolvenar::link {

class HeldPortOpener final : public PortOpener {
 public:
  // opener must outlive this.
  explicit HeldPortOpener(PortOpener& opener) : opener_(opener) {}

  // The first call opens the port through the opener and configures it; every
  // call hands out a view of that one port, which the link may drop after its
  // exchange while the port stays open. A failed open is tried again on the
  // next call, as the window's next exchange would.
  OpenedPort Open() override;

  // Sets the held port's line to another rate, for every exchange from now
  // on; false when no port is open or the driver refuses, and then the line
  // is as it was.
  bool SetRate(std::uint32_t baud);
  // Why the last SetRate failed, in the system's words.
  std::string RateFailure() const;

 private:
  class View;

  PortOpener& opener_;
  std::unique_ptr<SerialPort> port_;
  bool configured_ = false;  // the line settings took; they are applied once
};

}  // namespace tolvenar::link
