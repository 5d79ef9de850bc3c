#include "cli/commands.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "devices/chip_commands.h"
#include "devices/clock_sources.h"
#include "devices/fuse_dangers.h"
#include "link/held_port.h"
#include "link/programmer_link.h"

namespace tolvenar::cli {
namespace {

using devices::BitByte;
using devices::DeviceInfo;
using flash::TransferOutcome;

std::string Hex(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string SignatureText(const std::array<std::uint8_t, 3>& signature) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X", signature[0], signature[1], signature[2]);
  return text;
}

// A JSON string; catalogue names and clock texts are ASCII, but nothing
// relies on that.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

struct ByteRow {
  BitByte byte;
  const char* name;  // as the text shows it
  const char* key;   // as the JSON names it
};
constexpr std::array<ByteRow, 4> kRows{{{BitByte::Low, "Low", "low"},
                                        {BitByte::High, "High", "high"},
                                        {BitByte::Extended, "Extended", "extended"},
                                        {BitByte::Lock, "Lock", "lock"}}};

// The chip's named bits of a byte, from bit 7 down as the datasheets list them.
struct NamedBit {
  std::string_view name;
  int value;  // 0: programmed
};
std::vector<NamedBit> NamedBits(const DeviceInfo& chip, BitByte byte, std::uint8_t value) {
  std::vector<NamedBit> bits;
  for (int bit = devices::kBoxesInByte[static_cast<int>(byte)] - 1; bit >= 0; --bit) {
    const std::string_view caption = chip.Caption(byte, bit);
    if (!caption.empty()) bits.push_back({caption, (value >> bit) & 1});
  }
  return bits;
}

bool HasByte(const DeviceInfo& chip, BitByte byte) { return !NamedBits(chip, byte, 0xFF).empty(); }

std::uint8_t ByteOf(const devices::ChipReading& reading, BitByte byte) {
  return byte == BitByte::Lock ? reading.lock : reading.fuses.Byte(byte);
}

void PrintBytes(Console& console, const devices::ChipReading& reading, bool withLock) {
  const DeviceInfo& chip = *reading.device;
  for (const ByteRow& row : kRows) {
    if (!withLock && row.byte == BitByte::Lock) break;
    if (!HasByte(chip, row.byte)) continue;
    const std::uint8_t value = ByteOf(reading, row.byte);
    std::string line = std::string(row.name) + ":";
    line.resize(11, ' ');
    line += Hex(value) + " ";
    for (const NamedBit& bit : NamedBits(chip, row.byte, value)) {
      line += ' ' + std::string(bit.name) + '=' + std::to_string(bit.value);
    }
    console.Result(line);
  }
  console.Result("Clock:     " + devices::SelectedClock(chip, reading.fuses).Text());
}

void PrintInfo(Console& console, const devices::ChipReading& reading) {
  console.Result("Chip:      " + std::string(reading.device->DisplayName));
  console.Result("Signature: " + SignatureText(reading.signature));
  PrintBytes(console, reading, true);
  console.Result("(a bit of 0 is programmed)");
}

void PrintInfoJson(Console& console, const devices::ChipReading& reading) {
  const DeviceInfo& chip = *reading.device;
  std::string json = "{\"chip\": " + Quoted(chip.DisplayName) +
                     ", \"signature\": " + Quoted(SignatureText(reading.signature));
  std::string bits;
  for (const ByteRow& row : kRows) {
    const std::uint8_t value = ByteOf(reading, row.byte);
    json += ", \"" + std::string(row.key) + "\": ";
    json += HasByte(chip, row.byte) ? Quoted(Hex(value)) : "null";
    bits += std::string(bits.empty() ? "" : ", ") + '"' + row.key + "\": {";
    bool first = true;
    for (const NamedBit& bit : NamedBits(chip, row.byte, value)) {
      bits += std::string(first ? "" : ", ") + Quoted(bit.name) + ": " + std::to_string(bit.value);
      first = false;
    }
    bits += '}';
  }
  json += ", \"clock\": " + Quoted(devices::SelectedClock(chip, reading.fuses).Text());
  json += ", \"bits\": {" + bits + "}}";
  console.Result(json);
}

int StatusOf(TransferOutcome outcome) {
  switch (outcome) {
    case TransferOutcome::Completed:
      return kDone;
    case TransferOutcome::PortFailed:
    case TransferOutcome::NoAnswer:
      return kFailed;
    case TransferOutcome::Stopped:
      return kFailed;  // replaced by the signal's status by the caller
    case TransferOutcome::NoChip:
    case TransferOutcome::NoName:
    case TransferOutcome::CantOpen:
    case TransferOutcome::TooLarge:
    case TransferOutcome::BadImage:
    case TransferOutcome::CantRead:
    case TransferOutcome::CantWrite:
      break;
  }
  return kRefused;  // the file's fault, which the user mends
}

class Runner {
 public:
  Runner(const Request& request, link::PortOpener& opener, flash::FileSystem& files,
         Console& console)
      : request_(request), held_(opener), link_(held_, console), files_(files), console_(console) {}

