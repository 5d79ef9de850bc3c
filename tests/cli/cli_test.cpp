// The command-line program end to end: the built tolvenar against the
// simulated programmer on a pseudo-terminal, its exit statuses, what it
// prints, what it puts on the wire and what it leaves in the chip and on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pty/pseudo_terminal.h"
#include "simulator/programmer_simulator.h"
#include "support/files_on_disk.h"
#include "support/flash_pattern.h"
#include "support/hex_text.h"
#include "support/process.h"
#include "support/temp_folder.h"

namespace tolvenar::cli {
namespace {

using namespace std::chrono_literals;
using testing::Contents;
using testing::HexOf;
using testing::In;
using testing::Pattern;
using testing::Process;
using testing::ProcessOptions;
using testing::Store;
using testing::TempFolder;
using testing::WaitFor;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Never a hang: every run ends well within this, or the test fails.
constexpr auto kRunLimit = 60s;
constexpr std::size_t kMega328Flash = 32768;
// Each exchange through a pseudo-terminal can meet a late hop of the kernel's
// on a loaded machine, which a reply's 10 ms gap rule does not forgive: the
// runs that need no particular chip use a small one, a Tiny2313 (2 KB of
// flash in pages of 32 bytes), so that each crosses the line as few times as
// the behaviour it shows allows.
constexpr std::size_t kTinyFlash = 2048;
// A line paced as the real one, with datasheet page times: runs that last
// long enough to be interrupted or to meet a second run.
constexpr sim::Pacing kRealLine{.baud = 115200, .pageProgramTime = 4500us};

constexpr std::uint8_t Code(link::CommandCode code) { return link::ToByte(code); }
constexpr std::uint8_t kFinish = Code(link::CommandCode::FinishTransfer);
constexpr std::uint8_t kReadChip = Code(link::CommandCode::ReadChip);
constexpr std::uint8_t kErase = Code(link::CommandCode::EraseChip);
constexpr std::uint8_t kWritePage = Code(link::CommandCode::WritePage);
constexpr std::uint8_t kReadBlock = Code(link::CommandCode::ReadBlock);
constexpr std::uint8_t kReadWord = Code(link::CommandCode::ReadWord);
constexpr std::uint8_t kIdentify = Code(link::CommandCode::Identify);

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> Codes(const std::vector<link::CommandFrame>& frames) {
  std::vector<std::uint8_t> codes;
  for (const link::CommandFrame& frame : frames) codes.push_back(frame[0]);
  return codes;
}

std::size_t Count(const std::vector<std::uint8_t>& codes, std::uint8_t code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class CommandLine : public ::testing::Test {
 protected:
  // The program started on this simulator's port; stdout and stderr go to files.
  Process Start(const sim::PtySimulator& on, std::vector<std::string> args,
                const std::string& name = "run") {
    return Start(on.Path(), std::move(args), name);
  }

  Process Start(const std::string& port, std::vector<std::string> args,
                const std::string& name = "run") {
    ProcessOptions options;
    options.argv = {TOLVENAR_CLI, "--port", port};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdoutPath = (folder / (name + ".out")).string();
    options.stderrPath = (folder / (name + ".err")).string();
    return Process(std::move(options));
  }

  Ran Finish(Process& process, const std::string& name = "run") {
    Ran ran;
    ran.status = process.Wait(In(kRunLimit)).value_or(-1);
    ran.out = ReadText(folder / (name + ".out"));
    ran.err = ReadText(folder / (name + ".err"));
    return ran;
  }

  Ran Tolvenar(std::vector<std::string> args) {
    Process process = Start(simulator, std::move(args));
    return Finish(process);
  }

  std::string File(const std::string& name) const { return (folder / name).string(); }

  TempFolder folder;
  sim::PtySimulator simulator{sim::FactoryChip("Mega328P")};
};

TEST_F(CommandLine, InfoShowsTheChipItsBytesEveryNamedBitAndTheClock) {
  const Ran text = Tolvenar({"info"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Chip:      Mega328P\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Signature: 1E 95 0F\n"), std::string::npos) << text.out;
  // The factory fuses: 1 MHz from the 8 MHz RC divided by 8.
  EXPECT_NE(text.out.find("Low:       0x62  CKDIV8=0 CKOUT=1 SUT1=1 SUT0=0 CKSEL3=0 CKSEL2=0 "
                          "CKSEL1=1 CKSEL0=0\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("High:      0xD9  RSTDISBL=1 DWEN=1 SPIEN=0 WDTON=1 EESAVE=1 "
                          "BOOTSZ1=0 BOOTSZ0=0 BOOTRST=1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Extended:  0xFF  BODLEVEL2=1 BODLEVEL1=1 BODLEVEL0=1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Clock:     8 MHz internal RC divided by 8: 1 MHz\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("EEPROM:    1024 bytes\n"), std::string::npos) << text.out;
  // The simulated programmer echoes the question of what it offers: it is a
  // device of the basic commands, which gets a second Read Chip.
  EXPECT_NE(text.out.find("Programmer: the basic commands only, at 115200 baud\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(Codes(simulator.Frames()),
            (std::vector<std::uint8_t>{kReadChip, kIdentify, kReadChip}));

  const Ran json = Tolvenar({"info", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(
      json.out.find("{\"chip\": \"Mega328P\", \"mcu\": \"atmega328p\", \"signature\": \"1E 95 "
                    "0F\", \"eeprom\": 1024, \"low\": \"0x62\", \"high\": \"0xD9\", "
                    "\"extended\": \"0xFF\""),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"low\": {\"CKDIV8\": 0, \"CKOUT\": 1,"), std::string::npos) << json.out;

  // A chip without an extended fuse byte shows none.
  simulator.SetChip(sim::FactoryChip("Tiny13"));
  const Ran tiny = Tolvenar({"info", "--json"});
  EXPECT_NE(tiny.out.find("\"extended\": null"), std::string::npos) << tiny.out;
  EXPECT_NE(tiny.out.find("\"extended\": {}"), std::string::npos) << tiny.out;
}

struct ImageKind {
  const char* name;
  bool hex;
};

void PrintTo(const ImageKind& kind, std::ostream* os) { *os << kind.name; }

class WriteImages : public CommandLine, public ::testing::WithParamInterface<ImageKind> {};

TEST_P(WriteImages, EraseWriteAndVerifyByBlocks) {
  simulator.SetChip(sim::FactoryChip("Tiny2313"));
  // Past a page and a block boundary, so that the last page and block are partial.
  const Bytes image = Pattern(1000);
  const std::string file = File(GetParam().hex ? "image.hex" : "image.bin");
  if (GetParam().hex) {
    std::ofstream(file) << HexOf(image);
  } else {
    Store(file, image);
  }
  const Ran ran = Tolvenar({"write", file});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "Device erased.\nThe erase cleared the EEPROM too: EESAVE is unprogrammed.\nFlash "
            "programming completed.\nFlash verifying completed. No errors.\n");
  const Bytes flash = simulator.Chip()->flash;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(flash[image.size()], 0xFF);

  const std::vector<std::uint8_t> codes = Codes(simulator.Frames());
  EXPECT_EQ(codes.front(), kReadChip);
  EXPECT_EQ(Count(codes, kErase), 1u);
  EXPECT_EQ(Count(codes, kWritePage), image.size() / 32 + 1);
  EXPECT_EQ(Count(codes, kReadBlock), (image.size() + 127) / 128);  // only what the image covers
  EXPECT_EQ(Count(codes, kReadWord), 0u);
  EXPECT_EQ(codes.back(), kFinish);

  // --no-erase --no-verify: the write alone.
  simulator.ClearRecords();
  const Ran bare = Tolvenar({"write", file, "--no-erase", "--no-verify"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, "Flash programming completed.\n");
  const std::vector<std::uint8_t> bareCodes = Codes(simulator.Frames());
  EXPECT_EQ(Count(bareCodes, kErase) + Count(bareCodes, kReadBlock), 0u);
}

INSTANTIATE_TEST_SUITE_P(RawAndHex, WriteImages,
                         ::testing::Values(ImageKind{"Raw", false}, ImageKind{"IntelHex", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLine, ReadWritesIntelHexOrRawByTheNameAndNothingElse) {
  sim::ChipState chip = *sim::FactoryChip("Tiny2313");
  chip.flash = Pattern(kTinyFlash);
  simulator.SetChip(chip);

  const Ran raw = Tolvenar({"read", File("flash.bin")});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, "Flash reading completed.\n");
  EXPECT_EQ(Contents(File("flash.bin")), chip.flash);

  const Ran hex = Tolvenar({"read", File("flash.HEX")});
  EXPECT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(ReadText(File("flash.HEX")), HexOf(chip.flash));
  EXPECT_EQ(Tolvenar({"verify", File("flash.HEX")}).status, 0);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().extension() != ".out" && entry.path().extension() != ".err") {
      left.push_back(entry.path().filename().string());
    }
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"flash.HEX", "flash.bin"}));
}

TEST_F(CommandLine, VerifyCountsTheDifferencesAndShowsTheFirst) {
  sim::ChipState chip = *sim::FactoryChip("Tiny2313");
  chip.flash = Pattern(kTinyFlash);
  simulator.SetChip(chip);
  Bytes image(chip.flash.begin(), chip.flash.begin() + 1025);
  image[0x64] ^= 0x01;
  image[0x200] = 0x00;
  image[1024] ^= 0xFF;  // the last byte, alone in its block
  Store(File("image.bin"), image);

  const Ran ran = Tolvenar({"verify", File("image.bin")});
  EXPECT_EQ(ran.status, 1) << ran.err;
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "Flash verifying failed: 3 errors.\n"
                "0x00064: file 0x%02X, flash 0x%02X\n"
                "0x00200: file 0x00, flash 0x%02X\n"
                "0x00400: file 0x%02X, flash 0x%02X\n",
                image[0x64], chip.flash[0x64], chip.flash[0x200], image[1024], chip.flash[1024]);
  EXPECT_EQ(ran.out, expected);
}

// Each refusal: its exit status 2, what standard error says, and what went
// to the device: nothing at all, or the opening Read Chip alone.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* says;
  std::vector<std::uint8_t> wire;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class Refusals : public CommandLine, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SendNothingButTheReadChip) {
  Bytes elf = Pattern(200);
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
  Store(File("firmware.elf"), elf);
  std::ofstream(File("broken.hex")) << ":100000000C9434000C944F000C944F000C944F00B9\n:1000";
  // As a Windows editor saves it: HEX all the same, with its bad record on line 2.
  std::ofstream(File("marked.hex")) << "\xEF\xBB\xBF\r\n:0100000000FE\r\n:00000001FF\r\n";
  Store(File("large.bin"), Bytes(kMega328Flash + 1, 0x00));

  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    if (arg.starts_with("@")) arg = File(arg.substr(1));
  }
  std::string says = GetParam().says;
  if (says.starts_with("@")) says = File(says.substr(1));
  const Ran ran = Tolvenar(args);
  EXPECT_EQ(ran.status, 2) << ran.err;
  EXPECT_NE(ran.err.find(says), std::string::npos) << ran.err;
  EXPECT_EQ(Codes(simulator.Frames()), GetParam().wire);
  EXPECT_EQ(simulator.Chip(), sim::FactoryChip("Mega328P"));
}

const std::vector<std::uint8_t> kNothing{};
const std::vector<std::uint8_t> kReadChipOnly{kReadChip};

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"UnknownCommand", {"frobnicate"}, "frobnicate is not a command", kNothing},
        Refusal{"NoFileToWrite", {"write"}, "FILE", kNothing},
        Refusal{"NotAByte", {"fuses", "--low", "0x100"}, "--low: 0x100 is not a byte", kNothing},
        Refusal{"UnknownChipName", {"--chip", "Mega999", "info"}, "Mega999", kNothing},
        Refusal{"OtherChip", {"--chip", "attiny85", "erase"}, "not the Tiny85", kReadChipOnly},
        // File errors name the file and the system's reason.
        Refusal{"MissingFile",
                {"write", "@missing.bin"},
                "@missing.bin: cannot open: No such file or directory",
                kReadChipOnly},
        Refusal{"MalformedHex",
                {"write", "@broken.hex"},
                "@broken.hex: not valid Intel HEX: line 1: bad checksum 0xB9",
                kReadChipOnly},
        Refusal{"MalformedHexBehindAByteOrderMark",
                {"verify", "@marked.hex"},
                "@marked.hex: not valid Intel HEX: line 2: bad checksum 0xFE",
                kReadChipOnly},
        Refusal{"Elf", {"verify", "@firmware.elf"}, "@firmware.elf: an ELF file", kReadChipOnly},
        Refusal{"LargerThanTheFlash",
                {"write", "@large.bin"},
                "@large.bin: 32769 bytes, more than the 32768 bytes of flash",
                kReadChipOnly},
        Refusal{"UnwritableReadOut",
                {"read", "@no/such/folder/flash.bin"},
                "@no/such/folder/flash.bin: cannot create: No such file or directory",
                kReadChipOnly},
        // Unprogramming SPIEN (high bit 5) ends serial programming.
        Refusal{"LockOutWithoutForce", {"fuses", "--high", "0xFF"}, "--force", kReadChipOnly}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLine, NoChipOnTheProgrammerIsRefused) {
  simulator.SetChip(std::nullopt);
  const Ran ran = Tolvenar({"erase"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("Can`t find target device."), std::string::npos) << ran.err;
  EXPECT_EQ(Codes(simulator.Frames()), kReadChipOnly);
}

TEST_F(CommandLine, FusesWriteTheNamedBytesAndKeepTheOthers) {
  const Ran low = Tolvenar({"fuses", "--low", "0xE2"});
  EXPECT_EQ(low.status, 0) << low.err;
  EXPECT_EQ(low.out, "Fuses programming completed.\n");
  EXPECT_EQ(simulator.Chip()->lowFuse, 0xE2);
  EXPECT_EQ(simulator.Chip()->highFuse, 0xD9);
  EXPECT_EQ(simulator.Chip()->extendedFuse, 0xFF);

  const Ran shown = Tolvenar({"fuses"});
  EXPECT_NE(shown.out.find("Low:       0xE2 "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Clock:     8 MHz internal RC\n"), std::string::npos) << shown.out;

  // The lock byte's unused bits 6 and 7 stay unprogrammed, as in the window.
  const Ran lock = Tolvenar({"lock", "0x3C"});
  EXPECT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(lock.out, "Lock Bits programming completed.\n");
  EXPECT_EQ(simulator.Chip()->lock, 0xFC);

  // A danger named and written all the same: DWEN (high bit 6) programmed.
  const Ran forced = Tolvenar({"fuses", "--high", "153", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.err.find("DWEN"), std::string::npos) << forced.err;
  EXPECT_EQ(simulator.Chip()->highFuse, 153);

  // A byte the chip does not have is refused.
  simulator.SetChip(sim::FactoryChip("Tiny13"));
  simulator.ClearRecords();
  const Ran extended = Tolvenar({"fuses", "--ext", "0xFF"});
  EXPECT_EQ(extended.status, 2);
  EXPECT_NE(extended.err.find("no extended fuse byte"), std::string::npos) << extended.err;
  EXPECT_EQ(Codes(simulator.Frames()), kReadChipOnly);
}

// A programmer of the basic commands (the simulated one echoes the question
// of what it offers, as such a device may): after a second Read Chip the run
// goes on at 115200 baud with the basic commands alone; what needs the
// project's own firmware is refused, having asked nothing more.
TEST_F(CommandLine, AProgrammerOfTheBasicCommandsKeepsItsLineAndCommands) {
  simulator.SetChip(sim::FactoryChip("Tiny2313"));
  const Bytes image = Pattern(100);
  Store(File("image.bin"), image);

  const Ran write = Tolvenar({"write", File("image.bin")});
  EXPECT_EQ(write.status, 0) << write.err;
  const std::vector<std::uint8_t> codes = Codes(simulator.Frames());
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(codes.begin(), codes.begin() + 4)),
            (std::vector<std::uint8_t>{kReadChip, kIdentify, kReadChip, kErase}));
  EXPECT_TRUE(std::all_of(codes.begin() + 2, codes.end(), [](std::uint8_t code) {
    return code <= kReadWord;
  })) << "a frame beyond the basic commands";
  EXPECT_TRUE(std::equal(image.begin(), image.end(), simulator.Chip()->flash.begin()));

  const std::vector<std::uint8_t> asked{kReadChip, kIdentify, kReadChip};
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"--baud", "1000000", "info"}, "the programmer offers 115200 baud only"},
      {{"eeprom", "read", File("eeprom.bin")}, "the programmer reads and writes no EEPROM"},
  };
  for (const auto& c : refused) {
    simulator.ClearRecords();
    const Ran ran = Tolvenar(c.args);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_EQ(Codes(simulator.Frames()), asked);
  }
  EXPECT_FALSE(fs::exists(File("eeprom.bin")));
}

