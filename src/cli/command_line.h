// What a run of the command-line program is asked to do, from its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvenar::cli {

enum class Command {
  Info,
  Erase,
  Write,
  Verify,
  Read,
  Fuses,
  Lock,
  EepromRead,
  EepromWrite,
  EepromVerify
};

struct Request {
  std::string port;  // the serial device; empty: the one behind "COM1"
  std::string chip;  // empty: whatever chip Read Chip finds
  bool quiet = false;
  // The line's rate with the project's own firmware; nothing: the fastest
  // that holds.
  std::optional<std::uint32_t> baud;
  Command command = Command::Info;
  bool json = false;                                // info
  std::string file;                                 // write, verify, read, eeprom
  bool erase = true;                                // write
  bool verify = true;                               // write, eeprom write
  std::optional<std::uint8_t> low, high, extended;  // fuses: the bytes to write
  bool force = false;                               // fuses: write even what locks the chip out
  std::uint8_t lock = 0xFF;                         // lock
};

// The outcome of reading the arguments: a request to carry out, or what to
// print and the exit status of a command line that asks for no run (--help,
// --version) or that is wrong.
struct ParsedCommandLine {
  std::optional<Request> request;
  int exitStatus = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// args[0] is the program's name, as in main's argv; the rest are UTF-8.
ParsedCommandLine ParseCommandLine(std::span<const std::string> args);

// A byte as a user writes it: "0x3F" (any case) or decimal "63".
std::optional<std::uint8_t> ParseByte(const std::string& text);

}  // namespace tolvenar::cli
