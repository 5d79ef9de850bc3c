// The tool's own link, chip commands and flash runs against the programmer
// firmware running in simavr, through a pseudo-terminal. Every use of the
// tool's API by the firmware tests and the firmware benchmark goes through here.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <memory>
#include <string>

#include "devices/chip_commands.h"
#include "devices/device_catalogue.h"
#include "devices/target_memory.h"
#include "firmware_harness.h"
#include "flash/flash_transfer.h"
#include "link/programmer_link.h"
#include "support/memory_files.h"
#include "support/recording_ui.h"

namespace tolvenar::testing {

// Empty when the firmware can be run, otherwise why not.
inline std::string FirmwareMissing() {
  const std::string elf = avrsim::BuiltFirmwarePath();
  if (elf.empty()) return "this build made no programmer firmware (no avr-gcc)";
  if (!std::filesystem::exists(elf)) return "the firmware ELF " + elf + " is missing";
  return {};
}

// The tool's reads end 10 ms after a byte and 30 ms after a ReadWord frame;
// a loaded machine can keep an ordinary thread off the processor for longer.
// Where allowed, the tool's thread runs at a real-time priority (below the
// simulation's) while a rig exists, as the foreground window would on a
// desktop that is not busy.
class RealTimeThread {
 public:
  RealTimeThread() {
    ::pthread_getschedparam(::pthread_self(), &policy_, &previous_);
    sched_param priority{};
    priority.sched_priority = 5;
    raised_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
  }
  ~RealTimeThread() {
    if (raised_) ::pthread_setschedparam(::pthread_self(), policy_, &previous_);
  }
  RealTimeThread(const RealTimeThread&) = delete;
  RealTimeThread& operator=(const RealTimeThread&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param previous_{};
  bool raised_ = false;
};

struct FirmwareRig {
  explicit FirmwareRig(const avrsim::TargetOptions& target,
                       avrsim::Timing timing = avrsim::Timing::Eager)
      : harness(avrsim::BuiltFirmwarePath(), target, timing),
        opener(link::MakeSystemPortOpener(harness.Path())),
        link(*opener, ui, memory) {}

  devices::ChipReading ReadChip() { return devices::ReadChip(link, memory); }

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
  void Identify(const devices::DeviceInfo& device) { memory.Take(device); }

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

  flash::TransferContext Context() { return {link, memory, ui, files}; }

  RealTimeThread realTime;
  avrsim::FirmwareHarness harness;
  RecordingUi ui;
  devices::TargetMemory memory;
  MemoryFiles files;
  std::unique_ptr<link::PortOpener> opener;
  link::ProgrammerLink link;
};

}  // namespace tolvenar::testing
