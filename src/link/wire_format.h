// The wire format spoken with the programmer device: command codes, the
// 8-byte command frame, the 128-byte data block and the reply sizes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

// The codes and sizes, from the one header that the firmware reads them from too.
#include "protocol/wire_codes.h"

namespace tolvenar::link {

// Frame byte 0. The device acts on it; every other byte's meaning depends on it.
enum class CommandCode : std::uint8_t {
  FinishTransfer = CODE_FINISH_TRANSFER,
  ReadChip = CODE_READ_CHIP,
  WriteFuses = CODE_WRITE_FUSES,
  WriteLockBits = CODE_WRITE_LOCK_BITS,
  EraseChip = CODE_ERASE_CHIP,
  WritePage = CODE_WRITE_PAGE,
  ReadBlock = CODE_READ_BLOCK,
  ReadWord = CODE_READ_WORD,
  // The project's own firmware's, which the command line sends only once
  // Identify has found that firmware (protocol/wire_codes.h).
  Identify = CODE_IDENTIFY,
  SetRate = CODE_SET_RATE,
  ReadEeprom = CODE_READ_EEPROM,
  WriteEeprom = CODE_WRITE_EEPROM,
};

inline constexpr std::size_t kFrameSize = WIRE_FRAME_SIZE;
inline constexpr std::size_t kBlockSize = WIRE_BLOCK_SIZE;
inline constexpr std::size_t kWordSize = WIRE_WORD_SIZE;
inline constexpr std::uint32_t kBaudRate = WIRE_BAUD;

using CommandFrame = std::array<std::uint8_t, kFrameSize>;
using DataBlock = std::array<std::uint8_t, kBlockSize>;

// Frame offsets with a fixed meaning.
inline constexpr std::size_t kCodeByte = FRAME_AT_CODE;
inline constexpr std::size_t kPageLengthByte = FRAME_AT_PAGE_LENGTH;  // WritePage
inline constexpr std::size_t kSignatureByte = FRAME_AT_SIGNATURE;     // Read Chip's reply, 3 bytes
inline constexpr std::size_t kLowFuseByte = FRAME_AT_LOW_FUSE;
inline constexpr std::size_t kHighFuseByte = FRAME_AT_HIGH_FUSE;
inline constexpr std::size_t kExtendedFuseByte = FRAME_AT_EXTENDED_FUSE;
inline constexpr std::size_t kLockByte = FRAME_AT_LOCK;

constexpr std::uint8_t ToByte(CommandCode code) { return static_cast<std::uint8_t>(code); }

// How many bytes the device answers to a frame with this code (0: acknowledgements only).
// The tool reads this many and the simulated device sends this many.
constexpr std::size_t ReplySize(std::uint8_t code) {
  switch (code) {
    case ToByte(CommandCode::WritePage):
    case ToByte(CommandCode::WriteEeprom):
      return 0;
    case ToByte(CommandCode::ReadBlock):
    case ToByte(CommandCode::ReadEeprom):
      return kBlockSize;
    case ToByte(CommandCode::ReadWord):
      return kWordSize;
    default:  // 0 to 4, and every code the device does not know
      return kFrameSize;
  }
}

// Flash and EEPROM replies land in the data block; every other reply lands over the frame.
constexpr bool ReplyFillsBlock(std::uint8_t code) {
  return code == ToByte(CommandCode::ReadBlock) || code == ToByte(CommandCode::ReadWord) ||
         code == ToByte(CommandCode::ReadEeprom);
}

// The exchanges that send bytes of the data block after their frame, each
// part acknowledged: a flash page, or a chunk of EEPROM.
constexpr bool SendsBlock(std::uint8_t code) {
  return code == ToByte(CommandCode::WritePage) || code == ToByte(CommandCode::WriteEeprom);
}

inline constexpr std::size_t kEepromChunkSize = WIRE_EEPROM_CHUNK;

// Time one byte takes on the line: start bit, 8 data bits, stop bit.
inline constexpr std::uint32_t kBitsPerByte = 10;

// How long this many bytes take on a line of this speed.
constexpr std::chrono::nanoseconds WireTime(std::uint64_t bytes, std::uint32_t baud = kBaudRate) {
  return std::chrono::nanoseconds(bytes * kBitsPerByte * 1'000'000'000ULL / baud);
}

}  // namespace tolvenar::link