TEST_F(CommandLine, EraseNeedsNoQuestion) {
  sim::ChipState chip = *sim::FactoryChip("Mega328P");
  chip.flash = Pattern(kMega328Flash);
  simulator.SetChip(chip);
  const Ran ran = Tolvenar({"--quiet", "erase"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Device erased.\nThe erase cleared the EEPROM too: EESAVE is unprogrammed.\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(simulator.Chip()->flash, Bytes(kMega328Flash, 0xFF));

  // With EESAVE programmed (high bit 3) the EEPROM stays, and the run says so.
  chip.highFuse &= 0xF7;
  simulator.SetChip(chip);
  EXPECT_EQ(Tolvenar({"--quiet", "erase"}).out,
            "Device erased.\nThe EEPROM was kept: EESAVE is programmed.\n");
}

// Every way the port or the programmer can fail ends the run with status 3,
// never a hang, and one line on standard error, with or without --quiet, that
// names the device as the user gave it, then what went wrong: the system's
// reason, or what the programmer did not answer, and what the run had done.
struct PortFault {
  const char* name;
  enum class Where {
    Named,     // the port is `port` in the test's folder, made by `make`
    Start,     // the programmer has the faults from its first exchange
    Midwrite,  // from the third page of a write on a line paced as the real one
    Unplugged  // the device goes away in the middle of a write
  } where;
  const char* port;
  sim::Faults faults;
  std::string says;  // after "tolvenar: DEVICE: ", a regular expression
};

void PrintTo(const PortFault& fault, std::ostream* os) { *os << fault.name; }

class FailingPorts : public CommandLine, public ::testing::WithParamInterface<PortFault> {
 protected:
  // A run as a user without root: root opens files whatever their mode.
  Process StartUnprivileged(const std::string& port, std::vector<std::string> args) {
    ProcessOptions options;
    if (::geteuid() == 0) {
      options.argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    options.argv.insert(options.argv.end(), {TOLVENAR_CLI, "--port", port});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdoutPath = File("run.out");
    options.stderrPath = File("run.err");
    return Process(std::move(options));
  }
  static constexpr char kSetpriv[] = "/usr/bin/setpriv";
};

TEST_P(FailingPorts, EndTheRunWithStatus3AndSayWhichDeviceAndWhy) {
  const PortFault& c = GetParam();
  Store(File("image.bin"), Pattern(kTinyFlash));
  std::ofstream(File("notes.txt")) << "not a serial port\n";
  fs::create_directory(File("folder"));
  Store(File("locked"), {});
  fs::permissions(File("locked"), fs::perms::none);
  if (std::string_view(c.name) == "PermissionDenied" && ::geteuid() == 0 && !fs::exists(kSetpriv)) {
    GTEST_SKIP() << "running as root without " << kSetpriv;
  }
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "");
    std::vector<std::string> args{"write", File("image.bin")};
    if (quiet) args.push_back("--quiet");
    std::optional<sim::PtySimulator> line;
    std::string port = File(c.port);
    if (c.where != PortFault::Where::Named) {
      line.emplace(sim::FactoryChip("Tiny2313"), kRealLine);
      port = line->Path();
    }
    if (c.where == PortFault::Where::Start) line->SetFaults(c.faults);
    Process process = std::string_view(c.name) == "PermissionDenied" ? StartUnprivileged(port, args)
                                                                     : Start(port, args);
    if (c.where == PortFault::Where::Midwrite || c.where == PortFault::Where::Unplugged) {
      ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return line->Pages().size() >= 2; }));
      if (c.where == PortFault::Where::Unplugged) {
        line.reset();  // the adapter pulled out
      } else {
        line->SetFaults(c.faults);
      }
    }
    const Ran ran = Finish(process);
    EXPECT_EQ(ran.status, 3) << ran.err;
    const std::string prefix = "tolvenar: " + port + ": ";
    ASSERT_TRUE(ran.err.starts_with(prefix)) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_TRUE(std::regex_match(ran.err.substr(prefix.size()), std::regex(c.says + "\n")))
        << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingPorts,
    ::testing::Values(PortFault{"NoSuchDevice",
                                PortFault::Where::Named,
                                "ttyUSB9",
                                {},
                                "cannot open the port: No such file or directory"},
                      PortFault{"ARegularFile",
                                PortFault::Where::Named,
                                "notes.txt",
                                {},
                                "cannot read the port's settings: not a serial port \\(.+\\)"},
                      PortFault{"ADirectory",
                                PortFault::Where::Named,
                                "folder",
                                {},
                                "cannot open the port: Is a directory"},
                      PortFault{"PermissionDenied",
                                PortFault::Where::Named,
                                "locked",
                                {},
                                "cannot open the port: Permission denied"},
                      PortFault{"SilentAtReadChip",
                                PortFault::Where::Start,
                                "",
                                {.silent = true},
                                "no reply to Read Chip"},
                      PortFault{"ShortReplyToReadChip",
                                PortFault::Where::Start,
                                "",
                                {.answerOnly = 3},
                                "3 of the 8 bytes of the reply to Read Chip"},
                      PortFault{"SilentMidwrite",
                                PortFault::Where::Midwrite,
                                "",
                                {.silent = true},
                                // Silent from a page's frame on, or from between the two.
                                "no acknowledgement of (the frame of )?the page at "
                                "0x0[0-9A-F]{3} "
                                "\\(erased; [0-9]+ of 65 pages written\\)"},
                      PortFault{"AWithheldAcknowledgement",
                                PortFault::Where::Midwrite,
                                "",
                                {.withholdSecondAck = true},
                                "no acknowledgement of the page at 0x0[0-9A-F]{3} "
                                "\\(erased; [0-9]+ of 65 pages written\\)"},
                      PortFault{"AShortBlockInTheVerify",
                                PortFault::Where::Midwrite,
                                "",
                                {.answerOnly = 3},
                                "3 of the 128 bytes of the block at 0x0000 "
                                "\\(erased; 65 of 65 pages written; not verified\\)"},
                      // Whether the line's end shows as an error, a hang-up or an end of
                      // file depends on where the exchange was: the system's words are there.
                      PortFault{
                          "ADeviceThatVanishes",
                          PortFault::Where::Unplugged,
                          "",
                          {},
                          "no acknowledgement of (the frame of )?the page at 0x0[0-9A-F]{3}: .+ "
                          "\\(erased; [0-9]+ of 65 pages written\\)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLine, TwoProgrammersAtOnceAndNoSecondRunOnAPortInUse) {
  // 4 KB: each run lasts about a second on the paced line, long enough to meet.
  sim::PtySimulator first(sim::FactoryChip("Mega328P"), kRealLine);
  sim::PtySimulator second(sim::FactoryChip("Mega328P"), kRealLine);
  const Bytes image = Pattern(4096);
  Store(File("image.bin"), image);
  Process one = Start(first, {"write", File("image.bin")}, "one");
  Process two = Start(second, {"write", File("image.bin")}, "two");

  // While the first run holds its port, a third run there is turned away.
  ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return first.Pages().size() >= 2; }));
  Process intruder = Start(first, {"info"}, "intruder");
  const Ran refused = Finish(intruder, "intruder");
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("in use by another program"), std::string::npos) << refused.err;

  const Ran ranOne = Finish(one, "one");
  const Ran ranTwo = Finish(two, "two");
  EXPECT_EQ(ranOne.status, 0) << ranOne.err;
  EXPECT_EQ(ranTwo.status, 0) << ranTwo.err;
  for (const sim::PtySimulator* line : {&first, &second}) {
    const Bytes flash = line->Chip()->flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  }
}

