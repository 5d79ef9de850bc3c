// What the programmer offers beyond the commands every programmer device
// answers: the project's own firmware answers IDENTIFY, switches the line to a
// faster rate on request and reads and writes the chip's EEPROM; any other
// device echoes that frame or stays silent. The command line asks after its
// Read Chip, on a port it holds for the run; the window never asks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/held_port.h"
#include "link/programmer_link.h"

namespace tolvenar::link {

// The line's rates by their number in SET_RATE's frame, slowest first; the
// first is the one every session starts at.
inline constexpr std::array<std::uint32_t, RATE_COUNT> kLineRates = RATE_BAUDS;

struct FirmwareOffer {
  std::uint8_t version = 0;
  bool eeprom = false;
  std::uint8_t rates = 1;  // bit n: kLineRates[n]

  bool OffersRate(std::uint32_t baud) const;
  // The rates offered, fastest first.
  std::vector<std::uint32_t> Rates() const;
};

// Sends IDENTIFY and reads what the firmware offers; nothing when the device
// is another one (it echoed the frame, stayed silent or answered short). The
// frame's bytes 2 and 3 stay as the last Read Chip left them.
std::optional<FirmwareOffer> Identify(ProgrammerLink& link);

// How a switch of the line ended.
struct LineSwitch {
  std::uint32_t baud = kLineRates[0];  // the rate both ends use now
  // Rates that were tried and did not hold, fastest first.
  std::vector<std::uint32_t> failed{};
  // Neither the new rate nor the old one reaches the programmer any more.
  bool lost = false;
  std::string reason{};  // lost: what failed last
};

// Moves both ends of the held port's line to the fastest of these rates that
// holds, trying each from the first on: SET_RATE at the rate in use, then
// IDENTIFY at the new one confirms it. A rate that does not hold leaves both
// ends at the rate before it: the firmware falls back by itself, and the port
// follows. Rates the firmware does not offer are passed over.
LineSwitch SwitchLine(ProgrammerLink& link, HeldPortOpener& port, const FirmwareOffer& offer,
                      const std::vector<std::uint32_t>& rates);

// Back to the rate every session starts at, so that whatever opens the port
// next (the window) finds it there at once; the firmware would return by
// itself after a second of silence. Best effort.
void ReturnToBaseRate(ProgrammerLink& link, HeldPortOpener& port, std::uint32_t current);

}  // namespace tolvenar::link
