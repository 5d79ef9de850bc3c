/*
 * Turns the program's arguments into a Request for exactly one command, or into help, version or
 * error text with an exit status when parsing stops early. ParseCommandLine declares the options
 * and subcommands with CLI11 and binds most of them straight into a Request. After a successful
 * parse it picks the command from whichever subcommand ran and checks the byte values with
 * ParseByte. Messages are gathered in the returned out and err texts rather than printed, and
 * request is assigned only when every byte checks out.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <sstream>
#include <vector>

#include "cli/exit_status.h"

namespace tolvenar::cli {
namespace {

constexpr char kFooter[] =
    "Every command starts with a Read Chip. Results go to standard output;\n"
    "progress and errors to standard error.\n"
    "Exit status: 0 done; 1 verify found differences; 2 refused before anything\n"
    "that changes the chip was sent (usage, file, chip, programmer); 3 the port or\n"
    "the programmer failed; 128+N ended by signal N (130: Ctrl-C).";

}  // namespace

// Accepts decimal or 0x/0X hex with no sign or spaces; a bare "0x" is too short for the hex branch
// and fails as decimal. For example, "0x1F" gives 1*16+15 = 31, "0x0FF" gives 255, and "256" or
// "0x100" exceed 0xFF and give nullopt.
std::optional<std::uint8_t> ParseByte(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // The three-digit cap keeps value at most 999 or 0xFFF, so the loop cannot overflow before the
  // range check below.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    const auto u = static_cast<unsigned char>(c);
    if (hex ? !std::isxdigit(u) : !std::isdigit(u)) return std::nullopt;
    // tolower maps 'A' to 'F' onto 'a' to 'f', so 'B' becomes 10 + 1 = 11; in decimal mode only
    // isdigit characters reach here.
    const unsigned digit = std::isdigit(u) ? u - '0' : 10U + (std::tolower(u) - 'a');
    value = value * (hex ? 16U : 10U) + digit;
  }
  if (value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

ParsedCommandLine ParseCommandLine(std::span<const std::string> args) {
  Request r;
  // The byte options are taken as text so that ParseByte, not CLI11, decides what counts as a
  // byte, and every bad one can be reported.
  std::string low, high, extended, lock;

  CLI::App app{"Reads, erases and programs AVR chips through the AVR Tolvenar programmer.",
               "tolvenar"};
  app.set_version_flag("--version", "tolvenar " TOLVENAR_VERSION);
  app.footer(kFooter);
  app.require_subcommand(1, 1);
  // The short options are avrdude's, for the people who come from it.
  app.add_option("-P,--port", r.port, "The programmer's serial device (default: COM1)")
      ->type_name("DEVICE");
  app.add_option("-p,--chip", r.chip,
                 "Act only on this chip: Mega328P, atmega328p or m328p (case ignored)")
      ->type_name("NAME");
  app.add_flag("-q,--quiet", r.quiet, "No progress and no notes on standard error");
  // baud stays 0 when the option is absent, and 0 cannot pass the IsMember check, so r.baud is set
  // below only for a rate that was given.
  std::uint32_t baud = 0;
  app.add_option("-b,--baud", baud,
                 "The line's rate with the AVR Tolvenar firmware: 1000000, 500000, 250000 or "
                 "115200 (default: the fastest that holds)")
      ->type_name("RATE")
      ->check(CLI::IsMember({1000000, 500000, 250000, 115200}));

  CLI::App* info = app.add_subcommand(
      "info", "Read Chip: name, signature, fuse and lock bytes, every named bit, the clock");
  info->add_flag("--json", r.json, "As one JSON object");
  CLI::App* erase = app.add_subcommand("erase", "Erase the chip");
  CLI::App* write = app.add_subcommand(
      "write", "Erase, write the image (Intel HEX or raw, told by content), verify it");
  write->add_option("FILE", r.file, "The image; - for standard input")->required();
  bool noErase = false;
  bool noVerify = false;
  write->add_flag("--no-erase", noErase, "Write without erasing first");
  write->add_flag("--no-verify", noVerify, "Do not read the flash back");
  CLI::App* verify = app.add_subcommand("verify", "Compare the flash with the image");
  verify->add_option("FILE", r.file, "The image; - for standard input")->required();
  CLI::App* read = app.add_subcommand(
      "read", "The whole flash into FILE: Intel HEX for a name ending in .hex, raw otherwise");
  read->add_option("FILE", r.file, "The file to write; - for standard output (raw)")->required();
  CLI::App* fuses = app.add_subcommand(
      "fuses", "Show the fuse bytes, or write the bytes named (0x.. or decimal)");
  fuses->add_option("--low", low, "The low fuse byte")->type_name("BYTE");
  fuses->add_option("--high", high, "The high fuse byte")->type_name("BYTE");
  fuses->add_option("--ext", extended, "The extended fuse byte")->type_name("BYTE");
  fuses->add_flag("--force", r.force,
                  "Write even fuses after which the programmer cannot reach the chip");
  CLI::App* lockCommand = app.add_subcommand("lock", "Write the lock byte");
  lockCommand->add_option("VALUE", lock, "The lock byte (0x.. or decimal)")->required();
  CLI::App* eeprom = app.add_subcommand(
      "eeprom", "The chip's EEPROM: read, write or verify (the AVR Tolvenar firmware only)");
  eeprom->require_subcommand(1, 1);
  CLI::App* eepromRead = eeprom->add_subcommand(
      "read", "The whole EEPROM into FILE: Intel HEX for a name ending in .hex, raw otherwise");
  eepromRead->add_option("FILE", r.file, "The file to write; - for standard output (raw)")
      ->required();
  CLI::App* eepromWrite = eeprom->add_subcommand(
      "write", "Write the image (Intel HEX or raw, as long as the EEPROM or shorter), verify it");
  eepromWrite->add_option("FILE", r.file, "The image; - for standard input")->required();
  eepromWrite->add_flag("--no-verify", noVerify, "Do not read the EEPROM back");
  CLI::App* eepromVerify = eeprom->add_subcommand("verify", "Compare the EEPROM with the image");
  eepromVerify->add_option("FILE", r.file, "The image; - for standard input")->required();
  for (CLI::App* command : {info, erase, write, verify, read, fuses, lockCommand, eeprom,
                            eepromRead, eepromWrite, eepromVerify}) {
    command->fallthrough();  // --port, --chip and --quiet may follow the command too
  }

  // CLI11 treats argv[0] as the program name, so args is expected to begin with it; the pointers
  // stay valid because args outlives the parse.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  ParsedCommandLine parsed;
  // Help, version and error text land in these streams rather than on the console, so the caller
  // decides where they go.
  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // A word where the command belongs: say so, rather than that none came.
    if (const std::vector<std::string> extra = app.remaining();
        dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !extra.empty() &&
        !extra.front().starts_with("-")) {
      // For example, "tolvenar flash" leaves "flash" unparsed and gets this message instead of
      // CLI11's complaint that a subcommand is required.
      parsed.exitStatus = kRefused;
      parsed.err = "tolvenar: " + extra.front() +
                   " is not a command (info, erase, write, verify, read, fuses, lock, eeprom)\n"
                   "Run with --help for more information.\n";
      return parsed;
    }
    // app.exit writes e's message into out or err and returns its code; 0 comes from --help or
    // --version, which counts as done.
    const int code = app.exit(e, out, err);
    parsed.exitStatus = code == 0 ? kDone : kRefused;
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
  }

  // An empty text means the option was not given, leaving into unset and counting as valid; each
  // failure appends one line to err.
  const auto byteOption = [&](const std::string& name, const std::string& text,
                              std::optional<std::uint8_t>& into) {
    if (text.empty()) return true;
    into = ParseByte(text);
    if (!into) parsed.err += name + ": " + text + " is not a byte (0x00 to 0xFF, or 0 to 255)\n";
    return into.has_value();
  };
  // require_subcommand(1, 1) lets only one top-level command run; eeprom itself sets no command,
  // only the subcommand it requires does.
  if (*info) r.command = Command::Info;
  if (*erase) r.command = Command::Erase;
  if (*write) r.command = Command::Write;
  if (*verify) r.command = Command::Verify;
  if (*read) r.command = Command::Read;
  if (*fuses) r.command = Command::Fuses;
  if (*lockCommand) r.command = Command::Lock;
  if (*eepromRead) r.command = Command::EepromRead;
  if (*eepromWrite) r.command = Command::EepromWrite;
  if (*eepromVerify) r.command = Command::EepromVerify;
  if (baud != 0) r.baud = baud;
  // r.erase and r.verify are set for every command, and stay true unless the matching flag was
  // given.
  r.erase = !noErase;
  r.verify = !noVerify;
  // Every wrong byte is named, not just the first.
  const bool lowValid = byteOption("--low", low, r.low);
  const bool highValid = byteOption("--high", high, r.high);
  const bool extendedValid = byteOption("--ext", extended, r.extended);
  bool valid = lowValid && highValid && extendedValid;
  if (*lockCommand) {
    std::optional<std::uint8_t> value;
    // The lock check comes first in the expression, so it still runs and reports even when a fuse
    // byte already failed.
    valid = byteOption("VALUE", lock, value) && valid;
    // An invalid lock value leaves 0xFF here, but valid is then false and r is never returned.
    r.lock = value.value_or(0xFF);
  }
  // On failure err already names every bad byte, and request is left unassigned.
  if (!valid) {
    parsed.exitStatus = kRefused;
    return parsed;
  }
  parsed.request = r;
  return parsed;
}

}  // namespace tolvenar::cli
