// The simulated programmer device itself: the chip on it and the rules by
// which it takes the PC's bytes and answers them. It has no line and no clock:
// the pseudo-terminal server (programmer_simulator.h) moves the bytes, keeps
// the time and injects faults, so the rules can be exercised in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "link/timeouts.h"
#include "link/wire_format.h"
#include "protocol/device_timing.h"

namespace tolvenar::sim {

// The chip on the programmer: what ReadChip reports and what the flash holds.
struct ChipState {
  std::array<std::uint8_t, 3> signature{};
  std::uint8_t lowFuse = 0xFF;
  std::uint8_t highFuse = 0xFF;
  std::uint8_t extendedFuse = 0xFF;
  std::uint8_t lock = 0xFF;
  std::vector<std::uint8_t> flash{};   // erased: all 0xFF
  std::vector<std::uint8_t> eeprom{};  // erased: all 0xFF

  bool operator==(const ChipState&) const = default;
};

// A chip of the catalogue by its display name ("Mega32", "Mega 8", ...) in its
// factory state (datasheet.h): datasheet fuse and lock bytes, erased flash and
// EEPROM.
// nullopt for an unknown name.
std::optional<ChipState> FactoryChip(std::string_view displayName);

// The display names FactoryChip knows, in catalogue order.
std::vector<std::string_view> FactoryChipNames();

// The device's timing contract (device_timing.h), which the firmware keeps too.
// The pseudo-terminal server measures the silences; the device says what each
// one means.
//
// How long a frame or a page may pause between two bytes; longer drops the
// frame or breaks the page.
inline constexpr std::chrono::milliseconds kMidMessagePatience{DEVICE_GAP_MS};
// How long after its first acknowledgement a page may take to begin.
inline constexpr std::chrono::milliseconds kPageStartPatience{DEVICE_PAGE_START_MS};
// How long the bytes of a late or broken page keep counting toward its length.
inline constexpr std::chrono::milliseconds kPageAbandonPatience{DEVICE_PAGE_ABANDON_MS};
// How long a transfer run may stay idle before its next exchange is refused.
inline constexpr std::chrono::milliseconds kRunIdlePatience{DEVICE_RUN_IDLE_MS};

// Bytes that begin later than this could be the frame of a tool that has given
// up waiting for the acknowledgement.
static_assert(kPageStartPatience < link::kAcknowledgeTimeout);
// The first reply of a run leaves half of the tool's window for a ReadWord reply.
static_assert(2 * std::chrono::milliseconds(DEVICE_FIRST_REPLY_MS) <=
              link::ReadTotalTimeout(link::kWordSize));

// What the device sends once a byte completes a frame or a page.
struct Answer {
  enum class Kind {
    Reply,     // to any frame but WritePage: link::ReplySize(code) bytes
    FrameAck,  // WritePage: the frame is taken; page data may follow
    PageAck,   // WritePage: the page data came whole and in time, and are programmed
  };
  Kind kind = Kind::Reply;
  std::vector<std::uint8_t> bytes;

  bool operator==(const Answer&) const = default;
};

class ProgrammerDevice {
 public:
  // chip nullopt: no chip on the programmer.
  explicit ProgrammerDevice(std::optional<ChipState> chip = std::nullopt);

  // Takes the next byte from the line. An answer when the byte completes a
  // frame, or the page data that a WritePage frame announced. No answer to the
  // next exchange of a broken run, and none to a page that came late or broken.
  std::optional<Answer> Receive(std::uint8_t byte);

  // How long the line may stay silent (since the last byte, or since the last
  // answer) before that silence means something; nullopt when none would.
  std::optional<std::chrono::milliseconds> Patience() const;

  // The line has been silent for Patience(): a frame under way is dropped, a
  // page that has not begun or has paused is broken (its bytes still count
  // toward its length), a broken one is given up, and an idle run is broken.
  void Silence();

  // Drops a frame or page under way: the next byte starts a frame. For when
  // the first acknowledgement of a WritePage was not sent, without which the
  // PC sends no page data.
  void Resync();

  const std::optional<ChipState>& Chip() const { return chip_; }
  // Puts another chip (or none) on the programmer; the next transfer run
  // starts at address 0 whatever came before.
  void SetChip(std::optional<ChipState> chip);

  // Every whole frame received and every page taken since the start or the
  // last clear.
  const std::vector<link::CommandFrame>& Frames() const { return frames_; }
  const std::vector<std::vector<std::uint8_t>>& Pages() const { return pages_; }
  void ClearRecords();

 private:
  std::optional<Answer> OnFrame();
  std::optional<Answer> OnPage();
  void ReadFlash(std::size_t address, std::span<std::uint8_t> out) const;

  std::optional<ChipState> chip_;

  // Framing: a frame, or the page data announced by the last frame.
  bool inPage_ = false;
  link::CommandFrame frame_{};
  std::size_t frameFill_ = 0;
  std::vector<std::uint8_t> page_;
  std::size_t pageLength_ = 0;
  bool pageBroken_ = false;  // late or paused: counted, never programmed

  // Run addressing: no frame carries an address. A run of frames with one
  // transfer code walks the flash from address 0; the index counts them.
  std::optional<std::uint8_t> runCode_;
  bool runBroken_ = false;  // its next exchange is refused
  std::size_t runIndex_ = 0;
  std::size_t pageAddress_ = 0;

  std::vector<link::CommandFrame> frames_;
  std::vector<std::vector<std::uint8_t>> pages_;
};

}  // namespace tolvenar::sim
