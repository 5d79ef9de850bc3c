// The serial port as the exchange needs it. One backend per operating system
// implements it; tests put their own in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tolvenar::link {

// An open port. Destroying it closes the port, without waiting for the line.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads the port's current line settings; false when the driver refuses.
  virtual bool ReadSettings() = 0;
  // Applies 115200 baud 8N1 as a raw line to the settings just read; false when refused.
  virtual bool ApplySettings() = 0;
  // Queue sizes, time-outs and latency hints; refusals do not matter.
  virtual void Prepare() = 0;
  // Empties the output and the input queue.
  virtual void Purge() = 0;
  // Sends the bytes; gives up when flow control holds them back for too long.
  // Returns how many went out.
  virtual std::size_t Write(std::span<const std::uint8_t> bytes) = 0;
  // Reads up to target.size() bytes under the reply time-outs, storing them from
  // the start of target and leaving the rest of it as it was. Returns the count.
  virtual std::size_t Read(std::span<std::uint8_t> target) = 0;
  // Waits until a byte has been received (an acknowledgement), bounded in time.
  // The byte is taken off the line so that the next wait waits for a new one.
  virtual bool WaitForByte() = 0;
  // Sets the line to another rate than the 115200 baud ApplySettings set (or
  // back to it), all else as it is; false when the driver refuses the rate.
  // Only the project's own firmware follows: the window never calls this.
  virtual bool SetRate(std::uint32_t baud) { return baud == 115200; }
  // Why the last call above fell short for a reason of the system's or the
  // line's (a refused setting, an error on the line, a device that hung up,
  // flow control that held the output back), in the system's words where it
  // has them: "Input/output error". Empty when it did not, or when a read or
  // a wait only ran out of time, which is what a silent device does.
  virtual std::string LastFailure() const { return {}; }
};

// The outcome of opening the port: the port, or why there is none.
struct OpenedPort {
  std::unique_ptr<SerialPort> port;  // nullptr: missing, busy or not permitted
  std::string failure;               // then: the device and the system's reason
  std::string reason{};              // then: the system's reason alone
};

// Opens the port named "COM1" for one exchange.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual OpenedPort Open() = 0;
};

// The device behind "COM1" on this machine, and why it is that one, for a
// user who wonders which device the tool talks to.
struct PortChoice {
  std::string path;
  std::string reason;
};
PortChoice DefaultPort();
// The device path of a port as a user names it: "COM5" is "\\.\COM5" on
// Windows; elsewhere the name is the path.
std::string PortDevicePath(const std::string& name);
inline std::string DefaultPortPath() { return DefaultPort().path; }

// The backend of this operating system for the device at path.
std::unique_ptr<PortOpener> MakeSystemPortOpener(std::string path);

}  // namespace tolvenar::link
