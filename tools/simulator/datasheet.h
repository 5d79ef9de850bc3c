// The simulated chips as their datasheets describe them, one entry per chip:
// what the simulated programmer's factory chips and the firmware harness's
// target model are made of. Kept apart from the tool's catalogue (src/devices)
// on purpose: it is the tests' independent oracle, and a mistake in either
// shows up as a disagreement between them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvenar::sim {

// The four bytes that serial programming reads and writes beside the flash.
enum class FuseByte { Low, High, Extended, Lock };

// How long each kind of write keeps a chip busy (tWD_FLASH, tWD_ERASE,
// tWD_FUSE, the last also for lock bits).
struct WriteTimes {
  std::chrono::microseconds flash;
  std::chrono::microseconds erase;
  std::chrono::microseconds fuse;
};

struct Datasheet {
  std::string_view name;  // the catalogue's display name
  std::array<std::uint8_t, 3> signature;
  std::uint32_t flashBytes;
  std::uint8_t pageBytes;
  // As the chip leaves the factory: low, high and extended fuse bytes (the
  // lock byte is 0xFF, unprogrammed, on every chip).
  std::array<std::uint8_t, 3> factoryFuses;
  // The bits of each byte, by FuseByte, that exist; the chip reads the others
  // back as 1 and ignores writes to them. 0: the chip has no such byte.
  std::array<std::uint8_t, 4> bits;
  // High fuse bits that serial programming cannot change (SPIEN).
  std::uint8_t highFixedBits;
  // Answers the Poll RDY/BSY instruction while a write is under way.
  bool pollsReady;
  WriteTimes busy;

  std::uint8_t Bits(FuseByte byte) const { return bits[static_cast<std::size_t>(byte)]; }
};

// Every simulated chip, in the catalogue's order.
std::span<const Datasheet> Datasheets();

// By display name ("Mega32", "Mega 8", ...); nullptr for a name not in the table.
const Datasheet* FindDatasheet(std::string_view name);

}  // namespace tolvenar::sim
