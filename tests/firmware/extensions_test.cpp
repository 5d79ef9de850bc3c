// The project's own firmware beyond the commands every programmer device
// answers: IDENTIFY tells the tool what it offers, SET_RATE moves the line to
// a faster rate that falls back by itself, and the EEPROM runs read and write
// the chip's EEPROM; met through the core's runs and the command line's, as a
// user's `tolvenar` meets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "firmware/firmware_fixture.h"
#include "link/firmware_probe.h"
#include "protocol/wire_codes.h"

namespace tolvenar::testing {
namespace {

using devices::CommandOutcome;

// The tool's port with a hand in it: a driver that says yes to every rate
// and changes none (the tool believes it switched, the firmware hears it at
// the old rate), and a hand on every write before it goes out.
struct PortTap {
  bool rateStuck = false;
  std::function<void(std::vector<std::uint8_t>&)> beforeWrite;
};

class TappedOpener final : public link::PortOpener {
 public:
  TappedOpener(std::unique_ptr<link::PortOpener> opener, PortTap tap)
      : opener_(std::move(opener)), tap_(std::move(tap)) {}

  link::OpenedPort Open() override {
    link::OpenedPort opened = opener_->Open();
    if (opened.port) opened.port = std::make_unique<Port>(std::move(opened.port), tap_);
    return opened;
  }

 private:
  class Port final : public link::SerialPort {
   public:
    Port(std::unique_ptr<link::SerialPort> port, const PortTap& tap)
        : port_(std::move(port)), tap_(tap) {}
    bool ReadSettings() override { return port_->ReadSettings(); }
    bool ApplySettings() override { return port_->ApplySettings(); }
    void Prepare() override { port_->Prepare(); }
    void Purge() override { port_->Purge(); }
    std::size_t Write(std::span<const std::uint8_t> bytes) override {
      if (!tap_.beforeWrite) return port_->Write(bytes);
      std::vector<std::uint8_t> written(bytes.begin(), bytes.end());
      tap_.beforeWrite(written);
      return port_->Write(written);
    }
    std::size_t Read(std::span<std::uint8_t> target) override { return port_->Read(target); }
    bool WaitForByte() override { return port_->WaitForByte(); }
    bool SetRate(std::uint32_t rate) override { return tap_.rateStuck || port_->SetRate(rate); }

   private:
    std::unique_ptr<link::SerialPort> port_;
    const PortTap& tap_;
  };

  std::unique_ptr<link::PortOpener> opener_;
  PortTap tap_;
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// `tolvenar ARGS` in this process on the rig's line, its files in the rig's
// memory.
Ran Tolvenar(FirmwareRig& rig, std::vector<std::string> args,
             std::unique_ptr<link::PortOpener> opener = nullptr) {
  args.insert(args.begin(), "tolvenar");
  const cli::ParsedCommandLine parsed = cli::ParseCommandLine(args);
  if (!parsed.request) return {parsed.exitStatus, parsed.out, parsed.err};
  if (!opener) opener = rig.PlainPortOpener();
  std::ostringstream out;
  std::ostringstream err;
  cli::Console console(out, err, {});
  const int status = cli::Run(*parsed.request, *opener, rig.files, console, "programmer");
  return {status, out.str(), err.str()};
}

// The window's way of talking, a port opened for each exchange at 115200
// baud, finds the programmer at once after a run.
void ExpectTheWindowFindsIt(FirmwareRig& rig, std::string_view chip) {
  const devices::ChipReading reading = rig.ReadChip();
  ASSERT_NE(reading.device, nullptr) << "the window's Read Chip went unanswered";
  EXPECT_EQ(reading.device->DisplayName, chip);
}

TEST_F(Firmware, IdentifyNamesWhatTheFirmwareOffersAndKeepsTheSession) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  const auto token = std::array{rig.link.Frame()[2], rig.link.Frame()[3]};

