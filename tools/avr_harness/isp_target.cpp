#include "avr_harness/isp_target.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvenar::avrsim {
namespace {

constexpr Nanos Us(std::int64_t us) { return us * 1000; }

constexpr Nanos ToNanos(std::chrono::microseconds t) { return Us(t.count()); }

// A write that leaves the chip busy for good (TargetFault::StaysBusy).
constexpr Nanos kForever = std::numeric_limits<Nanos>::max();

constexpr std::uint8_t kLockBit1 = 0x01;    // programmed (0): no more writes
constexpr std::uint8_t kLockBits12 = 0x03;  // both programmed: no more reads either

constexpr std::uint8_t kErased = 0xFF;

}  // namespace

IspTarget::IspTarget(const TargetOptions& options)
    : clock_{false, options.clockHz, 1},
      rescueWired_(options.rescueClockWired),
      fault_(options.fault) {
  if (!options.chip) return;
  sheet_ = sim::FindDatasheet(*options.chip);
  chip_ = sim::FactoryChip(*options.chip);
  if (sheet_ == nullptr || !chip_) {
    throw std::invalid_argument("no target model for chip '" + std::string(*options.chip) + "'");
  }
  pageBuffer_.assign(sheet_->pageBytes, kErased);
  eepromBuffer_.assign(std::max<std::size_t>(sheet_->eepromPageBytes, 1), std::nullopt);
}

std::uint8_t IspTarget::Existing(sim::FuseByte byte, std::uint8_t value) const {
  return static_cast<std::uint8_t>(value | ~sheet_->Bits(byte));
}

std::uint8_t IspTarget::Written(sim::FuseByte byte, std::uint8_t old, std::uint8_t value) const {
  const std::uint8_t fixed = sheet_->FixedBits(byte);
  return static_cast<std::uint8_t>((Existing(byte, value) & ~fixed) | (old & fixed));
}

void IspTarget::SetResetLow(bool low, Nanos) {
  // A target whose own circuit holds RESET high never leaves its program.
  if (!chip_ || fault_ == TargetFault::ResetHeld || !low) {
    mode_ = Mode::Running;
    received_ = 0;
    return;
  }
  if (mode_ == Mode::Running) {
    if (nextClock_) clock_ = *std::exchange(nextClock_, std::nullopt);
    mode_ = Mode::Listening;
    received_ = 0;
    std::fill(pageBuffer_.begin(), pageBuffer_.end(), kErased);
  }
}

bool IspTarget::Follows(std::uint32_t sckHz) const {
  // Each half of the SCK period must last more than 2 target clock cycles,
  // more than 3 from 12 MHz on.
  const std::uint64_t clock = ClockHz();
  const std::uint64_t cycles = clock >= 12'000'000 ? 6 : 4;
  return clock > cycles * sckHz;
}

std::uint32_t IspTarget::ClockHz() const {
  if (!clock_.external) return clock_.hz;
  return rescueWired_ ? rescueHz_ / clock_.divider : 0;
}

std::optional<IspTarget::Clock> IspTarget::ClockChange(std::uint8_t oldLow,
                                                       std::uint8_t newLow) const {
  const sim::ClockSelection before = sim::SelectedClock(*sheet_, oldLow);
  const sim::ClockSelection after = sim::SelectedClock(*sheet_, newLow);
  if (after == before) return std::nullopt;
  if (after.kind == sim::ClockKind::Internal) {
    return Clock{false, after.internalHz / after.divider, 1};
  }
  // A reserved selection runs on nothing; an external one on what XTAL1 gets.
  return Clock{after.kind == sim::ClockKind::External, 0, after.divider};
}

void IspTarget::SetRescueClock(std::uint32_t hz) { rescueHz_ = hz; }

void IspTarget::SetRescueClockWired(bool wired) { rescueWired_ = wired; }

bool IspTarget::FlashLocked() const { return (chip_->lock & kLockBit1) == 0; }

bool IspTarget::EepromSaved() const {
  const std::array<std::uint8_t, 3> fuses{chip_->lowFuse, chip_->highFuse, chip_->extendedFuse};
  for (std::size_t byte = 0; byte < fuses.size(); ++byte) {
    if ((sheet_->eesaveBits[byte] & ~fuses[byte]) != 0) return true;
  }
  return false;
}
bool IspTarget::ReadLocked() const { return (chip_->lock & kLockBits12) == 0; }

std::uint8_t IspTarget::Exchange(std::uint8_t mosi, std::uint32_t sckHz, Nanos now) {
  const std::uint8_t out = Presenting(now);
  const bool tooFast = chip_ && !Follows(sckHz);
  Take(mosi, sckHz, now);
  // A clock too fast for the target makes it miss edges: bits drop out of
  // what it says as well as of what it hears.
  return tooFast ? static_cast<std::uint8_t>(out >> 1) : out;
}