  int Run() {
    if (!request_.chip.empty() &&
        devices::DeviceCatalogue::FindByTypedName(request_.chip) == nullptr) {
      console_.Error("--chip " + request_.chip + ": no supported chip has that name");
      return kRefused;
    }
    reading_ = devices::ReadChip(link_);
    if (reading_.exchange.PortFailed()) return kFailed;  // the link has said why
    if (reading_.exchange.replyBytes < link::kFrameSize) {
      console_.Error(link::kNoAnswerText);
      return kFailed;
    }
    if (reading_.device == nullptr) {
      console_.Error(std::string(link::kNoChipText) + " (signature " +
                     SignatureText(reading_.signature) + ")");
      return kRefused;
    }
    if (!request_.chip.empty()) {
      const DeviceInfo* wanted = devices::DeviceCatalogue::FindByTypedName(request_.chip);
      if (wanted != reading_.device) {
        console_.Error("the programmer holds a " + std::string(reading_.device->DisplayName) +
                       ", not the " + std::string(wanted->DisplayName) + " that --chip names");
        return kRefused;
      }
    }
    if (const int stop = Stopped()) return stop;
    switch (request_.command) {
      case Command::Info:
        (request_.json ? PrintInfoJson : PrintInfo)(console_, reading_);
        return kDone;
      case Command::Erase:
        return Erase();
      case Command::Write:
        return Write();
      case Command::Verify:
        return Verify();
      case Command::Read:
        return Transfer(flash::ReadFlash(Context(), request_.file));
      case Command::Fuses:
        return Fuses();
      case Command::Lock:
        devices::PrepareWriteLockByte(link_.Frame(), request_.lock);
        return ChipCommand(devices::kLockDoneText);
    }
    return kRefused;
  }

 private:
  flash::TransferContext Context() { return {link_, console_, files_}; }

  int Stopped() const {
    const int signal = console_.StopSignal();
    return signal != 0 ? InterruptedStatus(signal) : kDone;
  }

  int ChipCommand(std::string_view completedText) {
    if (devices::RunChipCommand(link_, console_) != devices::CommandOutcome::Completed) {
      console_.Error(link::kOperationAbortedText);
      return kFailed;
    }
    console_.Result(completedText);
    return kDone;
  }

  int Erase() {
    devices::PrepareEraseChip(link_.Frame());
    return ChipCommand(devices::kErasedText);
  }

  // The run's status line goes to standard output when it is the result the
  // user asked for, to standard error when the run failed.
  int Transfer(const flash::TransferResult& result) {
    if (result.outcome == TransferOutcome::Stopped) {
      console_.Error(console_.Status());
      const int stop = Stopped();
      return stop != kDone ? stop : kFailed;
    }
    const int status = StatusOf(result.outcome);
    if (status != kDone) {
      console_.Error(console_.Status());
      return status;
    }
    console_.Result(console_.Status());
    if (result.errors == 0) return kDone;
    for (const flash::Difference& d : result.differences) {
      char line[64];
      std::snprintf(line, sizeof line, "0x%05X: file 0x%02X, flash 0x%02X", d.address, d.image,
                    d.flash);
      console_.Result(line);
    }
    if (result.errors > static_cast<std::int32_t>(result.differences.size())) {
      console_.Result("...");
    }
    return kDifferences;
  }

  int Verify() { return Transfer(flash::VerifyFlashByBlocks(Context(), request_.file)); }

  int Write() {
    // The image is checked before the erase, so that a refused file leaves the chip as it was.
    if (const flash::TransferResult checked = flash::CheckImage(Context(), request_.file);
        checked.outcome != TransferOutcome::Completed) {
      console_.Error(console_.Status());
      return StatusOf(checked.outcome);
    }
    if (request_.erase) {
      if (const int status = Erase(); status != kDone) return status;
      if (const int stop = Stopped()) return stop;
    }
    if (const int status = Transfer(flash::WriteFlash(Context(), request_.file));
        status != kDone || !request_.verify) {
      return status;
    }
    if (const int stop = Stopped()) return stop;
    return Verify();
  }

  int Fuses() {
    const DeviceInfo& chip = *reading_.device;
    if (!request_.low && !request_.high && !request_.extended) {
      PrintBytes(console_, reading_, false);
      return kDone;
    }
    if (request_.extended && !HasByte(chip, BitByte::Extended)) {
      console_.Error("the " + std::string(chip.DisplayName) + " has no extended fuse byte");
      return kRefused;
    }
    const devices::FuseBytes written{request_.low.value_or(reading_.fuses.low),
                                     request_.high.value_or(reading_.fuses.high),
                                     request_.extended.value_or(reading_.fuses.extended)};
    const std::vector<devices::DangerousChange> dangers =
        devices::FuseWriteDangers(chip, reading_.fuses, written);
    if (!dangers.empty()) {
      console_.Error(devices::DangerWarning(dangers));
      if (!request_.force) {
        console_.Error("Nothing was written: add --force to write the fuses anyway.");
        return kRefused;
      }
      console_.Error("Writing the fuses anyway (--force).");
    }
    devices::PrepareWriteFuseBytes(link_.Frame(), written);
    return ChipCommand(devices::kFusesDoneText);
  }

  const Request& request_;
  link::HeldPortOpener held_;
  link::ProgrammerLink link_;
  flash::FileSystem& files_;
  Console& console_;
  devices::ChipReading reading_;
};

}  // namespace

int Run(const Request& request, link::PortOpener& opener, flash::FileSystem& files,
        Console& console) {
  return Runner(request, opener, files, console).Run();
}

}  // namespace tolvenar::cli
