// The simulated device's rules, in memory: bytes in, answers out.
#include "simulator/programmer_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/device_catalogue.h"
#include "simulator/datasheet.h"
#include "support/catalogue_chips.h"
#include "support/flash_pattern.h"
#include "support/frames.h"

namespace tolvenar::sim {

void PrintTo(const Answer& answer, std::ostream* out) {
  constexpr std::array kKinds{"Reply", "FrameAck", "PageAck"};
  *out << kKinds[static_cast<std::size_t>(answer.kind)] << ::testing::PrintToString(answer.bytes);
}

namespace {

using link::CommandCode;
using link::CommandFrame;
using link::ToByte;
using Bytes = std::vector<std::uint8_t>;
using Kind = Answer::Kind;

using testing::Frame;
using testing::PageFrame;

using testing::Pattern;

ChipState ChipWithFlash(Bytes flash) {
  ChipState chip = *FactoryChip("Mega32");
  chip.flash = std::move(flash);
  return chip;
}

// The answers that these bytes bring, fed as the line delivers them.
std::vector<Answer> Feed(ProgrammerDevice& device, std::span<const std::uint8_t> bytes) {
  std::vector<Answer> answers;
  for (const std::uint8_t byte : bytes) {
    if (auto answer = device.Receive(byte)) answers.push_back(std::move(*answer));
  }
  return answers;
}

// The reply to one frame; a failure unless exactly one reply comes.
Bytes Exchange(ProgrammerDevice& device, const CommandFrame& frame) {
  const std::vector<Answer> answers = Feed(device, frame);
  if (answers.size() != 1 || answers[0].kind != Kind::Reply) {
    ADD_FAILURE() << "code " << int{frame[0]} << " answered " << ::testing::PrintToString(answers);
    return {};
  }
  return answers[0].bytes;
}

Bytes ReadChipReply(ProgrammerDevice& device) {
  return Exchange(device, Frame(CommandCode::ReadChip));
}

// A whole page write: the answers to the frame and then to the data.
std::vector<Answer> WritePage(ProgrammerDevice& device, std::span<const std::uint8_t> data) {
  std::vector<Answer> answers = Feed(device, PageFrame(static_cast<std::uint8_t>(data.size())));
  for (Answer& answer : Feed(device, data)) answers.push_back(std::move(answer));
  return answers;
}

const std::vector<Answer> kBothAcks{{Kind::FrameAck, {0x06}}, {Kind::PageAck, {0x06}}};

// ---- the factory chips ----

// Every chip of the table comes out of the factory erased and unlocked, with
// the factory fuses in its Read Chip reply, and a flash of the size its second
// signature byte gives (0x9n: 2^n KiB), which catches a size mistyped in the
// table. What the factory fuses select is checked by the clock tests.
TEST(FactoryChips, ComeErasedWithTheirFactoryBytes) {
  for (const std::string_view name : testing::CatalogueChipNames()) {
    SCOPED_TRACE(std::string(name));
    const auto chip = FactoryChip(name);
    ASSERT_TRUE(chip.has_value()) << "the simulated devices do not know the chip";
    EXPECT_EQ(chip->signature, devices::DeviceCatalogue::FindByName(name)->Signature);
    EXPECT_EQ(chip->flash.size(), 1024u << (chip->signature[1] & 0x0F));
    EXPECT_EQ(chip->flash, Bytes(chip->flash.size(), 0xFF)) << "erased";

    ProgrammerDevice programmer(chip);
    const Bytes reply = ReadChipReply(programmer);
    ASSERT_EQ(reply.size(), 8u);
    const auto& factory = sim::FindDatasheet(name)->factoryFuses;
    EXPECT_EQ((Bytes{reply[4], reply[5], reply[6], reply[7]}),
              (Bytes{factory[0], factory[1], factory[2], 0xFF}));
  }
  EXPECT_FALSE(FactoryChip("Mega8").has_value()) << "the display name has a space";
}

TEST(FactoryChipNames, AreTheCatalogueChipsInOrderAndNoOthers) {
  EXPECT_EQ(FactoryChipNames(), testing::CatalogueChipNames());
}

// ---- the rules ----

TEST(ProgrammerDevice, WrittenFusesReadBack) {
  ProgrammerDevice device(FactoryChip("Mega88"));
  const CommandFrame write = Frame(CommandCode::WriteFuses, {{4, 0xE2}, {5, 0xD7}, {6, 0xFD}});
  EXPECT_EQ(Exchange(device, write), Bytes(write.begin(), write.end())) << "echoed";
  EXPECT_EQ(ReadChipReply(device), (Bytes{1, 0x1E, 0x93, 0x0A, 0xE2, 0xD7, 0xFD, 0xFF}));
}

TEST(ProgrammerDevice, LockBitsOnlyClearUntilEraseRestoresThemAndTheFlash) {
  ProgrammerDevice device(ChipWithFlash(Pattern(300)));
  Exchange(device, Frame(CommandCode::WriteLockBits, {{7, 0xFC}}));
  Exchange(device, Frame(CommandCode::WriteLockBits, {{7, 0xFB}}));
  Exchange(device, Frame(CommandCode::WriteLockBits, {{7, 0xFF}}));  // cannot set bits again
  EXPECT_EQ(ReadChipReply(device).at(7), 0xF8);

  Exchange(device, Frame(CommandCode::EraseChip));
  EXPECT_EQ(ReadChipReply(device).at(7), 0xFF);
  EXPECT_EQ(device.Chip()->flash, Bytes(300, 0xFF));
  EXPECT_EQ(device.Chip()->lowFuse, 0xE1) << "erase leaves the fuses alone";
}

TEST(ProgrammerDevice, PagesLandAtRunAddressesAndOnlyClearBits) {
  Bytes flash(10, 0xFF);
  flash[4] = flash[5] = flash[6] = flash[7] = 0x0F;
  ProgrammerDevice device(ChipWithFlash(flash));

  const std::array<Bytes, 3> pages{
      {{0x12, 0x34, 0x56, 0x78}, {0xF1, 0xFF, 0x00, 0x3C}, {0xA5, 0x5A, 0x11, 0x22}}};
  for (const auto& page : pages) EXPECT_EQ(WritePage(device, page), kBothAcks);
  // The third page runs past the end of the 10-byte flash; its tail is dropped.
  EXPECT_EQ(device.Chip()->flash,
            (Bytes{0x12, 0x34, 0x56, 0x78, 0x01, 0x0F, 0x00, 0x0C, 0xA5, 0x5A}));
  EXPECT_THAT(device.Pages(), ::testing::ElementsAreArray(pages));

  // A new run starts at address 0 again.
  Exchange(device, Frame(CommandCode::FinishTransfer));
  EXPECT_EQ(WritePage(device, Bytes{0x02}), kBothAcks);
  EXPECT_EQ(device.Chip()->flash.at(0), 0x02);

  // A page of no bytes is acknowledged once and takes no data: the next
  // bytes are a frame.
  EXPECT_EQ(WritePage(device, {}), (std::vector<Answer>{{Kind::FrameAck, {0x06}}}));
  EXPECT_EQ(ReadChipReply(device).size(), 8u);
  EXPECT_EQ(device.Pages().size(), 4u);

  device.ClearRecords();
  EXPECT_TRUE(device.Pages().empty());
  EXPECT_TRUE(device.Frames().empty());
}

TEST(ProgrammerDevice, ProgrammingObeysLockBit1Only) {
  struct Case {
    std::uint8_t lock;
    bool programs;
  };
  for (const Case c : {Case{0xFE, false}, Case{0xFC, false}, Case{0xFD, true}}) {
    SCOPED_TRACE(::testing::Message() << "lock " << std::hex << int{c.lock});
    ProgrammerDevice device(ChipWithFlash(Bytes(4, 0xFF)));
    Exchange(device, Frame(CommandCode::WriteLockBits, {{7, c.lock}}));
    EXPECT_EQ(WritePage(device, Bytes{1, 2, 3, 4}), kBothAcks) << "acknowledged all the same";
    EXPECT_EQ(device.Chip()->flash, c.programs ? (Bytes{1, 2, 3, 4}) : Bytes(4, 0xFF));
    EXPECT_EQ(device.Pages().size(), 1u);
  }
}

TEST(ProgrammerDevice, ReadRunsStartAtZeroAfterAnyOtherCode) {
  constexpr auto kWord = CommandCode::ReadWord;
  constexpr auto kBlock = CommandCode::ReadBlock;
  struct Case {
    const char* what;
    std::vector<CommandCode> codes;
    std::size_t lastAddress;  // where the last read must have come from
  };
  const std::vector<Case> cases{
      {"words walk on", {kWord, kWord, kWord}, 4},
      {"blocks walk on", {kBlock, kBlock, kBlock}, 256},
      {"finish ends a run", {kWord, kWord, CommandCode::FinishTransfer, kWord}, 0},
      {"read chip ends a run", {kBlock, CommandCode::ReadChip, kBlock}, 0},
      {"words after blocks", {kBlock, kBlock, kWord}, 0},
      {"blocks after words", {kWord, kBlock, kBlock}, 128},
      {"unknown code ends a run", {kWord, static_cast<CommandCode>(9), kWord}, 0},
  };
  const Bytes flash = Pattern(1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgrammerDevice device(ChipWithFlash(flash));
    Bytes last;
    for (const CommandCode code : c.codes) last = Exchange(device, Frame(code));
    const auto from = flash.begin() + static_cast<std::ptrdiff_t>(c.lastAddress);
    EXPECT_EQ(last, Bytes(from, from + static_cast<std::ptrdiff_t>(last.size())));
  }

  // Replacing the chip starts over as well.
  ProgrammerDevice device(ChipWithFlash(flash));
  Exchange(device, Frame(kWord));
  device.SetChip(ChipWithFlash(flash));
  EXPECT_EQ(Exchange(device, Frame(kWord)), (Bytes{flash[0], flash[1]}));
}

TEST(ProgrammerDevice, ReadsPastTheEndGiveErasedBytes) {
  const Bytes flash = Pattern(130);
  ProgrammerDevice device(ChipWithFlash(flash));
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadBlock)),
            Bytes(flash.begin(), flash.begin() + 128));
  Bytes second(128, 0xFF);
  second[0] = flash[128];
  second[1] = flash[129];
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadBlock)), second);
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadBlock)), Bytes(128, 0xFF));
}

