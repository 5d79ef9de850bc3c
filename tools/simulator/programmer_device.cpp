#include "simulator/programmer_device.h"

#include <algorithm>
#include <utility>

namespace tolvenar::sim {
namespace {

using link::CommandCode;
using link::ToByte;

struct FactoryEntry {
  std::string_view name;
  std::array<std::uint8_t, 3> signature;
  std::size_t flashSize;
  std::uint8_t lowFuse;
  std::uint8_t highFuse;
  std::uint8_t extendedFuse;
};

// The simulated parts as they leave the factory. Kept apart from the tool's own
// catalogue on purpose: a mistake there must show up as a mismatch here.
constexpr std::array<FactoryEntry, 9> kFactoryChips{{
    {"Tiny2313", {0x1E, 0x91, 0x0A}, 2048, 0x64, 0xDF, 0xFF},
    {"Mega48", {0x1E, 0x92, 0x05}, 4096, 0x62, 0xDF, 0xFF},
    {"Mega88", {0x1E, 0x93, 0x0A}, 8192, 0x62, 0xDF, 0xF9},
    {"Mega168", {0x1E, 0x94, 0x06}, 16384, 0x62, 0xDF, 0xF9},
    {"Mega 8", {0x1E, 0x93, 0x07}, 8192, 0xE1, 0xD9, 0xFF},
    {"Mega16", {0x1E, 0x94, 0x03}, 16384, 0xE1, 0x99, 0xFF},
    {"Mega32", {0x1E, 0x95, 0x02}, 32768, 0xE1, 0x99, 0xFF},
    {"Mega8535", {0x1E, 0x93, 0x08}, 8192, 0xE1, 0xD9, 0xFF},
    {"Mega8515", {0x1E, 0x93, 0x06}, 8192, 0xE1, 0xD9, 0xFF},
}};

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kUnlocked = 0xFF;
// Programming is disabled while LB1 is programmed (0).
constexpr std::uint8_t kLockBit1 = 0x01;

}  // namespace

std::optional<ChipState> FactoryChip(std::string_view displayName) {
  const auto* entry = std::find_if(kFactoryChips.begin(), kFactoryChips.end(),
                                   [&](const FactoryEntry& e) { return e.name == displayName; });
  if (entry == kFactoryChips.end()) return std::nullopt;
  ChipState chip;
  chip.signature = entry->signature;
  chip.lowFuse = entry->lowFuse;
  chip.highFuse = entry->highFuse;
  chip.extendedFuse = entry->extendedFuse;
  chip.lock = kUnlocked;
  chip.flash.assign(entry->flashSize, kErased);
  return chip;
}

std::vector<std::string_view> FactoryChipNames() {
  std::vector<std::string_view> names;
  names.reserve(kFactoryChips.size());
  for (const auto& e : kFactoryChips) names.push_back(e.name);
  return names;
}

ProgrammerDevice::ProgrammerDevice(std::optional<ChipState> chip) : chip_(std::move(chip)) {}

std::optional<Answer> ProgrammerDevice::Receive(std::uint8_t byte) {
  if (inPage_) {
    page_.push_back(byte);
    if (page_.size() < pageLength_) return std::nullopt;
    inPage_ = false;
    return OnPage();
  }
  frame_[frameFill_++] = byte;
  if (frameFill_ < frame_.size()) return std::nullopt;
  frameFill_ = 0;
  return OnFrame();
}

std::optional<std::chrono::milliseconds> ProgrammerDevice::Patience() const {
  if (inPage_) return page_.empty() ? kPageStartPatience : kMidMessagePatience;
  if (frameFill_ != 0) return kMidMessagePatience;
  return std::nullopt;
}

void ProgrammerDevice::Resync() {
  inPage_ = false;
  frameFill_ = 0;
  page_.clear();
}

void ProgrammerDevice::SetChip(std::optional<ChipState> chip) {
  chip_ = std::move(chip);
  runCode_.reset();
  runIndex_ = 0;
}

void ProgrammerDevice::ClearRecords() {
  frames_.clear();
  pages_.clear();
}

Answer ProgrammerDevice::OnFrame() {
  frames_.push_back(frame_);
  const std::uint8_t code = frame_[link::kCodeByte];
  runIndex_ = runCode_ == code ? runIndex_ + 1 : 0;
  runCode_ = code;

  if (code == ToByte(CommandCode::WritePage)) {
    pageLength_ = frame_[link::kPageLengthByte];
    pageAddress_ = runIndex_ * pageLength_;
    inPage_ = pageLength_ != 0;
    page_.clear();
    return {Answer::Kind::FrameAck, {kAck}};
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

Answer ProgrammerDevice::OnPage() {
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
  return {Answer::Kind::PageAck, {kAck}};
}

void ProgrammerDevice::ReadFlash(std::size_t address, std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), kErased);
  if (!chip_ || address >= chip_->flash.size()) return;
  const std::size_t count = std::min(out.size(), chip_->flash.size() - address);
  std::copy_n(chip_->flash.begin() + static_cast<std::ptrdiff_t>(address), count, out.begin());
}

}  // namespace tolvenar::sim