std::uint8_t IspTarget::Presenting(Nanos now) const {
  if (!chip_ || mode_ == Mode::Running || ClockHz() == 0) return 0x00;
  if (fault_ == TargetFault::Garbage) return static_cast<std::uint8_t>(noise_);
  if (fault_ == TargetFault::NeverSyncs) return 0xFF;
  // Each byte echoes the one before; a read's data comes with the fourth.
  if (received_ == 3 && mode_ == Mode::Programming && !ignoreInstruction_) return ReadResult(now);
  return previous_;
}

void IspTarget::Take(std::uint8_t mosi, std::uint32_t sckHz, Nanos now) {
  if (!chip_ || mode_ == Mode::Running) return;
  counters_.lastSckHz = sckHz;
  // Without a clock the chip's serial interface does not move.
  if (ClockHz() == 0) return;
  if (fault_ == TargetFault::Garbage) {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 17;
    noise_ ^= noise_ << 5;
    return;
  }
  if (fault_ == TargetFault::NeverSyncs) return;

  // A clock too fast for the target makes it miss edges: bits drop out of
  // what it hears, and it falls out of step.
  if (!Follows(sckHz)) {
    if (mode_ == Mode::Programming) {
      ++counters_.tooFastInProgramming;
      mode_ = Mode::Listening;
    }
    mosi = static_cast<std::uint8_t>(mosi >> 1);
  } else if (mode_ == Mode::Programming) {
    counters_.programmingSckHz = sckHz;
  }

  if (received_ == 0) {
    // Only Poll RDY/BSY may come while the chip is busy.
    const bool poll = sheet_->pollsReady && mosi == 0xF0;
    ignoreInstruction_ = mode_ == Mode::Programming && now < busyUntil_ && !poll;
    if (ignoreInstruction_) ++counters_.busyViolations;
  }
  instruction_[received_++] = mosi;
  previous_ = mosi;
  if (received_ == instruction_.size()) {
    received_ = 0;
    if (mode_ == Mode::Listening) {
      if (instruction_[0] == 0xAC && instruction_[1] == 0x53) {
        mode_ = Mode::Programming;
        extendedAddress_ = 0;
      }
    } else if (!ignoreInstruction_) {
      Execute(now);
    }
  }
}

std::uint8_t IspTarget::ReadResult(Nanos now) const {
  const std::uint8_t op = instruction_[0];
  const std::uint8_t b1 = instruction_[1];
  const std::uint8_t b2 = instruction_[2];
  switch (op) {
    case 0x30:
      return (b2 & 3) < 3 ? chip_->signature[b2 & 3] : kErased;
    case 0x50:
      if (b1 == 0x00) return chip_->lowFuse;
      if (b1 == 0x08) {
        return sheet_->Bits(sim::FuseByte::Extended) != 0 ? chip_->extendedFuse : kErased;
      }
      break;
    case 0x58:
      if (b1 == 0x08) return chip_->highFuse;
      if (b1 == 0x00) return chip_->lock;
      break;
    case 0x20:
    case 0x28: {
      // What a read-locked chip answers is the model's choice.
      if (ReadLocked()) return kErased;
      // The chip ignores the address bits its flash does not need.
      const std::size_t words = chip_->flash.size() / 2;
      const std::size_t word = WordAddress(b1, b2) & (words - 1);
      return chip_->flash[word * 2 + (op == 0x28 ? 1 : 0)];
    }
    case 0xF0:
      if (sheet_->pollsReady) return now < busyUntil_ ? 1 : 0;
      break;
    case 0xA0: {
      // The chip ignores the address bits its EEPROM does not need.
      if (chip_->eeprom.empty() || ReadLocked()) return kErased;
      const std::size_t address = ((std::size_t{b1} << 8) | b2) & (chip_->eeprom.size() - 1);
      return chip_->eeprom[address];
    }
    default:
      break;
  }
  return previous_;
}