// Ctrl-C, SIGTERM and a hang-up (a closed terminal) each end a run between
// two exchanges, closed with the programmer, and say what it had done.
TEST_F(CommandLine, CtrlCClosesTheRunAndLeavesNoReadOut) {
  sim::PtySimulator line(sim::FactoryChip("Mega328P"), kRealLine);
  Store(File("image.bin"), Pattern(kMega328Flash));

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    line.ClearRecords();
    Process write = Start(line, {"write", File("image.bin")});
    ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return line.Pages().size() >= 3; }));
    kill(write.Pid(), signal);
    const Ran stopped = Finish(write);
    EXPECT_EQ(stopped.status, 128 + signal) << stopped.err;
    EXPECT_EQ(line.Frames().back()[0], kFinish);
    EXPECT_LT(line.Pages().size(), kMega328Flash / 128);
    EXPECT_NE(stopped.err.find("tolvenar: interrupted (erased; "), std::string::npos)
        << stopped.err;
  }

  line.ClearRecords();
  Process read = Start(line, {"read", File("flash.hex")});
  ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return Count(Codes(line.Frames()), kReadBlock) >= 3; }));
  kill(read.Pid(), SIGHUP);
  EXPECT_EQ(Finish(read).status, 128 + SIGHUP);
  EXPECT_EQ(line.Frames().back()[0], kFinish);
  // Neither the read-out nor its temporary file.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    const fs::path name = entry.path().filename();
    EXPECT_TRUE(name == "image.bin" || name.extension() == ".out" || name.extension() == ".err")
        << name;
  }
}

