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

#include "link/wire_format.h"

namespace tolvenar::sim {

// The chip on the programmer: what ReadChip reports and what the flash holds.
struct ChipState {
  std::array<std::uint8_t, 3> signature{};
  std::uint8_t lowFuse = 0xFF;
  std::uint8_t highFuse = 0xFF;
  std::uint8_t extendedFuse = 0xFF;
  std::uint8_t lock = 0xFF;
  std::vector<std::uint8_t> flash{};  // erased: all 0xFF
};

// A chip of the catalogue by its display name ("Mega32", "Mega 8", ...) in its
// factory state: datasheet fuse and lock bytes, erased flash. nullopt for an
// unknown name.
std::optional<ChipState> FactoryChip(std::string_view displayName);

// The display names FactoryChip knows, in catalogue order.
std::vector<std::string_view> FactoryChipNames();

// How long the device bears a silent line halfway through a frame or a page
// before it drops what it has and takes the next byte as the start of a frame.
// The PC writes each frame and each page in one go, so only a lost or stray
// byte leaves one unfinished.
inline constexpr std::chrono::milliseconds kMidMessagePatience{50};

// How long the device waits for page data to begin after its first WritePage
// acknowledgement. Longer: the PC sends them only once it has seen that
// acknowledgement, and a busy PC may take a while to get round to it. Still
// well short of the PC's own wait for an acknowledgement, so that a page that
// never comes has been given up before the PC's next frame can arrive.
inline constexpr std::chrono::milliseconds kPageStartPatience{500};

// What the device sends once a byte completes a frame or a page.
struct Answer {
  enum class Kind {
    Reply,     // to any frame but WritePage: link::ReplySize(code) bytes
    FrameAck,  // WritePage: the frame is taken; page data may follow
    PageAck,   // WritePage: the page data are taken and programmed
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
  // frame, or the page data that a WritePage frame announced.
  std::optional<Answer> Receive(std::uint8_t byte);

  // How long a silent line may last before the device gives up on what it is
  // receiving; nullopt between frames, where it waits as long as it takes.
  std::optional<std::chrono::milliseconds> Patience() const;

  // Drops a frame or page under way: the next byte starts a frame. Called
  // when the line has been silent for Patience(), and when the first
  // acknowledgement of a WritePage was not sent, without which the PC sends
  // no page data.
  void Resync();

  const std::optional<ChipState>& Chip() const { return chip_; }
  // Puts another chip (or none) on the programmer; the next transfer run
  // starts at address 0 whatever came before.
  void SetChip(std::optional<ChipState> chip);

  // Every frame and every page of data received since the start or the last
  // clear, whole ones only.
  const std::vector<link::CommandFrame>& Frames() const { return frames_; }
  const std::vector<std::vector<std::uint8_t>>& Pages() const { return pages_; }
  void ClearRecords();

 private:
  Answer OnFrame();
  Answer OnPage();
  void ReadFlash(std::size_t address, std::span<std::uint8_t> out) const;

  std::optional<ChipState> chip_;

  // Framing: a frame, or the page data announced by the last frame.
  bool inPage_ = false;
  link::CommandFrame frame_{};
  std::size_t frameFill_ = 0;
  std::vector<std::uint8_t> page_;
  std::size_t pageLength_ = 0;

  // Run addressing: no frame carries an address. A run of frames with one
  // transfer code walks the flash from address 0; the index counts them.
  std::optional<std::uint8_t> runCode_;
  std::size_t runIndex_ = 0;
  std::size_t pageAddress_ = 0;

  std::vector<link::CommandFrame> frames_;
  std::vector<std::vector<std::uint8_t>> pages_;
};

}  // namespace tolvenar::sim