void IspTarget::Execute(Nanos now) {
  const std::uint8_t op = instruction_[0];
  const std::uint8_t b1 = instruction_[1];
  const std::uint8_t b2 = instruction_[2];
  const std::uint8_t value = instruction_[3];
  const std::size_t pageWords = sheet_->pageBytes / 2u;
  auto& chip = *chip_;
  const auto busyFor = [&](std::chrono::microseconds t) {
    busyUntil_ = fault_ == TargetFault::StaysBusy ? kForever : now + ToNanos(t);
  };
  using sim::FuseByte;
  const bool extended = (op == 0xAC && b1 == 0xA4) || (op == 0x50 && b1 == 0x08);
  const bool high = (op == 0xAC && b1 == 0xA8) || (op == 0x58 && b1 == 0x08);
  if ((extended && sheet_->Bits(FuseByte::Extended) == 0) ||
      (high && sheet_->Bits(FuseByte::High) == 0)) {
    ++counters_.missingByteInstructions;
    return;
  }
  if (op == 0x4D) {
    // Load Extended Address Byte: only the chips with more than 64 K words.
    if (chip.flash.size() <= 0x20000) {
      ++counters_.unknownInstructions;
      return;
    }
    extendedAddress_ = b2;
    return;
  }
  if (op == 0xAC) {
    switch (b1) {
      case 0x80:
        std::fill(chip.flash.begin(), chip.flash.end(), kErased);
        if (!EepromSaved()) std::fill(chip.eeprom.begin(), chip.eeprom.end(), kErased);
        chip.lock = kErased;
        busyFor(sheet_->busy.erase);
        return;
      case 0xA0:
        if (!FlashLocked()) {
          const std::uint8_t old = chip.lowFuse;
          chip.lowFuse = Written(FuseByte::Low, old, value);
          if (auto next = ClockChange(old, chip.lowFuse)) nextClock_ = next;
        }
        break;
      case 0xA8:
        if (!FlashLocked()) chip.highFuse = Written(FuseByte::High, chip.highFuse, value);
        break;
      case 0xA4:
        if (!FlashLocked()) {
          chip.extendedFuse = Written(FuseByte::Extended, chip.extendedFuse, value);
        }
        break;
      case 0xE0:
        // Lock bits are only ever programmed; the erase clears them.
        chip.lock &= Existing(FuseByte::Lock, value);
        break;
      default:
        return;
    }
    // Fuses take effect when the target next leaves reset.
    if (b1 != 0xE0 && clockAfterFuseWrite_) {
      nextClock_ = Clock{false, *std::exchange(clockAfterFuseWrite_, std::nullopt), 1};
    }
    busyFor(sheet_->busy.fuse);
    return;
  }
  if (op == 0xC0 || op == 0xC1 || op == 0xC2) {
    ExecuteEeprom(op, static_cast<std::uint16_t>((b1 << 8) | b2), value, now);
    return;
  }
  if (op == 0x40 || op == 0x48) {
    pageBuffer_[(b2 & (pageWords - 1)) * 2 + (op == 0x48 ? 1 : 0)] = value;
    return;
  }
  if (op == 0x4C) {
    const std::size_t words = chip.flash.size() / 2;
    const std::size_t word = WordAddress(b1, b2) & ~(pageWords - 1);
    if (word >= words) {
      ++counters_.pagesBeyondFlash;
    } else if (!FlashLocked()) {
      ++counters_.pageWrites;
      // Programming only clears bits; only the erase sets them again.
      for (std::size_t i = 0; i < pageBuffer_.size(); ++i)
        chip.flash[word * 2 + i] &= pageBuffer_[i];
    }
    std::fill(pageBuffer_.begin(), pageBuffer_.end(), kErased);
    busyFor(sheet_->busy.flash);
  }
}

void IspTarget::ExecuteEeprom(std::uint8_t op, std::uint16_t address, std::uint8_t value,
                              Nanos now) {
  auto& eeprom = chip_->eeprom;
  const std::size_t page = sheet_->eepromPageBytes;
  // Byte-wise chips have no page instructions, paged ones no byte write.
  if ((op == 0xC0) != (page == 0) || eeprom.empty()) {
    ++counters_.unknownInstructions;
    return;
  }
  const std::size_t at = address & (eeprom.size() - 1);
  if (op == 0xC1) {
    eepromBuffer_[at & (page - 1)] = value;
    return;
  }
  busyUntil_ = fault_ == TargetFault::StaysBusy ? kForever : now + ToNanos(sheet_->busy.eeprom);
  // Lock bit 1 forbids EEPROM writes as it does flash writes.
  const bool locked = FlashLocked();
  if (op == 0xC0) {
    if (!locked) eeprom[at] = value;
    ++counters_.eepromByteWrites;
    return;
  }
  // Only the locations loaded are written; the others keep their bytes.
  const std::size_t start = at & ~(page - 1);
  for (std::size_t i = 0; i < page; ++i) {
    if (!eepromBuffer_[i]) continue;
    if (!locked) eeprom[start + i] = *eepromBuffer_[i];
    ++counters_.eepromByteWrites;
    eepromBuffer_[i].reset();
  }
}

std::size_t IspTarget::WordAddress(std::uint8_t high, std::uint8_t low) const {
  return (std::size_t{extendedAddress_} << 16) | (std::size_t{high} << 8) | low;
}

TargetReport IspTarget::Report() const {
  TargetReport report = counters_;
  report.chip = chip_;
  report.inProgrammingMode = mode_ == Mode::Programming;
  report.clockHz = ClockHz();
  return report;
}

void IspTarget::SetChip(const sim::ChipState& chip) {
  if (!chip_) return;
  const auto signature = chip_->signature;
  if (auto next = ClockChange(chip_->lowFuse, chip.lowFuse)) nextClock_ = next;
  chip_ = chip;
  chip_->signature = signature;
}

void IspTarget::SetClockAfterFuseWrite(std::uint32_t clockHz) { clockAfterFuseWrite_ = clockHz; }

}  // namespace tolvenar::avrsim