TEST_F(CommandLine, ProgressOnlyOnATerminalAndNeverWithQuiet) {
  simulator.SetChip(sim::FactoryChip("Tiny2313"));
  Store(File("image.bin"), Pattern(kTinyFlash));
  for (const bool quiet : {false, true}) {
    pty::PseudoTerminal terminal = pty::OpenPseudoTerminal();
    ProcessOptions options;
    options.argv = {TOLVENAR_CLI, "--port", simulator.Path(), "verify", File("image.bin")};
    if (quiet) options.argv.push_back("--quiet");
    options.stdoutPath = File("run.out");
    options.stderrPath = terminal.path;
    Process process(std::move(options));
    EXPECT_EQ(process.Wait(In(kRunLimit)), 1);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal.master.Get(), buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(shown.find("100%") != std::string::npos, !quiet) << shown;
  }
  // Standard error in a file: no progress.
  const Ran ran = Tolvenar({"verify", File("image.bin")});
  EXPECT_EQ(ran.err.find('%'), std::string::npos) << ran.err;
}

TEST_F(CommandLine, WithoutPortItSaysWhichDeviceCom1Is) {
  ProcessOptions options;
  options.argv = {TOLVENAR_CLI, "info"};
  options.environment.Set("TOLVENAR_COM1", simulator.Path());
  options.stdoutPath = File("run.out");
  options.stderrPath = File("run.err");
  Process process(std::move(options));
  EXPECT_EQ(process.Wait(In(kRunLimit)), 0);
  EXPECT_EQ(ReadText(File("run.err")),
            "tolvenar: COM1 is " + simulator.Path() + " (named by TOLVENAR_COM1)\n");
}