  const std::optional<link::FirmwareOffer> offer = link::Identify(rig.link);

  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->version, IDENTIFY_VERSION);
  EXPECT_TRUE(offer->eeprom);
  // A 16 MHz board makes every rate exactly.
  EXPECT_EQ(offer->Rates(), (std::vector<std::uint32_t>{1'000'000, 500'000, 250'000, 115'200}));
  EXPECT_EQ((std::array{rig.link.Frame()[2], rig.link.Frame()[3]}), token);
  // The reply went over the frame as every 8-byte reply: the next command
  // carries the token back, and the firmware still takes writes.
  EXPECT_EQ(rig.EraseChip(), CommandOutcome::Completed);
  ExpectCleanIsp(rig);
}

// A programmer that takes the question of what it offers for noise on the
// line, as this firmware did before it knew the question (any code it does
// not know): it stays silent and takes no write until the next Read Chip.
// The command line's second Read Chip brings it back, and the write goes
// through at 115200 baud as before the question existed.
TEST_F(Firmware, AProgrammerThatDoesNotKnowTheQuestionStillTakesTheWrite) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  const Bytes flash = Pattern(3000, 8);
  rig.files.files["flash.bin"] = flash;
  constexpr std::uint8_t kUnknownCode = 0x7F;
  PortTap tap{.beforeWrite = [](std::vector<std::uint8_t>& bytes) {
    if (bytes.size() == link::kFrameSize && bytes[0] == link::ToByte(link::CommandCode::Identify)) {
      bytes[0] = kUnknownCode;
    }
  }};

  const Ran ran = Tolvenar(rig, {"write", "flash.bin"},
                           std::make_unique<TappedOpener>(rig.PlainPortOpener(), tap));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), rig.harness.Target().chip->flash.begin()));
  ExpectTheWindowFindsIt(rig, "Mega328P");
  ExpectCleanIsp(rig);
}

class LineRates : public Firmware, public ::testing::WithParamInterface<const char*> {};

// At each rate (and at the fastest that holds, with no --baud) the command
// line writes and verifies the flash and the EEPROM and reads the whole
// flash; when it ends the line is back at 115200, where the window finds the
// programmer.
TEST_P(LineRates, WriteAndVerifyAtTheRateAndLeaveTheLineAt115200) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  const Bytes flash = Pattern(5000, 3);
  const Bytes eeprom = Pattern(300, 5);
  rig.files.files["flash.bin"] = flash;
  rig.files.files["eeprom.bin"] = eeprom;
  std::vector<std::string> baud;
  if (std::string_view(GetParam()) != "fastest") baud = {"--baud", GetParam()};

  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), baud.begin(), baud.end());
    return Tolvenar(rig, args);
  };
  const Ran write = run({"write", "flash.bin"});
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.err, "") << "no rate failed";
  const Ran eepromWrite = run({"eeprom", "write", "eeprom.bin"});
  EXPECT_EQ(eepromWrite.status, 0) << eepromWrite.err;
  EXPECT_EQ(eepromWrite.out,
            "EEPROM programming completed.\nEEPROM verifying completed. No errors.\n");

  // The whole flash read back: hundreds of answers in a row, each followed
  // at once by the tool's next frame.
  const Ran read = run({"read", "out.bin"});
  EXPECT_EQ(read.status, 0) << read.err;

  const sim::ChipState chip = *rig.harness.Target().chip;
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), chip.flash.begin()));
  EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), chip.eeprom.begin()));
  EXPECT_EQ(rig.files.files["out.bin"], chip.flash);
  ExpectTheWindowFindsIt(rig, "Mega328P");
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Rates, LineRates,
                         ::testing::Values("1000000", "500000", "250000", "115200", "fastest"),
                         [](const auto& info) { return std::string(info.param); });

// The switch the tool makes on its side does not take: the confirming
// exchange reaches the firmware at the old rate, as noise. Both ends return
// to 115200 (the firmware by itself), each faster rate is tried in turn, and
// the run goes on at 115200 and says so; a rate that --baud forces fails the
// run. The window finds the programmer at once either way.
TEST_F(Firmware, ALineSwitchThatDoesNotHoldFallsBackTo115200) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  const Bytes flash = Pattern(700, 9);
  rig.files.files["flash.bin"] = flash;

  const Ran ran =
      Tolvenar(rig, {"write", "flash.bin"},
               std::make_unique<TappedOpener>(rig.PlainPortOpener(),
                                              PortTap{.rateStuck = true, .beforeWrite = {}}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err,
            "tolvenar: programmer: the line did not hold at 1000000, 500000 and 250000 baud; it "
            "runs at 115200 baud\n");
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), rig.harness.Target().chip->flash.begin()));
  ExpectTheWindowFindsIt(rig, "Mega328P");

  const Ran forced =
      Tolvenar(rig, {"--baud", "500000", "verify", "flash.bin"},
               std::make_unique<TappedOpener>(rig.PlainPortOpener(),
                                              PortTap{.rateStuck = true, .beforeWrite = {}}));
  EXPECT_EQ(forced.status, 3);
  EXPECT_EQ(forced.err, "tolvenar: programmer: the line did not hold at 500000 baud\n");
  ExpectTheWindowFindsIt(rig, "Mega328P");
  ExpectCleanIsp(rig);
}

