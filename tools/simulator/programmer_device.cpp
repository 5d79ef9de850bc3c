#include "simulator/programmer_device.h"

#include <algorithm>
#include <utility>

#include "simulator/datasheet.h"

namespace tolvenar::sim {
namespace {

using link::CommandCode;
using link::ToByte;

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kUnlocked = 0xFF;
// Programming is disabled while LB1 is programmed (0).
constexpr std::uint8_t kLockBit1 = 0x01;

bool IsTransfer(std::uint8_t code) {
  return code == ToByte(CommandCode::WritePage) || code == ToByte(CommandCode::ReadBlock) ||
         code == ToByte(CommandCode::ReadWord);
}

}  // namespace

std::optional<ChipState> FactoryChip(std::string_view displayName) {
  const Datasheet* sheet = FindDatasheet(displayName);
  if (sheet == nullptr) return std::nullopt;
  ChipState chip;
  chip.signature = sheet->signature;
  chip.lowFuse = sheet->factoryFuses[0];
  chip.highFuse = sheet->factoryFuses[1];
  chip.extendedFuse = sheet->factoryFuses[2];
  chip.lock = kUnlocked;
  chip.flash.assign(sheet->flashBytes, kErased);
  chip.eeprom.assign(sheet->eepromBytes, kErased);
  return chip;
}

std::vector<std::string_view> FactoryChipNames() {
  std::vector<std::string_view> names;
  for (const Datasheet& sheet : Datasheets()) names.push_back(sheet.name);
  return names;
}

ProgrammerDevice::ProgrammerDevice(std::optional<ChipState> chip) : chip_(std::move(chip)) {}

std::optional<Answer> ProgrammerDevice::Receive(std::uint8_t byte) {
  if (inPage_) {
    page_.push_back(byte);
    if (page_.size() < pageLength_) return std::nullopt;
    inPage_ = false;
    if (pageBroken_) {
      // Late or paused: counted, so that none of it is taken for a frame,
      // and not programmed.
      runBroken_ = true;
      page_.clear();
      return std::nullopt;
    }
    return OnPage();
  }
  frame_[frameFill_++] = byte;
  if (frameFill_ < frame_.size()) return std::nullopt;
  frameFill_ = 0;
  return OnFrame();
}

std::optional<std::chrono::milliseconds> ProgrammerDevice::Patience() const {
  if (inPage_) {
    if (pageBroken_) return kPageAbandonPatience;
    return page_.empty() ? kPageStartPatience : kMidMessagePatience;
  }
  if (frameFill_ != 0) return kMidMessagePatience;
  if (runCode_ && IsTransfer(*runCode_) && !runBroken_) {
    return kRunIdlePatience;
  }
  return std::nullopt;
}

void ProgrammerDevice::Silence() {
  if (inPage_) {
    if (!pageBroken_) {
      pageBroken_ = true;  // late or paused: still counted, never programmed
      return;
    }
    runBroken_ = true;  // the rest of the page never came
  } else if (frameFill_ == 0) {
    runBroken_ = true;  // an idle run
  }
  Resync();
}

void ProgrammerDevice::Resync() {
  inPage_ = false;
  pageBroken_ = false;
  frameFill_ = 0;
  page_.clear();
}

void ProgrammerDevice::SetChip(std::optional<ChipState> chip) {
  chip_ = std::move(chip);
  runCode_.reset();
  runBroken_ = false;
  runIndex_ = 0;
}

void ProgrammerDevice::ClearRecords() {
  frames_.clear();
  pages_.clear();
}

std::optional<Answer> ProgrammerDevice::OnFrame() {
  frames_.push_back(frame_);
  const std::uint8_t code = frame_[link::kCodeByte];
  // A broken run is neither continued nor restarted behind the tool's back:
  // its next exchange goes unanswered, any other code ends it.
  if (runCode_ == code && runBroken_) return std::nullopt;
  runIndex_ = runCode_ == code ? runIndex_ + 1 : 0;
  runCode_ = code;
  runBroken_ = false;

  if (code == ToByte(CommandCode::WritePage)) {
    pageLength_ = frame_[link::kPageLengthByte];
    pageAddress_ = runIndex_ * pageLength_;
    inPage_ = pageLength_ != 0;
    pageBroken_ = false;
    page_.clear();
    return Answer{Answer::Kind::FrameAck, {kAck}};
  }

  // Commands with nothing to report echo their frame.
  Answer reply{Answer::Kind::Reply, std::vector<std::uint8_t>(link::ReplySize(code))};
  std::copy_n(frame_.begin(), std::min(frame_.size(), reply.bytes.size()), reply.bytes.begin());
  switch (code) {
    case ToByte(CommandCode::ReadChip):
      if (chip_) {
        std::copy(chip_->signature.begin(), chip_->signature.end(), reply.bytes.begin() + 1);
        reply.bytes[link::kLowFuseByte] = chip_->lowFuse;
        reply.bytes[link::kHighFuseByte] = chip_->highFuse;
        reply.bytes[link::kExtendedFuseByte] = chip_->extendedFuse;
        reply.bytes[link::kLockByte] = chip_->lock;
      } else {
        // Nothing answers on the programming pins: every bit reads 1.
        std::fill(reply.bytes.begin() + 1, reply.bytes.end(), kErased);
      }
      break;
    case ToByte(CommandCode::WriteFuses):
      if (chip_) {
        chip_->lowFuse = frame_[link::kLowFuseByte];
        chip_->highFuse = frame_[link::kHighFuseByte];
        chip_->extendedFuse = frame_[link::kExtendedFuseByte];
      }
      break;
    case ToByte(CommandCode::WriteLockBits):
      // Lock bits can only be programmed (cleared); only an erase sets them again.
      if (chip_) chip_->lock &= frame_[link::kLockByte];
      break;
    case ToByte(CommandCode::EraseChip):
      if (chip_) {
        std::fill(chip_->flash.begin(), chip_->flash.end(), kErased);
        chip_->lock = kUnlocked;
      }
      break;
    case ToByte(CommandCode::ReadBlock):
    case ToByte(CommandCode::ReadWord):
      ReadFlash(runIndex_ * reply.bytes.size(), reply.bytes);
      break;
    default:
      break;
  }
  return reply;
}

std::optional<Answer> ProgrammerDevice::OnPage() {
  pages_.push_back(page_);
  if (chip_ && (chip_->lock & kLockBit1) != 0) {
    // Programming can only clear bits; setting them back takes an erase. The
    // part of a page past the end of the flash goes nowhere.
    auto& flash = chip_->flash;
    for (std::size_t i = 0; i < page_.size() && pageAddress_ + i < flash.size(); ++i) {
      flash[pageAddress_ + i] &= page_[i];
    }
  }
  page_.clear();
  return Answer{Answer::Kind::PageAck, {kAck}};
}

void ProgrammerDevice::ReadFlash(std::size_t address, std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), kErased);
  if (!chip_ || address >= chip_->flash.size()) return;
  const std::size_t count = std::min(out.size(), chip_->flash.size() - address);
  std::copy_n(chip_->flash.begin() + static_cast<std::ptrdiff_t>(address), count, out.begin());
}

}  // namespace tolvenar::sim