// The help lists each command on a line of its own with what it does, and
// nothing else there: the words alone appear in the help's other text too.
TEST_F(CommandLine, HelpAndVersion) {
  const Ran help = Tolvenar({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::size_t list = help.out.find("\nSubcommands:\n");
  ASSERT_NE(list, std::string::npos) << help.out;
  std::istringstream lines(help.out.substr(list + 14));
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    std::istringstream words(line);
    std::string command;
    std::string description;
    words >> command;
    std::getline(words >> std::ws, description);
    EXPECT_FALSE(description.empty()) << line;
    listed.push_back(command);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"info", "erase", "write", "verify", "read", "fuses",
                                              "lock", "eeprom"}));
  const Ran version = Tolvenar({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tolvenar " TOLVENAR_VERSION "\n");
  EXPECT_TRUE(simulator.Frames().empty());
}

// A second Ctrl-C is from a user who will not wait for the run to close: the
// program ends at once, here while it waits out a page's acknowledgement. The
// first one says so.
TEST_F(CommandLine, ASecondCtrlCEndsTheProgramAtOnce) {
  Store(File("image.bin"), Pattern(kTinyFlash));
  // Both signals must reach the program within that wait; a run that ended
  // before them (on a busy machine) is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    sim::PtySimulator line(sim::FactoryChip("Tiny2313"));
    line.SetFaults({.withholdSecondAck = true});
    Process write = Start(line, {"write", File("image.bin")});
    ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return !line.Pages().empty(); }));
    if (write.Wait(In(0ms))) continue;
    kill(write.Pid(), SIGINT);
    const bool hinted = WaitFor(In(5s), [&] {
      return ReadText(File("run.err")).find("Ctrl-C again ends the program at once") !=
             std::string::npos;
    });
    if (write.Wait(In(0ms))) continue;
    EXPECT_TRUE(hinted) << ReadText(File("run.err"));
    kill(write.Pid(), SIGINT);
    const Ran ran = Finish(write);
    EXPECT_EQ(ran.status, 130) << ran.err;
    EXPECT_EQ(ran.err.find("interrupted"), std::string::npos) << ran.err;
    return;
  }
  FAIL() << "the run never waited long enough to be interrupted";
}

