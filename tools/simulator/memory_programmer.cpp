/*
 * Connects the tool's serial-port interface straight to an in-memory ProgrammerDevice. Each
 * written byte is fed to the device, its answers are shaped by the faults and queued, and reads
 * drain that queue. Ports from Opener hold a reference to the programmer, so it must outlive them.
 */
#include "simulator/memory_programmer.h"

#include <algorithm>
#include <stdexcept>

namespace tolvenar::sim {

class MemoryProgrammer::Port final : public link::SerialPort {
 public:
  explicit Port(MemoryProgrammer& programmer) : p_(programmer) {}

  bool ReadSettings() override { return true; }
  bool ApplySettings() override { return true; }
  void Prepare() override {}
  // Clears only the bytes waiting for the tool; a half-received frame in the device is kept.
  void Purge() override { p_.toTool_.clear(); }

  std::size_t Write(std::span<const std::uint8_t> bytes) override {
    for (const std::uint8_t byte : bytes) {
      const std::optional<Answer> answer = p_.device_.Receive(byte);
      if (!answer) continue;
      const ShapedAnswer shaped = ShapeAnswer(*answer, p_.faults_);
      // No page data will follow a withheld first acknowledgement, so the next byte must start a
      // frame.
      if (shaped.dropPage) p_.device_.Resync();
      // Only the now part is queued: SetFaults rejects lateRest, so late is always empty here.
      p_.toTool_.insert(p_.toTool_.end(), shaped.now.begin(), shaped.now.end());
    }
    return bytes.size();
  }

  // Whatever the device has not sent by now it never will: a read takes what
  // there is, where a real line would wait out its time-outs.
  std::size_t Read(std::span<std::uint8_t> target) override {
    const std::size_t n = std::min(target.size(), p_.toTool_.size());
    std::copy_n(p_.toTool_.begin(), n, target.begin());
    p_.toTool_.erase(p_.toTool_.begin(), p_.toTool_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Consumes one queued byte and reports false at once when none is waiting, instead of timing
  // out.
  bool WaitForByte() override {
    if (p_.toTool_.empty()) return false;
    p_.toTool_.pop_front();
    return true;
  }

 private:
  MemoryProgrammer& p_;
};

std::unique_ptr<link::PortOpener> MemoryProgrammer::Opener() {
  class Opener final : public link::PortOpener {
   public:
    explicit Opener(MemoryProgrammer& programmer) : p_(programmer) {}
    link::OpenedPort Open() override { return {std::make_unique<Port>(p_), {}}; }

   private:
    MemoryProgrammer& p_;
  };
  return std::make_unique<Opener>(*this);
}

void MemoryProgrammer::SetFaults(const Faults& faults) {
  if (!faults.Timeless()) throw std::invalid_argument("timing faults need a line that keeps time");
  faults_ = faults;
}

}  // namespace tolvenar::sim
