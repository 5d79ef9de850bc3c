/*
 * Chooses the device behind COM1. A TOLVENAR_COM1 name comes first. Otherwise /dev/ttyS0 is taken
 * if isUart accepts it, and failing that the single USB serial device found. In every other case
 * it falls back to ttyS0, with a reason that lists why. ReportsKnownUart is the isUart check that
 * asks the Linux driver.
 */
#include "link/com1_choice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <memory>
#include <set>
#include <system_error>

#include "os/unique_fd.h"

namespace tolvenar::link {
namespace {

namespace fs = std::filesystem;

// The prefix must be followed by one or more digits and nothing else: "ttyACM0" passes, "ttyUSB"
// and "ttyUSB0.lock" do not.
bool IsUsbSerialName(const std::string& name) {
  for (const std::string_view prefix : {"ttyUSB", "ttyACM"}) {
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The USB serial devices, each once: the links under serial/by-id lead to the
// same ttyUSB and ttyACM devices that the folder lists.
std::set<fs::path> UsbSerialDevices(const fs::path& root) {
  std::set<fs::path> found;
  std::error_code error;
  // A missing by-id folder leaves this loop empty, and a device whose link cannot be resolved is
  // skipped.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(root / "serial" / "by-id", error)) {
    std::error_code resolve;
    // Resolving links makes a by-id name and its ttyUSB entry the same path, so the set counts one
    // adapter once.
    const fs::path device = fs::canonical(entry.path(), resolve);
    if (!resolve) found.insert(device);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
    if (!IsUsbSerialName(entry.path().filename().string())) continue;
    std::error_code resolve;
    const fs::path device = fs::canonical(entry.path(), resolve);
    if (!resolve) found.insert(device);
  }
  return found;
}

}  // namespace

PortChoice ChooseCom1(std::string_view named, const DeviceFolder& folder) {
  if (!named.empty()) return {std::string(named), "named by TOLVENAR_COM1"};
  const fs::path first = folder.root / "ttyS0";
  if (folder.isUart(first)) return {first.string(), "the first serial port"};

  const std::set<fs::path> usb = UsbSerialDevices(folder.root);
  const std::string why = first.string() + " has no UART";
  // Exactly one device is chosen; with none or several, ttyS0 stays and the reason explains.
  if (usb.size() == 1) {
    return {usb.begin()->string(), "the only USB serial device; " + why};
  }
  if (usb.empty()) return {first.string(), why + ", and there is no USB serial device either"};
  std::string list;
  // Devices are listed in the set's sorted order, comma separated.
  for (const fs::path& device : usb) list += (list.empty() ? "" : ", ") + device.string();
  return {first.string(), why + ", and of the USB serial devices (" + list +
                              ") none is the only one: name one with TOLVENAR_COM1"};
}

bool ReportsKnownUart(const std::filesystem::path& device) {
#ifdef __linux__
  // Opening a serial port cannot block with O_NONBLOCK, whatever its lines say.
  const std::shared_ptr<const os::PosixCalls> calls = os::SystemCalls();
  const os::UniqueFd fd(
      calls->open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0), calls);
  if (!fd.Valid()) return false;
  serial_struct serial{};
  // A ttyS0 node with no hardware behind it reports PORT_UNKNOWN, which counts as no UART.
  return calls->ioctl(fd.Get(), TIOCGSERIAL, &serial) == 0 && serial.type != PORT_UNKNOWN;
#else
  (void)device;
  return true;  // no way to ask: the first serial port is taken as it is
#endif
}

}  // namespace tolvenar::link