// HEX files as editors and people leave them are HEX: their records reach the
// flash, and the write's verify agrees.
TEST_F(CommandLine, WritesHexFilesAsPeopleHaveThem) {
  simulator.SetChip(sim::FactoryChip("Tiny2313"));
  const Bytes image = Pattern(300);
  const std::string hex = HexOf(image);  // CR LF, as toolchains write it
  std::string lower = hex;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  const std::pair<const char*, std::string> cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + hex},
      {"blank lines first", "\r\n\r\n" + hex},
      {"spaces first", "   " + hex},
      {"lower case", lower},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    simulator.SetChip(sim::FactoryChip("Tiny2313"));
    std::ofstream(File("image.hex"), std::ios::binary) << text;
    const Ran ran = Tolvenar({"write", File("image.hex")});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const Bytes flash = simulator.Chip()->flash;
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(image.size())),
              image);
    EXPECT_EQ(flash[image.size()], 0xFF);
  }
}

// The image is read and checked once, before the erase: a file replaced or
// removed afterwards changes neither what is written nor what it is verified
// against.
TEST_F(CommandLine, AWriteUsesTheImageItCheckedWhateverBecomesOfTheFile) {
  struct Case {
    const char* name;
    bool beforeTheFirstPage;  // else while the pages go out
    bool removed;             // else replaced
  };
  const Case cases[] = {{"replaced before the first page", true, false},
                        {"removed before the first page", true, true},
                        {"replaced during the write", false, false},
                        {"removed during the write", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PtySimulator line(sim::FactoryChip("Tiny2313"), kRealLine);
    // Answers that come late, within their read windows, hold the run at the
    // erase for as long as the file takes to change.
    if (c.beforeTheFirstPage) line.SetFaults({.replyDelay = 40ms});
    // Long enough to change the file while its pages go out.
    const Bytes image = Pattern(c.beforeTheFirstPage ? 256 : kTinyFlash);
    Store(File("image.bin"), image);
    Store(File("other.bin"), Pattern(image.size(), 2));
    Process write = Start(line, {"write", File("image.bin")});
    ASSERT_TRUE(WaitFor(In(kRunLimit), [&] {
      return c.beforeTheFirstPage ? Count(Codes(line.Frames()), kErase) > 0
                                  : line.Pages().size() >= 3;
    }));
    if (c.removed) {
      fs::remove(File("image.bin"));
    } else {
      fs::rename(File("other.bin"), File("image.bin"));
    }
    const Ran ran = Finish(write);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const Bytes flash = line.Chip()->flash;
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(image.size())),
              image);
  }
}

