// The command-line program end to end: the built tolvenar against the
// simulated programmer on a pseudo-terminal, its exit statuses, what it
// prints, what it puts on the wire and what it leaves in the chip and on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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
  EXPECT_EQ(Codes(simulator.Frames()), (std::vector<std::uint8_t>{kReadChip}));

  const Ran json = Tolvenar({"info", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(
      json.out.find("{\"chip\": \"Mega328P\", \"signature\": \"1E 95 0F\", \"low\": \"0x62\", "
                    "\"high\": \"0xD9\", \"extended\": \"0xFF\""),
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
            "Device erased.\nFlash programming completed.\nFlash verifying completed. No "
            "errors.\n");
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

class Refusals : public CommandLine, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SendNothingButTheReadChip) {
  Bytes elf = Pattern(200);
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
  Store(File("firmware.elf"), elf);
  std::ofstream(File("broken.hex")) << ":100000000C9434000C944F000C944F000C944F00B9\n:1000";
  Store(File("large.bin"), Bytes(kMega328Flash + 1, 0x00));

  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    if (arg.starts_with("@")) arg = File(arg.substr(1));
  }
  const Ran ran = Tolvenar(args);
  EXPECT_EQ(ran.status, 2) << ran.err;
  EXPECT_NE(ran.err.find(GetParam().says), std::string::npos) << ran.err;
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
        Refusal{"MissingFile", {"write", "@missing.bin"}, "Can`t open file.", kReadChipOnly},
        Refusal{"MalformedHex", {"write", "@broken.hex"}, "not valid Intel HEX", kReadChipOnly},
        Refusal{"Elf", {"verify", "@firmware.elf"}, "ELF", kReadChipOnly},
        Refusal{
            "LargerThanTheFlash", {"write", "@large.bin"}, "File size is greater", kReadChipOnly},
        Refusal{"UnwritableReadOut",
                {"read", "@no/such/folder/flash.bin"},
                "Can`t open file.",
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

TEST_F(CommandLine, EraseNeedsNoQuestion) {
  sim::ChipState chip = *sim::FactoryChip("Mega328P");
  chip.flash = Pattern(kMega328Flash);
  simulator.SetChip(chip);
  const Ran ran = Tolvenar({"--quiet", "erase"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Device erased.\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(simulator.Chip()->flash, Bytes(kMega328Flash, 0xFF));
}

// A device that fails ends the run with status 3, never a hang.
struct DeviceFault {
  const char* name;
  sim::Faults faults;
  const char* says;
};

class FailingDevices : public CommandLine, public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(FailingDevices, EndTheRunWithStatus3) {
  Store(File("image.bin"), Pattern(kMega328Flash));
  // The fault from the first exchange on, or in the middle of the write: on a
  // line paced as the real one, the run is far from its end then.
  for (const bool fromStart : {true, false}) {
    sim::PtySimulator line(sim::FactoryChip("Mega328P"), kRealLine);
    line.SetFaults(fromStart ? GetParam().faults : sim::Faults{});
    Process process = Start(line, {"write", File("image.bin")});
    if (!fromStart) {
      ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return line.Pages().size() >= 2; }));
      line.SetFaults(GetParam().faults);
    }
    const Ran ran = Finish(process);
    EXPECT_EQ(ran.status, 3) << (fromStart ? "from the start: " : "later: ") << ran.err;
    EXPECT_NE(ran.err.find(GetParam().says), std::string::npos) << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingDevices,
    ::testing::Values(DeviceFault{"Silent", {.silent = true}, "Programmer does not answer."},
                      DeviceFault{
                          "AnswersPartly", {.answerOnly = 3}, "Programmer does not answer."},
                      DeviceFault{"WithholdsAcknowledgements",
                                  {.withholdSecondAck = true},
                                  "Programmer does not answer."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLine, APortThatGoesAwayEndsTheRunWithStatus3) {
  std::optional<sim::PtySimulator> line(std::in_place, sim::FactoryChip("Mega328P"), kRealLine);
  Store(File("image.bin"), Pattern(kMega328Flash));
  Process process = Start(*line, {"write", File("image.bin")});
  ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return line->Pages().size() >= 2; }));
  line.reset();  // the adapter pulled out
  const Ran ran = Finish(process);
  EXPECT_EQ(ran.status, 3) << ran.err;

  Process missing = Start(File("ttyUSB9"), {"info"});
  const Ran gone = Finish(missing);
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.err.find("Can`t open COM1 port."), std::string::npos) << gone.err;
  EXPECT_NE(gone.err.find(File("ttyUSB9")), std::string::npos) << gone.err;
}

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

TEST_F(CommandLine, CtrlCClosesTheRunAndLeavesNoReadOut) {
  sim::PtySimulator line(sim::FactoryChip("Mega328P"), kRealLine);
  Store(File("image.bin"), Pattern(kMega328Flash));

  Process write = Start(line, {"write", File("image.bin")});
  ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return line.Pages().size() >= 3; }));
  kill(write.Pid(), SIGINT);
  const Ran stopped = Finish(write);
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_EQ(line.Frames().back()[0], kFinish);
  EXPECT_LT(line.Pages().size(), kMega328Flash / 128);

  line.ClearRecords();
  Process read = Start(line, {"read", File("flash.hex")});
  ASSERT_TRUE(WaitFor(In(kRunLimit), [&] { return Count(Codes(line.Frames()), kReadBlock) >= 3; }));
  kill(read.Pid(), SIGINT);
  EXPECT_EQ(Finish(read).status, 130);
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

TEST_F(CommandLine, HelpAndVersion) {
  const Ran help = Tolvenar({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"info", "erase", "write", "verify", "read", "fuses", "lock"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  const Ran version = Tolvenar({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tolvenar " TOLVENAR_VERSION "\n");
  EXPECT_TRUE(simulator.Frames().empty());
}

}  // namespace
}  // namespace tolvenar::cli