TEST(ProgrammerDevice, WithoutChipEveryCommandIsStillAnswered) {
  ProgrammerDevice device;
  EXPECT_EQ(ReadChipReply(device), (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  for (const std::uint8_t code : {0, 2, 3, 4, 8, 0xFF}) {
    SCOPED_TRACE(int{code});
    CommandFrame frame{code, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(Exchange(device, frame), Bytes(frame.begin(), frame.end())) << "echoed";
  }
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadBlock)), Bytes(128, 0xFF));
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadWord)), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(WritePage(device, Bytes(64, 0x00)), kBothAcks);
  EXPECT_FALSE(device.Chip().has_value());
  EXPECT_EQ(device.Frames().size(), 10u);
}

// The pseudo-terminal server calls Silence() once the line has been quiet for
// Patience(); here it is called straight away.
TEST(ProgrammerDevice, SilencesMeanWhatTheTimingContractSays) {
  ProgrammerDevice device(ChipWithFlash(Bytes(8, 0xFF)));
  const Bytes readChip = ReadChipReply(device);
  EXPECT_FALSE(device.Patience().has_value()) << "between frames the device waits for good";

  // A frame cut short is dropped: had these three bytes stayed, the read-chip
  // frame after them would write the fuses.
  const CommandFrame fuses = Frame(CommandCode::WriteFuses, {{1, 0xAA}});
  EXPECT_TRUE(Feed(device, std::span(fuses).first(3)).empty());
  EXPECT_EQ(device.Patience(), kMidMessagePatience);
  device.Silence();
  EXPECT_FALSE(device.Patience().has_value());
  EXPECT_EQ(ReadChipReply(device), readChip);

  // A page that does not begin in time is broken: its bytes still count toward
  // its length, so that none of them is taken for a frame, and it is neither
  // programmed nor acknowledged; its run takes no further page.
  EXPECT_EQ(Feed(device, PageFrame(8)), (std::vector<Answer>{{Kind::FrameAck, {0x06}}}));
  EXPECT_EQ(device.Patience(), kPageStartPatience);
  device.Silence();
  EXPECT_EQ(device.Patience(), kPageAbandonPatience);
  EXPECT_TRUE(Feed(device, Frame(CommandCode::EraseChip)).empty());
  EXPECT_TRUE(Feed(device, PageFrame(8)).empty());
  EXPECT_EQ(ReadChipReply(device), readChip) << "another code ends the run";

  // A page that pauses: the frame after it completes the page, then starts a
  // frame of its own that is dropped.
  Feed(device, PageFrame(8));
  Feed(device, Bytes{0, 0, 0});
  EXPECT_EQ(device.Patience(), kMidMessagePatience);
  device.Silence();
  EXPECT_EQ(device.Patience(), kPageAbandonPatience);
  EXPECT_TRUE(Feed(device, Frame(CommandCode::ReadChip)).empty());
  EXPECT_EQ(device.Patience(), kMidMessagePatience);
  device.Silence();
  EXPECT_EQ(ReadChipReply(device), readChip);

  // A broken page given up after kPageAbandonPatience: the next byte starts a frame.
  Feed(device, PageFrame(8));
  device.Silence();
  device.Silence();
  EXPECT_EQ(ReadChipReply(device), readChip);

  // Straight after the first acknowledgement, as when it was never sent.
  Feed(device, PageFrame(8));
  device.Resync();
  EXPECT_EQ(ReadChipReply(device), readChip);

  EXPECT_TRUE(device.Pages().empty());
  EXPECT_EQ(device.Chip()->flash, Bytes(8, 0xFF));
}

// A run left idle is neither continued nor restarted behind the tool's back:
// its next exchange goes unanswered until another code (the tool's
// FinishTransfer) ends it.
TEST(ProgrammerDevice, AnIdleRunRefusesItsNextExchange) {
  const Bytes flash = Pattern(256);
  ProgrammerDevice device(ChipWithFlash(flash));
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadWord)), (Bytes{flash[0], flash[1]}));
  EXPECT_EQ(device.Patience(), kRunIdlePatience);
  device.Silence();
  EXPECT_FALSE(device.Patience().has_value());
  EXPECT_TRUE(Feed(device, Frame(CommandCode::ReadWord)).empty());
  Exchange(device, Frame(CommandCode::FinishTransfer));
  EXPECT_EQ(Exchange(device, Frame(CommandCode::ReadWord)), (Bytes{flash[0], flash[1]}));
}

}  // namespace
}  // namespace tolvenar::sim
