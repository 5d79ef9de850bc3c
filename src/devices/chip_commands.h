// The chip-level commands behind the window's buttons: reading the chip, and
// composing and sending the erase, fuse and lock-bit frames.
#pragma once

#include <array>
#include <string_view>

#include "devices/device_catalogue.h"
#include "link/programmer_link.h"

namespace tolvenar::devices {

// Checked state of the 25 bit boxes, in caption order (see BoxIndex).
using BitStates = std::array<bool, kBoxCount>;

struct ChipReading {
  BitStates bits{};          // from the reply, for every box, hidden or not
  FuseBytes fuses{};         // the three fuse bytes of the reply
  std::uint8_t lock = 0xFF;  // the lock byte of the reply
  std::array<std::uint8_t, 3> signature{};
  const DeviceInfo* device = nullptr;  // nullptr: not found
  link::ExchangeResult exchange;       // a port failure, or how much of the reply came
};

// Sends ReadChip (1 and seven zeros) and identifies the reply's signature.
// The link's chip sizes are cleared before the exchange and take the entry's
// on a match.
ChipReading ReadChip(link::ProgrammerLink& link);

BitStates BitsFromFrame(const link::CommandFrame& frame);

// The byte a write command sends for these box states: each box gives its
// bit, hidden or not; a bit without a box keeps its value in `held`, the byte
// as the chip last read it, so that a write never changes a setting the
// window cannot show (the Mega328PB's CFD, extended bit 3). The lock byte's
// bits 6 and 7, which no chip uses, go out as 1.
std::uint8_t ComposeByte(BitByte byte, const BitStates& bits, std::uint8_t held = 0xFF);
FuseBytes ComposeFuses(const BitStates& bits, const FuseBytes& held = {});

// Each fills frame byte 0 and the bytes it composes; nothing else.
void PrepareEraseChip(link::CommandFrame& frame);
void PrepareWriteFuses(link::CommandFrame& frame, const BitStates& bits,
                       const FuseBytes& held = {});
void PrepareWriteLockBits(link::CommandFrame& frame, const BitStates& bits);
// The same frames from whole bytes, for callers that name bytes rather than
// boxes; the lock byte's bits 6 and 7 go out as 1 here too.
void PrepareWriteFuseBytes(link::CommandFrame& frame, const FuseBytes& fuses);
void PrepareWriteLockByte(link::CommandFrame& frame, std::uint8_t lock);

inline constexpr std::string_view kEraseQuestion = "Are you sure want to erase chip ?";
inline constexpr std::string_view kEraseSecondQuestion = "Really ?";
inline constexpr std::string_view kEraseCancelledText = "Device erasing is canceled.";
inline constexpr std::string_view kErasedText = "Device erased.";
inline constexpr std::string_view kFusesQuestion = "Are you sure want to write Fuses ?";
inline constexpr std::string_view kFusesCancelledText = "Fuses programming is canceled.";
inline constexpr std::string_view kFusesDoneText = "Fuses programming completed.";
inline constexpr std::string_view kLockQuestion = "Are you sure want to write Lock Bits ?";
inline constexpr std::string_view kLockCancelledText = "Lock Bits programming is canceled.";
inline constexpr std::string_view kLockDoneText = "Lock Bits programming completed.";

enum class CommandOutcome { Completed, Aborted };

// Runs the exchange of a confirmed erase, fuse or lock-bit command. A port
// failure (already shown by the link) or a device that sends not one reply
// byte aborts; the latter is shown here. The reply's content is not examined.
CommandOutcome RunChipCommand(link::ProgrammerLink& link, link::Notifier& notifier);

// How a chip command ended, for a caller that says more than the window's
// "Programmer does not answer.". The programmer answers a write it carried
// out, and stays silent both when it refuses one (a fuse that did not read
// back as written, a chip that stayed busy, a frame it did not take for the
// tool's) and when it is gone: a Read Chip after the silence tells the two
// apart, since a programmer that refused still answers that.
struct CheckedCommand {
  enum class Ending {
    Completed,
    PortFailed,  // the command's own exchange: see `exchange`
    Refused,     // no reply, but the programmer answers Read Chip: see `after`
    Silent,      // no reply to the command, nor to a Read Chip after it
  };
  Ending ending = Ending::Completed;
  link::ExchangeResult exchange;  // the command's own
  ChipReading after;              // Refused, Silent: the Read Chip after it
};

// Sends the command prepared in the link's frame, and after a silence a Read
// Chip, which leaves the link's frame and chip sizes as that reply sets them.
CheckedCommand RunCheckedChipCommand(link::ProgrammerLink& link);

}  // namespace tolvenar::devices
