// Which device "COM1" is on a POSIX machine. Named by TOLVENAR_COM1, it is that
// device. Otherwise the first serial port, /dev/ttyS0, where it is a real UART;
// most PCs today have none there, and the programmer sits behind a USB serial
// adapter: then the one USB serial device, if there is exactly one. With none
// or several of those it is /dev/ttyS0 all the same, and the reason says so.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "link/serial_port.h"

namespace tolvenar::link {

// What the choice looks at, so that tests can show it a folder of devices of
// their own.
struct DeviceFolder {
  std::filesystem::path root{"/dev"};
  // Whether the device is a serial port with a UART the driver knows.
  std::function<bool(const std::filesystem::path&)> isUart;
};

// named: TOLVENAR_COM1's value, empty when it is unset or empty.
PortChoice ChooseCom1(std::string_view named, const DeviceFolder& folder);

// The machine's own answer: TIOCGSERIAL reports a known port type.
bool ReportsKnownUart(const std::filesystem::path& device);

}  // namespace tolvenar::link
