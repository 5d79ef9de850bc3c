// The tool's own link, chip commands and flash runs against the programmer
// firmware running in simavr, through its POSIX serial port on the harness's
// pseudo-terminal, in simulated time unless a rig asks for the wall clock.
// Every use of the tool's API by the firmware tests and the firmware
// benchmark goes through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "avr_harness/firmware_harness.h"
#include "devices/chip_commands.h"
#include "devices/device_catalogue.h"
#include "flash/flash_transfer.h"
#include "link/programmer_link.h"
#include "link/serial_port_posix.h"
#include "support/memory_files.h"
#include "support/recording_ui.h"

namespace tolvenar::testing {

// The firmware under test: the one this build made, or the ELF that
// TOLVENAR_FIRMWARE_ELF names (to check what a test makes of another build).
inline std::string FirmwareElf() {
  const char* other = std::getenv("TOLVENAR_FIRMWARE_ELF");
  return other != nullptr && *other != '\0' ? std::string(other) : avrsim::BuiltFirmwarePath();
}

// Empty when the firmware can be run, otherwise why not.
inline std::string FirmwareMissing() {
  const std::string elf = FirmwareElf();
  if (elf.empty()) return "this build made no programmer firmware (no avr-gcc)";
  if (!std::filesystem::exists(elf)) return "the firmware ELF " + elf + " is missing";
  return {};
}

// A busy or unlucky PC, as the tool's port meets it: exchanges and page data
// held back, a page that pauses halfway, an opening that fails (another
// program holding the port for a moment), an answer that pauses on its way in
// (a USB adapter holding bytes back) until the tool gives up on it. Frames go
// out unchanged. Its delays pass on the tool's clock, the harness's.
struct BusyPc {
  // The device's answer to an exchange's frame pauses after this many of its
  // bytes (acknowledgements included) for as long as the tool waits, and the
  // tool's next frame reaches the device while it is still answering.
  struct AnswerPause {
    int opening;  // of the exchange, counted from 0
    std::size_t after;
  };

  std::chrono::milliseconds exchangeLate{0};  // before each opening
  std::chrono::milliseconds pageLate{0};      // before each page
  std::chrono::milliseconds pagePause{0};     // between the halves of each page
  std::optional<int> failingOpen;             // the opening (counted from 0) that fails
  std::optional<AnswerPause> answerPause;
  int opens = 0;
};

class BusyPcOpener final : public link::PortOpener {
 public:
  BusyPcOpener(std::unique_ptr<link::PortOpener> system, BusyPc& pc,
               avrsim::FirmwareHarness& harness)
      : system_(std::move(system)), pc_(pc), harness_(harness) {}

  link::OpenedPort Open() override {
    harness_.Sleep(pc_.exchangeLate);
    const int opening = pc_.opens++;
    if (pc_.failingOpen == opening) return {nullptr, "held by another program"};
    if (pc_.answerPause && pc_.answerPause->opening == opening) {
      harness_.HoldAnswerAfter(pc_.answerPause->after);
    }
    link::OpenedPort opened = system_->Open();
    if (opened.port) {
      opened.port = std::make_unique<Port>(std::move(opened.port), pc_, harness_);
    }
    return opened;
  }

 private:
  class Port final : public link::SerialPort {
   public:
    Port(std::unique_ptr<link::SerialPort> port, const BusyPc& pc, avrsim::FirmwareHarness& harness)
        : port_(std::move(port)), pc_(pc), harness_(harness) {}
    bool ReadSettings() override { return port_->ReadSettings(); }
    bool ApplySettings() override { return port_->ApplySettings(); }
    void Prepare() override { port_->Prepare(); }
    void Purge() override { port_->Purge(); }
    std::size_t Read(std::span<std::uint8_t> target) override { return port_->Read(target); }
    bool WaitForByte() override { return port_->WaitForByte(); }
    std::size_t Write(std::span<const std::uint8_t> bytes) override {
      if (bytes.size() == link::kFrameSize) return port_->Write(bytes);
      harness_.Sleep(pc_.pageLate);
      if (pc_.pagePause.count() == 0) return port_->Write(bytes);
      const std::size_t half = bytes.size() / 2;
      std::size_t written = port_->Write(bytes.first(half));
      harness_.Sleep(pc_.pagePause);
      return written + port_->Write(bytes.subspan(half));
    }

   private:
    std::unique_ptr<link::SerialPort> port_;
    const BusyPc& pc_;
    avrsim::FirmwareHarness& harness_;
  };

  std::unique_ptr<link::PortOpener> system_;
  BusyPc& pc_;
  avrsim::FirmwareHarness& harness_;
};

struct FirmwareRig {
  explicit FirmwareRig(const avrsim::TargetOptions& target,
                       avrsim::Timing timing = avrsim::Timing::Simulated)
      : harness(FirmwareElf(), target, timing),
        opener(PlainPortOpener(), pc, harness),
        link(opener, ui) {}

  devices::ChipReading ReadChip() { return devices::ReadChip(link); }

  // The confirmed commands of the window, without the questions.
  devices::CommandOutcome EraseChip() {
    devices::PrepareEraseChip(link.Frame());
    return devices::RunChipCommand(link, ui);
  }
  devices::CommandOutcome WriteFuses(const devices::BitStates& bits) {
    devices::PrepareWriteFuses(link.Frame(), bits);
    return devices::RunChipCommand(link, ui);
  }
  devices::CommandOutcome WriteLockBits(const devices::BitStates& bits) {
    devices::PrepareWriteLockBits(link.Frame(), bits);
    return devices::RunChipCommand(link, ui);
  }

  // As if Read Chip had found this entry (or one made up for a test).
  void Identify(const devices::DeviceInfo& device) { link.Sizes() = device.Sizes(); }

  void WriteFlash(const MemoryFiles::Bytes& image) {
    files.files["image.bin"] = image;
    flash::WriteFlash(Context(), "image.bin");
  }
  void VerifyFlash(const MemoryFiles::Bytes& image) {
    files.files["image.bin"] = image;
    flash::VerifyFlash(Context(), "image.bin");
  }
  // The read-out, or an empty vector when the run failed.
  MemoryFiles::Bytes ReadFlash() {
    files.files.erase("readout.bin");
    flash::ReadFlash(Context(), "readout.bin");
    const auto it = files.files.find("readout.bin");
    return it == files.files.end() ? MemoryFiles::Bytes{} : it->second;
  }

  flash::TransferContext Context() { return {link, ui, files}; }

  // The tool's port on the harness's line, without the busy PC: for another
  // program's runs in this process (the command line's).
  std::unique_ptr<link::PortOpener> PlainPortOpener() const {
    return link::MakePosixPortOpener(harness.Path(), harness.Calls());
  }

  avrsim::FirmwareHarness harness;
  RecordingUi ui;
  MemoryFiles files;
  BusyPc pc;
  BusyPcOpener opener;
  link::ProgrammerLink link;
};

}  // namespace tolvenar::testing