// A boot loader's HEX file holds the top of the flash only. Written without
// an erase over a chip that holds an application, its gaps go out as pages
// of 0xFF, which leave the application as it is, and the verify compares
// the loader's bytes alone.
TEST_F(CommandLine, ABootLoaderWrittenWithoutEraseLeavesTheApplication) {
  sim::ChipState chip = *sim::FactoryChip("Tiny2313");
  const Bytes application = Pattern(0x600);
  std::copy(application.begin(), application.end(), chip.flash.begin());
  simulator.SetChip(chip);
  const Bytes loader = Pattern(0x200, 7);
  std::ofstream(File("loader.hex"), std::ios::binary) << HexOf(loader, 0x600);

  const Ran written = Tolvenar({"write", "--no-erase", File("loader.hex")});
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  Bytes expected = application;
  expected.insert(expected.end(), loader.begin(), loader.end());
  EXPECT_EQ(simulator.Chip()->flash, expected);

  const Ran verified = Tolvenar({"verify", File("loader.hex")});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "Flash verifying completed. No errors.\n");
}

// avrdude's part names and short options, as people who come from it type them.
TEST_F(CommandLine, TakesTheNamesAndOptionsOfAvrdude) {
  struct Case {
    std::vector<std::string> args;  // after the program; @ stands for the simulator's port
    int status;
    const char* out;  // standard output starts with this
    const char* err;  // standard error is this
  };
  const Case cases[] = {
      {{"-P", "@", "-p", "m328p", "info"}, 0, "Chip:      Mega328P\n", ""},
      {{"-P", "@", "-p", "ATMEGA328P", "info"}, 0, "Chip:      Mega328P\n", ""},
      {{"-P", "@", "-p", "Mega328P", "info"}, 0, "Chip:      Mega328P\n", ""},
      {{"-P", "@", "-p", "t85", "info"},
       2,
       "",
       "tolvenar: the programmer holds a Mega328P, not the Tiny85 that --chip names\n"},
      {{"-P", "@", "-p", "M2560", "info"},
       2,
       "",
       "tolvenar: the programmer holds a Mega328P, not the Mega2560 that --chip names\n"},
      {{"-P", "@", "-p", "m999", "info"},
       2,
       "",
       "tolvenar: --chip m999: no supported chip has that name\n"},
      // -q leaves out the note of which device COM1 is.
      {{"-q", "info"}, 0, "Chip:      Mega328P\n", ""},
      {{"info", "-p", "m328p", "-q"}, 0, "Chip:      Mega328P\n", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    ProcessOptions options;
    options.argv = {TOLVENAR_CLI};
    for (const std::string& arg : c.args) {
      options.argv.push_back(arg == "@" ? simulator.Path() : arg);
    }
    options.environment.Set("TOLVENAR_COM1", simulator.Path());
    options.stdoutPath = File("run.out");
    options.stderrPath = File("run.err");
    Process process(std::move(options));
    EXPECT_EQ(process.Wait(In(kRunLimit)), c.status);
    EXPECT_TRUE(ReadText(File("run.out")).starts_with(c.out)) << ReadText(File("run.out"));
    EXPECT_EQ(ReadText(File("run.err")), c.err);
  }
}

// "-" is standard input for an image and standard output for a read-out,
// whose status line then goes to standard error.
// The Arduino Mega's 2560 by its avrdude name: a HEX file whose records run
// across the 128 KB boundary lands at its addresses and verifies, and a
// read saves all 256 KB.
TEST_F(CommandLine, AMega2560AcrossThe128KBoundary) {
  simulator.SetChip(sim::FactoryChip("Mega2560"));
  const Bytes data = Pattern(600, 7);
  constexpr std::size_t kAt = 0x20000 - 300;
  std::ofstream(File("across.hex")) << HexOf(data, kAt);

  const Ran write = Tolvenar({"-p", "m2560", "write", File("across.hex")});
  ASSERT_EQ(write.status, 0) << write.err;
  const Bytes flash = simulator.Chip()->flash;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + kAt));
  EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF),
            static_cast<std::ptrdiff_t>(flash.size() - data.size()) +
                std::count(data.begin(), data.end(), 0xFF));

  EXPECT_EQ(Tolvenar({"verify", File("across.hex")}).status, 0);
  const Ran read = Tolvenar({"read", File("all.bin")});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Contents(File("all.bin")), flash);
  EXPECT_EQ(flash.size(), 256u * 1024);
}

