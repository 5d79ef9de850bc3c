// The tool's own link, chip commands and flash runs against the programmer
// firmware running in simavr, through a pseudo-terminal. Every use of the
// tool's API by the firmware tests and the firmware benchmark goes through here.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "avr_harness/firmware_harness.h"
#include "devices/chip_commands.h"
#include "devices/device_catalogue.h"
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

struct FirmwareRig {
  explicit FirmwareRig(const avrsim::TargetOptions& target,
                       avrsim::Timing timing = avrsim::Timing::Eager)
      : harness(avrsim::BuiltFirmwarePath(), target, timing),
        opener(link::MakeSystemPortOpener(harness.Path())),
        link(*opener, ui) {}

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

  avrsim::FirmwareHarness harness;
  RecordingUi ui;
  MemoryFiles files;
  std::unique_ptr<link::PortOpener> opener;
  link::ProgrammerLink link;
};

}  // namespace tolvenar::testing
