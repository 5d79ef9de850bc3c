/*
 * Builds and sends the chip-level command frames: ReadChip decodes a reply into box states, fuse
 * bytes, lock byte, signature and catalogue entry, and the Prepare functions compose erase, fuse
 * and lock-bit frames from box states or whole bytes. A Prepare call only fills bytes of the
 * link's frame; RunChipCommand or RunCheckedChipCommand then sends it. The checked form follows a
 * silent command with a ReadChip to tell a refusal from a programmer that is gone. ReadChip
 * overwrites the whole frame and the link's chip sizes, so a frame must be prepared after any
 * ReadChip and sent before the next one.
 */
#include "devices/chip_commands.h"

#include <algorithm>

namespace tolvenar::devices {
namespace {

using link::CommandCode;
using link::CommandFrame;

// Where each BitByte travels in the frame; composing and decoding both go through it, so they
// agree on the placement.
constexpr std::array<std::size_t, 4> kFrameByteOf{link::kLowFuseByte, link::kHighFuseByte,
                                                  link::kExtendedFuseByte, link::kLockByte};

// The lock byte's bits 6 and 7, which no chip uses: they stay unprogrammed.
constexpr std::uint8_t kUnusedLockBits = 0xC0;

void PutComposed(CommandFrame& frame, BitByte byte, std::uint8_t value) {
  // Sets only this one byte; the other frame bytes keep whatever the caller left in them.
  frame[kFrameByteOf[static_cast<int>(byte)]] = value;
}

}  // namespace

// Starts from the held byte so that the bits without a box go out as they
// were; hidden boxes count with the state the last read gave them.
std::uint8_t ComposeByte(BitByte byte, const BitStates& bits, std::uint8_t held) {
  // Only bits below the byte's box count come from the boxes; higher bits keep the held value. If
  // a byte had seven boxes, all unchecked, with held 0x80, the result would be 0x80.
  std::uint8_t value = held;
  for (int bit = 0; bit < kBoxesInByte[static_cast<int>(byte)]; ++bit) {
    const auto mask = static_cast<std::uint8_t>(1U << bit);
    if (bits[BoxIndex(byte, bit)]) {
      value |= mask;
    } else {
      value &= static_cast<std::uint8_t>(~mask);
    }
  }
  return value;
}

FuseBytes ComposeFuses(const BitStates& bits, const FuseBytes& held) {
  return {ComposeByte(BitByte::Low, bits, held.low), ComposeByte(BitByte::High, bits, held.high),
          ComposeByte(BitByte::Extended, bits, held.extended)};
}

BitStates BitsFromFrame(const CommandFrame& frame) {
  BitStates bits{};
  for (const BitByte byte : {BitByte::Low, BitByte::High, BitByte::Extended, BitByte::Lock}) {
    const std::uint8_t value = frame[kFrameByteOf[static_cast<int>(byte)]];
    for (int bit = 0; bit < kBoxesInByte[static_cast<int>(byte)]; ++bit) {
      // Bit n of the byte goes to the box at (byte, n): a 1, unprogrammed, makes it checked.
      bits[BoxIndex(byte, bit)] = ((value >> bit) & 1U) != 0;
    }
  }
  return bits;
}

ChipReading ReadChip(link::ProgrammerLink& link) {
  CommandFrame& frame = link.Frame();
  // Zeroed first so that the request is the code and zeros only, and a reply that never comes
  // leaves zeros behind.
  frame.fill(0);
  frame[link::kCodeByte] = link::ToByte(CommandCode::ReadChip);
  // Cleared before the exchange so that a failed or unmatched read leaves no sizes from an earlier
  // chip.
  link.Sizes() = {};

  // A port failure or a silent device leaves the request's zeros in place,
  // which no catalogue entry matches.
  ChipReading reading;
  reading.exchange = link.Exchange();
  reading.bits = BitsFromFrame(frame);
  reading.fuses = {frame[link::kLowFuseByte], frame[link::kHighFuseByte],
                   frame[link::kExtendedFuseByte]};
  reading.lock = frame[link::kLockByte];
  reading.signature = {frame[1], frame[2], frame[3]};
  reading.device = DeviceCatalogue::FindBySignature(frame[1], frame[2], frame[3]);
  if (reading.device != nullptr) link.Sizes() = reading.device->Sizes();
  return reading;
}

void PrepareEraseChip(CommandFrame& frame) {
  frame[link::kCodeByte] = link::ToByte(CommandCode::EraseChip);
}

void PrepareWriteFuses(CommandFrame& frame, const BitStates& bits, const FuseBytes& held) {
  PrepareWriteFuseBytes(frame, ComposeFuses(bits, held));
}

void PrepareWriteLockBits(CommandFrame& frame, const BitStates& bits) {
  PrepareWriteLockByte(frame, ComposeByte(BitByte::Lock, bits));
}

void PrepareWriteFuseBytes(CommandFrame& frame, const FuseBytes& fuses) {
  frame[link::kCodeByte] = link::ToByte(CommandCode::WriteFuses);
  PutComposed(frame, BitByte::Low, fuses.low);
  PutComposed(frame, BitByte::High, fuses.high);
  PutComposed(frame, BitByte::Extended, fuses.extended);
}

void PrepareWriteLockByte(CommandFrame& frame, std::uint8_t lock) {
  frame[link::kCodeByte] = link::ToByte(CommandCode::WriteLockBits);
  // Bits 6 and 7 are forced to 1: a lock byte of 0x3C goes out as 0xFC.
  PutComposed(frame, BitByte::Lock, static_cast<std::uint8_t>(lock | kUnusedLockBits));
}

CheckedCommand RunCheckedChipCommand(link::ProgrammerLink& link) {
  CheckedCommand checked;
  checked.exchange = link.Exchange();
  if (checked.exchange.PortFailed()) {
    checked.ending = CheckedCommand::Ending::PortFailed;
  } else if (checked.exchange.replyBytes == 0) {
    checked.after = ReadChip(link);
    // Only a full frame in reply to the Read Chip counts as an answer; a partial reply counts as
    // Silent.
    const bool answered = !checked.after.exchange.PortFailed() &&
                          checked.after.exchange.replyBytes == link::kFrameSize;
    checked.ending = answered ? CheckedCommand::Ending::Refused : CheckedCommand::Ending::Silent;
  }
  return checked;
}

CommandOutcome RunChipCommand(link::ProgrammerLink& link, link::Notifier& notifier) {
  const link::ExchangeResult result = link.Exchange();
  // The notifier is not called here for a port failure.
  if (result.PortFailed()) return CommandOutcome::Aborted;  // its box has been shown
  if (result.replyBytes == 0) {
    notifier.ShowInformation(link::kNoAnswerText);
    return CommandOutcome::Aborted;
  }
  return CommandOutcome::Completed;
}

}  // namespace tolvenar::devices
