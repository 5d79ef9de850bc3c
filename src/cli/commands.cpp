#include "cli/commands.h"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/exit_status.h"
#include "cli/standard_streams.h"
#include "devices/chip_commands.h"
#include "devices/clock_sources.h"
#include "devices/fuse_dangers.h"
#include "link/firmware_probe.h"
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

// Every bit of a byte that the chip has, by its datasheet name, from bit 7
// down as the datasheets list them: those the window has no box for too.
struct NamedBit {
  std::string_view name;
  int value;  // 0: programmed
};
std::vector<NamedBit> NamedBits(const DeviceInfo& chip, BitByte byte, std::uint8_t value) {
  std::vector<NamedBit> bits;
  for (int bit = 7; bit >= 0; --bit) {
    const std::string_view name = chip.BitName(byte, bit);
    if (!name.empty()) bits.push_back({name, (value >> bit) & 1});
  }
  return bits;
}

bool HasByte(const DeviceInfo& chip, BitByte byte) { return chip.HasByte(byte); }

// "1000000, 500000 and 115200 baud".
std::string RatesText(const std::vector<std::uint32_t>& rates) {
  std::string text;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i > 0) text += i + 1 == rates.size() ? " and " : ", ";
    text += std::to_string(rates[i]);
  }
  return text + " baud";
}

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

void PrintInfo(Console& console, const devices::ChipReading& reading,
               const std::optional<link::FirmwareOffer>& offer) {
  console.Result("Chip:      " + std::string(reading.device->DisplayName));
  console.Result("Signature: " + SignatureText(reading.signature));
  console.Result("EEPROM:    " + std::to_string(reading.device->EepromSize) + " bytes");
  PrintBytes(console, reading, true);
  console.Result("(a bit of 0 is programmed)");
  if (offer) {
    console.Result("Programmer: AVR Tolvenar firmware " + std::to_string(offer->version) +
                   (offer->eeprom ? ", EEPROM, " : ", ") + RatesText(offer->Rates()));
  } else {
    console.Result("Programmer: the basic commands only, at 115200 baud");
  }
}

void PrintInfoJson(Console& console, const devices::ChipReading& reading,
                   const std::optional<link::FirmwareOffer>& offer) {
  const DeviceInfo& chip = *reading.device;
  std::string json = "{\"chip\": " + Quoted(chip.DisplayName) +
                     ", \"mcu\": " + Quoted(chip.McuName()) +
                     ", \"signature\": " + Quoted(SignatureText(reading.signature)) +
                     ", \"eeprom\": " + std::to_string(chip.EepromSize);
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
  json += ", \"bits\": {" + bits + "}";
  json += ", \"programmer\": ";
  if (offer) {
    std::string rates;
    for (const std::uint32_t rate : offer->Rates()) {
      rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
    }
    json += "{\"firmware\": " + std::to_string(offer->version) +
            ", \"eeprom\": " + (offer->eeprom ? "true" : "false") + ", \"rates\": [" + rates + "]}";
  } else {
    json += "null";
  }
  console.Result(json + "}");
}

// The name a file goes by in messages.
std::string FileName(const std::string& file, bool output) {
  if (file != kStandardStream) return file;
  return output ? "standard output" : "standard input";
}

// How a reply that came short of `size` bytes is said: "no reply to Read
// Chip", "3 of the 8 bytes of the reply to Read Chip".
std::string ShortReply(std::size_t got, std::size_t size, std::string_view to) {
  if (got == 0) return "no reply to " + std::string(to);
  return std::to_string(got) + " of the " + std::to_string(size) + " bytes of the reply to " +
         std::string(to);
}

// What the run did to the chip, for a run that ended before its end:
// "erased; 12 of 256 pages written".
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