// The programmer's board resets in the middle of a fast write (its button, a
// brown-out): it starts again at 115200 and hears the tool's next page at the
// fast rate as noise. The run ends with exit 3 and says how far it got; the
// next run and the window find the programmer as always.
TEST_F(Firmware, AResetInTheMiddleOfAFastRunEndsItAndTheNextRunWorks) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  const Bytes flash = Pattern(6000, 4);
  rig.files.files["flash.bin"] = flash;
  int blocks = 0;
  PortTap tap{.beforeWrite = [&](std::vector<std::uint8_t>& bytes) {
    if (bytes.size() == link::kBlockSize && ++blocks == 20) rig.harness.ResetBoard();
  }};

  const Ran reset = Tolvenar(rig, {"write", "flash.bin"},
                             std::make_unique<TappedOpener>(rig.PlainPortOpener(), tap));
  EXPECT_EQ(reset.status, 3);
  EXPECT_EQ(reset.err,
            "tolvenar: programmer: no acknowledgement of the page at 0x0980 (erased; 19 of 47 "
            "pages written)\n");
  EXPECT_TRUE(rig.harness.IspPinsReleased());

  const Ran again = Tolvenar(rig, {"write", "flash.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), rig.harness.Target().chip->flash.begin()));
  ExpectTheWindowFindsIt(rig, "Mega328P");
  ExpectCleanIsp(rig);
}

struct EepromCase {
  const char* chip;
  std::size_t bytes;  // written: the whole EEPROM, or enough of a slow one
};

void PrintTo(const EepromCase& c, std::ostream* os) { *os << c.chip; }

class Eeprom : public Firmware, public ::testing::WithParamInterface<EepromCase> {};

// On a chip with EEPROM pages, one without (a byte at a time, timed waits),
// one whose EEPROM is smaller than a block: the bytes land and read back, a
// byte already equal is not written again, and the flash and fuses stay as
// they were.
TEST_P(Eeprom, WrittenAndReadBackLeavingEqualBytesAlone) {
  const EepromCase& c = GetParam();
  FirmwareRig rig(Target(c.chip, k16MHz));
  sim::ChipState before = *rig.harness.Target().chip;
  before.flash = Pattern(before.flash.size(), 7);
  rig.harness.SetTargetChip(before);
  ASSERT_NE(rig.ReadChip().device, nullptr);
  flash::FlashImage image{Pattern(c.bytes, 3)};
  const std::size_t eepromSize = rig.link.Sizes().eepromSize;

  EXPECT_EQ(flash::WriteEeprom(rig.Context(), image).outcome, flash::TransferOutcome::Completed);
  sim::ChipState after = *rig.harness.Target().chip;
  EXPECT_TRUE(std::equal(image.bytes.begin(), image.bytes.end(), after.eeprom.begin()));
  EXPECT_EQ(rig.harness.Target().eepromByteWrites,
            static_cast<std::uint64_t>(std::count_if(image.bytes.begin(), image.bytes.end(),
                                                     [](std::uint8_t b) { return b != 0xFF; })));
  flash::ReadEeprom(rig.Context(), [&] {
    std::unique_ptr<flash::ImageWriter> output;
    flash::CreateReadOut(rig.Context(), "eeprom.bin", output);
    return output;
  }());
  EXPECT_EQ(rig.ui.status, flash::kEepromReadText);
  EXPECT_EQ(rig.files.files["eeprom.bin"].size(), eepromSize);
  EXPECT_TRUE(
      std::equal(image.bytes.begin(), image.bytes.end(), rig.files.files["eeprom.bin"].begin()));

  image.bytes[0] ^= 0x10;
  image.bytes.back() ^= 0x01;
  const std::uint64_t writes = rig.harness.Target().eepromByteWrites;
  EXPECT_EQ(flash::WriteEeprom(rig.Context(), image).outcome, flash::TransferOutcome::Completed);
  EXPECT_EQ(rig.harness.Target().eepromByteWrites, writes + 2);
  EXPECT_EQ(flash::VerifyEeprom(rig.Context(), image).errors, 0);

  after = *rig.harness.Target().chip;
  EXPECT_EQ(after.flash, before.flash);
  EXPECT_EQ((std::array{after.lowFuse, after.highFuse, after.extendedFuse, after.lock}),
            (std::array{before.lowFuse, before.highFuse, before.extendedFuse, before.lock}));
  ExpectCleanIsp(rig);
}

INSTANTIATE_TEST_SUITE_P(Chips, Eeprom,
                         ::testing::Values(EepromCase{"Mega328P", 1024}, EepromCase{"Mega16", 100},
                                           EepromCase{"Tiny13", 64}),
                         [](const auto& info) { return std::string(info.param.chip); });

// A HEX file of the EEPROM with a gap: the bytes of the gap keep what the
// EEPROM held (an EEPROM byte written 0xFF would be erased), and a verify
// compares only the file's records.
TEST_F(Firmware, AnEepromFileWithAGapLeavesTheGapAsItWas) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  sim::ChipState chip = *rig.harness.Target().chip;
  chip.eeprom = Pattern(chip.eeprom.size(), 11);
  rig.harness.SetTargetChip(chip);
  const Bytes held = chip.eeprom;
  // Records at 0x0000-0x000F and 0x0100-0x010F.
  const std::string hex =
      ":10000000000102030405060708090A0B0C0D0E0F78\n"
      ":10010000101112131415161718191A1B1C1D1E1F77\n"
      ":00000001FF\n";
  rig.files.files["gap.hex"] = Bytes(hex.begin(), hex.end());

  const Ran ran = Tolvenar(rig, {"eeprom", "write", "gap.hex"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const Bytes now = rig.harness.Target().chip->eeprom;
  for (std::size_t a = 0; a < now.size(); ++a) {
    const bool record = a < 0x10 || (a >= 0x100 && a < 0x110);
    const std::uint8_t wanted =
        record ? static_cast<std::uint8_t>(a < 0x10 ? a : 0x10 + (a - 0x100)) : held[a];
    ASSERT_EQ(now[a], wanted) << "at " << a;
  }
  EXPECT_EQ(Tolvenar(rig, {"eeprom", "verify", "gap.hex"}).status, 0);
}

// A locked chip (LB1 programmed) takes no EEPROM write, and the write is not
// acknowledged as done.
TEST_F(Firmware, ALockedChipTakesNoEepromWrite) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  ASSERT_NE(rig.ReadChip().device, nullptr);
  ASSERT_EQ(rig.WriteLockBits(BitsOf(0, 0, 0, 0xFE)), CommandOutcome::Completed);
  ASSERT_NE(rig.ReadChip().device, nullptr);

  EXPECT_EQ(flash::WriteEeprom(rig.Context(), flash::FlashImage{Pattern(64)}).outcome,
            flash::TransferOutcome::NoAnswer);
  EXPECT_EQ(rig.harness.Target().chip->eeprom, Bytes(1024, 0xFF));
}

// The erase clears the EEPROM unless EESAVE is programmed, and the command
// line says which.
TEST_F(Firmware, TheEraseKeepsTheEepromOnlyWithEesave) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  sim::ChipState chip = *rig.harness.Target().chip;
  chip.eeprom = Pattern(chip.eeprom.size(), 2);
  chip.highFuse &= 0xF7;  // EESAVE programmed
  rig.harness.SetTargetChip(chip);

  const Ran kept = Tolvenar(rig, {"erase"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "Device erased.\nThe EEPROM was kept: EESAVE is programmed.\n");
  EXPECT_EQ(rig.harness.Target().chip->eeprom, chip.eeprom);

  chip.highFuse |= 0x08;
  rig.harness.SetTargetChip(chip);
  const Ran cleared = Tolvenar(rig, {"erase"});
  EXPECT_EQ(cleared.out,
            "Device erased.\nThe erase cleared the EEPROM too: EESAVE is unprogrammed.\n");
  EXPECT_EQ(rig.harness.Target().chip->eeprom, Bytes(chip.eeprom.size(), 0xFF));
}

}  // namespace
}  // namespace tolvenar::testing