TEST_F(CommandLine, ADashIsStandardInputOrOutput) {
  sim::ChipState chip = *sim::FactoryChip("Tiny2313");
  simulator.SetChip(chip);
  const Bytes image = Pattern(kTinyFlash);
  std::ofstream(File("image.hex"), std::ios::binary) << HexOf(image);

  const auto run = [&](std::vector<std::string> args, const std::string& in) {
    ProcessOptions options;
    options.argv = {TOLVENAR_CLI, "--port", simulator.Path()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdinPath = in;
    options.stdoutPath = File("run.out");
    options.stderrPath = File("run.err");
    Process process(std::move(options));
    return Ran{process.Wait(In(kRunLimit)).value_or(-1), ReadText(File("run.out")),
               ReadText(File("run.err"))};
  };

  const Ran written = run({"write", "-"}, File("image.hex"));
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(simulator.Chip()->flash, image);

  const Ran read = run({"read", "-"}, "/dev/null");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Bytes(read.out.begin(), read.out.end()), image);
  EXPECT_EQ(read.err, "tolvenar: Flash reading completed.\n");

  Store(File("other.bin"), Pattern(kTinyFlash, 2));
  const Ran verified = run({"verify", "-"}, File("other.bin"));
  EXPECT_EQ(verified.status, 1) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("Flash verifying failed: 2048 errors.\n")) << verified.out;
}

}  // namespace
}  // namespace tolvenar::cli