class Runner {
 public:
  Runner(const Request& request, link::PortOpener& opener, flash::FileSystem& files,
         Console& console, std::string_view device)
      : request_(request),
        device_(!device.empty()         ? std::string(device)
                : !request.port.empty() ? request.port
                                        : std::string("COM1")),
        held_(opener),
        link_(held_, console),
        files_(files),
        console_(console) {}

  int Run() {
    const int status = RunCommand();
    // Whatever became of the command, the line goes back to the rate every
    // session starts at, where the window and the next run look for it.
    link::ReturnToBaseRate(link_, held_, line_.baud);
    return status;
  }

 private:
  int RunCommand() {
    if (!request_.chip.empty() &&
        devices::DeviceCatalogue::FindByTypedName(request_.chip) == nullptr) {
      console_.Error("--chip " + request_.chip + ": no supported chip has that name");
      return kRefused;
    }
    reading_ = devices::ReadChip(link_);
    if (reading_.exchange.PortFailed() || reading_.exchange.replyBytes < link::kFrameSize) {
      DeviceError(link::FailureText(reading_.exchange, ShortReply(reading_.exchange.replyBytes,
                                                                  link::kFrameSize, "Read Chip")));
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
    if (console_.StopSignal() != 0) return Interrupted();
    // Whatever can be refused without asking the programmer more is refused
    // first: the files, and fuses that would lock the chip out.
    if (const int checked = Check(); checked != kDone) return checked;
    if (const int opened = OpenLine(); opened != kDone) return opened;
    if (console_.StopSignal() != 0) return Interrupted();
    switch (request_.command) {
      case Command::Info:
        (request_.json ? PrintInfoJson : PrintInfo)(console_, reading_, offer_);
        return kDone;
      case Command::Erase:
        return Erase();
      case Command::Write:
        return Write();
      case Command::Verify:
        return Ended(flash::VerifyFlashByBlocks(Context(), image_));
      case Command::Read:
        return Ended(flash::ReadFlash(Context(), std::move(readOut_)));
      case Command::Fuses:
        return Fuses();
      case Command::Lock:
        devices::PrepareWriteLockByte(link_.Frame(), request_.lock);
        return ChipCommand("lock-bit write", devices::kLockDoneText, "lock",
                           "the lock bits may be written");
      case Command::EepromRead:
      case Command::EepromWrite:
      case Command::EepromVerify:
        return Eeprom();
    }
    return kRefused;
  }

  bool ImageCommand() const {
    return request_.command == Command::Write || request_.command == Command::Verify ||
           request_.command == Command::EepromWrite || request_.command == Command::EepromVerify;
  }

  bool EepromCommand() const {
    return request_.command == Command::EepromRead || request_.command == Command::EepromWrite ||
           request_.command == Command::EepromVerify;
  }

  // The file read and checked once, before anything but the Read Chip is
  // sent: a refused file leaves the chip as it was, and the write and its
  // verify use the bytes that were checked, whatever happens to the file
  // meanwhile. Fuses that would lock the chip out are refused here too.
  int Check() {
    if (request_.command == Command::Fuses) return CheckFuses();
    if (request_.command == Command::Read || request_.command == Command::EepromRead) {
      const flash::TransferResult created =
          flash::CreateReadOut(Context(), request_.file, readOut_);
      return created.outcome == TransferOutcome::Completed ? kDone : Ended(created);
    }
    if (!ImageCommand()) return kDone;
    const flash::TransferResult loaded =
        EepromCommand() ? flash::LoadEepromImage(Context(), request_.file, image_)
                        : flash::LoadImage(Context(), request_.file, image_);
    return loaded.outcome == TransferOutcome::Completed ? kDone : Ended(loaded);
  }

  // Asks the programmer what it offers beyond the basic commands, and with
  // the project's own firmware moves the line to the fastest rate that holds
  // (or the one --baud names). Another device (one that echoes the question
  // or says nothing; this firmware before the question existed took it for a
  // fault on the line, and takes no write until the next Read Chip) gets a
  // second Read Chip, and the run goes on at 115200 baud as ever.
  int OpenLine() {
    offer_ = link::Identify(link_);
    if (!offer_) {
      reading_ = devices::ReadChip(link_);
      if (reading_.exchange.PortFailed() || reading_.exchange.replyBytes < link::kFrameSize ||
          reading_.device == nullptr) {
        DeviceError(link::FailureText(reading_.exchange,
                                      "no reply to the Read Chip after asking "
                                      "what the programmer offers"));
        return kFailed;
      }
      if (request_.baud && *request_.baud != link::kLineRates[0]) {
        console_.Error(device_ + ": the programmer offers 115200 baud only");
        return kRefused;
      }
      return kDone;
    }
    std::vector<std::uint32_t> rates = offer_->Rates();
    if (request_.baud) {
      if (!offer_->OffersRate(*request_.baud)) {
        console_.Error(device_ + ": the programmer offers " + RatesText(rates) + ", not " +
                       std::to_string(*request_.baud));
        return kRefused;
      }
      rates = {*request_.baud};
    }
    line_ = link::SwitchLine(link_, held_, *offer_, rates);
    if (line_.lost) {
      DeviceError(line_.reason);
      return kFailed;
    }
    if (request_.baud && line_.baud != *request_.baud) {
      DeviceError("the line did not hold at " + std::to_string(*request_.baud) + " baud");
      return kFailed;
    }
    if (!line_.failed.empty()) {
      console_.Note(device_ + ": the line did not hold at " + RatesText(line_.failed) +
                    "; it runs at " + std::to_string(line_.baud) + " baud");
    }
    return kDone;
  }

  int Eeprom() {
    if (!offer_ || !offer_->eeprom) {
      console_.Error(device_ +
                     ": the programmer reads and writes no EEPROM (it is not the AVR Tolvenar "
                     "firmware)");
      return kRefused;
    }
    if (request_.command == Command::EepromRead) {
      return Ended(flash::ReadEeprom(Context(), std::move(readOut_)), "EEPROM");
    }
    if (request_.command == Command::EepromVerify) {
      return Ended(flash::VerifyEeprom(Context(), image_), "EEPROM");
    }
    written_ = flash::WriteEeprom(Context(), image_);
    if (const int status = Ended(*written_, "EEPROM"); status != kDone || !request_.verify) {
      return status;
    }
    verifying_ = true;
    if (console_.StopSignal() != 0) return Interrupted();
    return Ended(flash::VerifyEeprom(Context(), image_), "EEPROM");
  }
  flash::TransferContext Context() { return {link_, console_, files_}; }

  // A read-out to standard output leaves the status lines to standard error.
  void Say(std::string_view line) {
    const bool readOut =
        request_.command == Command::Read || request_.command == Command::EepromRead;
    if (readOut && request_.file == kStandardStream) {
      console_.Note(line);
    } else {
      console_.Result(line);
    }
  }

  void DeviceError(std::string_view text) { console_.Error(device_ + ": " + std::string(text)); }

  // What a run that ended early had done to the chip, in brackets after its
  // error; nothing when it had done nothing.
  std::string Done() const {
    std::vector<std::string> parts;
    if (erased_) parts.push_back("erased");
    if (written_ && EepromCommand()) {
      parts.push_back("the EEPROM partly written");
    } else if (written_) {
      parts.push_back(std::to_string(written_->pagesWritten) + " of " +
                      std::to_string(written_->pages) + " pages written");
    }
    if (verifying_) parts.push_back("not verified");
    const std::string done = Joined(parts);
    return done.empty() ? "" : " (" + done + ")";
  }

  int Interrupted() {
    console_.Error("interrupted" + Done());
    const int signal = console_.StopSignal();
    return signal != 0 ? InterruptedStatus(signal) : kFailed;
  }

  // Erase, fuse and lock writes. A programmer that refuses a write stays
  // silent as a missing one does; the Read Chip after the silence tells which.
  // heldAfter: the bytes a refusal shows as the chip holds them ("low high
  // extended"); maybe: what a silent programmer may have done all the same.
  int ChipCommand(std::string_view name, std::string_view completedText, std::string_view heldAfter,
                  std::string_view maybe) {
    const devices::CheckedCommand checked = devices::RunCheckedChipCommand(link_);
    using Ending = devices::CheckedCommand::Ending;
    switch (checked.ending) {
      case Ending::Completed:
        Say(completedText);
        return kDone;
      case Ending::PortFailed:
        DeviceError(link::FailureText(checked.exchange, ""));
        return kFailed;
      case Ending::Refused: {
        std::string text = "the programmer refused the " + std::string(name) +
                           ": no reply to it, though it answers Read Chip";
        if (!heldAfter.empty()) text += HeldBytes(checked.after, heldAfter);
        DeviceError(text);
        return kFailed;
      }
      case Ending::Silent:
        DeviceError(link::FailureText(checked.exchange, "no reply to the " + std::string(name)) +
                    ", nor to a Read Chip after it (" + std::string(maybe) + ")");
        return kFailed;
    }
    return kFailed;
  }

  // "; the chip holds low 0x62, high 0xD9": the bytes a refused write left.
  static std::string HeldBytes(const devices::ChipReading& after, std::string_view which) {
    if (after.device == nullptr) return "; it finds no chip";
    std::string text;
    for (const ByteRow& row : kRows) {
      if (which.find(row.key) == std::string_view::npos || !HasByte(*after.device, row.byte)) {
        continue;
      }
      text += std::string(text.empty() ? "; the chip holds " : ", ") + row.key + ' ' +
              Hex(ByteOf(after, row.byte));
    }
    return text;
  }

  int Erase() {
    devices::PrepareEraseChip(link_.Frame());
    if (const int status =
            ChipCommand("chip erase", devices::kErasedText, "", "the chip may be erased");
        status != kDone) {
      return status;
    }
    erased_ = true;
    // The erase takes the EEPROM with it unless EESAVE is programmed.
    const std::optional<bool> eesave = devices::FuseBit(*reading_.device, reading_.fuses, "EESAVE");
    if (eesave == false) {
      Say("The EEPROM was kept: EESAVE is programmed.");
    } else {
      Say(eesave ? "The erase cleared the EEPROM too: EESAVE is unprogrammed."
                 : "The erase cleared the EEPROM too.");
    }
    return kDone;
  }

  // How a transfer run ended, said once: its status line as the result, or
  // what went wrong with the device or the file, and what had been done.
  int Ended(const flash::TransferResult& result, std::string_view memory = "flash") {
    const bool output =
        request_.command == Command::Read || request_.command == Command::EepromRead;
    const std::string file = FileName(request_.file, output);
    switch (result.outcome) {
      case TransferOutcome::Completed:
        break;
      case TransferOutcome::Stopped:
        return Interrupted();
      case TransferOutcome::PortFailed:
      case TransferOutcome::NoAnswer:
        DeviceError(result.detail + Done());
        return kFailed;
      case TransferOutcome::NoChip:
        console_.Error(link::kNoChipText);
        return kRefused;
      case TransferOutcome::NoName:
        console_.Error("no file name");
        return kRefused;
      case TransferOutcome::CantOpen:
        console_.Error(file + (output ? ": cannot create: " : ": cannot open: ") + result.detail);
        return kRefused;
      case TransferOutcome::TooLarge:
      case TransferOutcome::BadImage:
        console_.Error(file + ": " + result.detail);
        return kRefused;
      case TransferOutcome::CantRead:
        console_.Error(file + ": cannot read: " + result.detail);
        return kRefused;
      case TransferOutcome::CantWrite:
        // The chip was only read: nothing on it changed.
        console_.Error(file + ": cannot write: " + result.detail);
        return kRefused;
    }
    Say(console_.Status());
    if (result.errors == 0) return kDone;
    for (const flash::Difference& d : result.differences) {
      char line[64];
      std::snprintf(line, sizeof line, "0x%05X: file 0x%02X, %s 0x%02X", d.address, d.image,
                    std::string(memory).c_str(), d.flash);
      Say(line);
    }
    if (result.errors > static_cast<std::int32_t>(result.differences.size())) Say("...");
    return kDifferences;
  }

  // The image was read and checked before the erase (Check).
  int Write() {
    if (request_.erase) {
      if (const int status = Erase(); status != kDone) return status;
      if (console_.StopSignal() != 0) return Interrupted();
    }
    written_ = flash::WriteFlash(Context(), image_);
    if (const int status = Ended(*written_); status != kDone || !request_.verify) return status;
    verifying_ = true;
    if (console_.StopSignal() != 0) return Interrupted();
    return Ended(flash::VerifyFlashByBlocks(Context(), image_));
  }

  // The bytes a fuse write sends: those named, the others as the chip holds
  // them; refused when the chip lacks the byte, or when the write would lock
  // the chip out of the programmer and --force does not say to go on.
  int CheckFuses() {
    const DeviceInfo& chip = *reading_.device;
    if (!request_.low && !request_.high && !request_.extended) return kDone;
    for (const auto& [byte, value, option] :
         {std::tuple{BitByte::Low, request_.low, "--low"},
          std::tuple{BitByte::High, request_.high, "--high"},
          std::tuple{BitByte::Extended, request_.extended, "--ext"}}) {
      if (value && !HasByte(chip, byte)) {
        console_.Error("the " + std::string(chip.DisplayName) + " has no " +
                       (byte == BitByte::Low    ? "low"
                        : byte == BitByte::High ? "high"
                                                : "extended") +
                       " fuse byte (" + option + ")");
        return kRefused;
      }
    }
    fusesWritten_ = {request_.low.value_or(reading_.fuses.low),
                     request_.high.value_or(reading_.fuses.high),
                     request_.extended.value_or(reading_.fuses.extended)};
    const std::vector<devices::DangerousChange> dangers =
        devices::FuseWriteDangers(chip, reading_.fuses, fusesWritten_);
    if (!dangers.empty()) {
      console_.Error(devices::DangerWarning(dangers));
      if (!request_.force) {
        console_.Error("Nothing was written: add --force to write the fuses anyway.");
        return kRefused;
      }
      console_.Error("Writing the fuses anyway (--force).");
    }
    return kDone;
  }

  int Fuses() {
    if (!request_.low && !request_.high && !request_.extended) {
      PrintBytes(console_, reading_, false);
      return kDone;
    }
    devices::PrepareWriteFuseBytes(link_.Frame(), fusesWritten_);
    return ChipCommand("fuse write", devices::kFusesDoneText, "low high extended",
                       "the fuses may be written");
  }

  const Request& request_;
  const std::string device_;
  link::HeldPortOpener held_;
  link::ProgrammerLink link_;
  flash::FileSystem& files_;
  Console& console_;
  devices::ChipReading reading_;
  flash::FlashImage image_;  // write, verify, eeprom write and verify: the checked file
  std::unique_ptr<flash::ImageWriter> readOut_;  // read, eeprom read: the file made
  devices::FuseBytes fusesWritten_{};            // fuses: the bytes to send
  std::optional<link::FirmwareOffer> offer_;     // nothing: a device of the basic commands only
  link::LineSwitch line_;
  // What a write had done when it ended, for a run that ends early.
  bool erased_ = false;
  std::optional<flash::TransferResult> written_;
  bool verifying_ = false;  // the write completed; its verify has begun
};

}  // namespace

int Run(const Request& request, link::PortOpener& opener, flash::FileSystem& files,
        Console& console, std::string_view device) {
  return Runner(request, opener, files, console, device).Run();
}

}  // namespace tolvenar::cli
