#include "link/held_port.h"

#include <string>
#include <utility>

namespace tolvenar::link {

// Each exchange reads and applies the line settings and prepares the port
// before it purges the queues and sends its frame. The settings of a held port
// do not change between exchanges, and applying them again can cost a USB
// round trip each, so only the first exchange does it; the purge, which
// keeps one exchange's leftovers from the next, happens every time.
class HeldPortOpener::View final : public SerialPort {
 public:
  View(SerialPort& port, bool& configured)
      : port_(port), configured_(configured), first_(!configured) {}

  bool ReadSettings() override { return !first_ || port_.ReadSettings(); }
  bool ApplySettings() override {
    if (!first_) return true;
    configured_ = port_.ApplySettings();
    return configured_;
  }
  void Prepare() override {
    if (first_) port_.Prepare();
  }
  void Purge() override { port_.Purge(); }
  std::size_t Write(std::span<const std::uint8_t> bytes) override { return port_.Write(bytes); }
  std::size_t Read(std::span<std::uint8_t> target) override { return port_.Read(target); }
  bool WaitForByte() override { return port_.WaitForByte(); }
  std::string LastFailure() const override { return port_.LastFailure(); }

 private:
  SerialPort& port_;
  bool& configured_;
  const bool first_;  // the settings are this exchange's to read and apply
};

bool HeldPortOpener::SetRate(std::uint32_t baud) {
  return port_ != nullptr && configured_ && port_->SetRate(baud);
}

std::string HeldPortOpener::RateFailure() const {
  if (port_ == nullptr || !configured_) return "the port is not open";
  return port_->LastFailure();
}

OpenedPort HeldPortOpener::Open() {
  if (!port_) {
    OpenedPort opened = opener_.Open();
    if (!opened.port) return opened;
    port_ = std::move(opened.port);
  }
  return {std::make_unique<View>(*port_, configured_), {}};
}

}  // namespace tolvenar::link
