// The simulated programmer as the tool meets it: through the slave side of its
// pseudo-terminal, opened with plain POSIX calls.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "link/unique_fd.h"
#include "link/wire_format.h"
#include "simulator/programmer_simulator.h"

namespace tolvenar::sim {
namespace {

using link::CommandCode;
using link::CommandFrame;
using link::ToByte;
using link::UniqueFd;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Long enough for any answer on a loaded machine; only a hang reaches it.
constexpr milliseconds kPatience{3000};
// How long a missing answer is watched for: well past any answer of an
// unpaced device, well short of the 50 ms resync.
constexpr milliseconds kQuietWindow{150};

CommandFrame Frame(CommandCode code,
                   std::initializer_list<std::pair<std::size_t, std::uint8_t>> at = {}) {
  CommandFrame frame{};
  frame[link::kCodeByte] = ToByte(code);
  for (const auto& [index, value] : at) frame[index] = value;
  return frame;
}

CommandFrame PageFrame(std::uint8_t length) {
  return Frame(CommandCode::WritePage, {{link::kPageLengthByte, length}});
}

// Bytes that tell every address apart from its neighbours and from the
// same offset of other blocks.
Bytes Pattern(std::size_t size) {
  Bytes flash(size);
  for (std::size_t a = 0; a < size; ++a)
    flash[a] = static_cast<std::uint8_t>(a * 31 + (a >> 7) * 7 + 1);
  return flash;
}

ChipState ChipWithFlash(Bytes flash) {
  ChipState chip = *FactoryChip("Mega32");
  chip.flash = std::move(flash);
  return chip;
}

// The slave side as a serial port.
class Port {
 public:
  explicit Port(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!fd_.Valid()) return;
    termios tio{};
    ::tcgetattr(fd_.Get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_.Get(), TCSANOW, &tio);
  }

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  void Send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::write(fd_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to count bytes, as many as arrive before the wait runs out.
  Bytes Receive(std::size_t count, milliseconds wait = kPatience) {
    Bytes got;
    const auto deadline = Clock::now() + wait;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd fd{fd_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<std::uint8_t, 256> chunk{};
      const ssize_t n = ::read(fd_.Get(), chunk.data(), std::min(chunk.size(), count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
  }

  bool Quiet(milliseconds window = kQuietWindow) { return Receive(1, window).empty(); }

  Bytes Exchange(const CommandFrame& frame) {
    Send(frame);
    return Receive(link::ReplySize(frame[link::kCodeByte]));
  }

  // A whole page write; returns how many acknowledgements came.
  int WritePage(std::span<const std::uint8_t> data) {
    Send(PageFrame(static_cast<std::uint8_t>(data.size())));
    if (Receive(1).size() != 1) return 0;
    if (data.empty()) return 1;
    Send(data);
    return 1 + static_cast<int>(Receive(1).size());
  }

 private:
  UniqueFd fd_;
};

Bytes ReadChipReply(Port& port) { return port.Exchange(Frame(CommandCode::ReadChip)); }

struct FactoryCase {
  const char* name;
  std::array<std::uint8_t, 3> signature;
  std::size_t flashSize;
  std::uint8_t low, high, extended;
};

TEST(SimulatorChipTest, ReadChipReportsEachFactoryChip) {
  const std::array<FactoryCase, 9> cases{{
      {"Tiny2313", {0x1E, 0x91, 0x0A}, 2048, 0x64, 0xDF, 0xFF},
      {"Mega48", {0x1E, 0x92, 0x05}, 4096, 0x62, 0xDF, 0xFF},
      {"Mega88", {0x1E, 0x93, 0x0A}, 8192, 0x62, 0xDF, 0xF9},
      {"Mega168", {0x1E, 0x94, 0x06}, 16384, 0x62, 0xDF, 0xF9},
      {"Mega 8", {0x1E, 0x93, 0x07}, 8192, 0xE1, 0xD9, 0xFF},
      {"Mega16", {0x1E, 0x94, 0x03}, 16384, 0xE1, 0x99, 0xFF},
      {"Mega32", {0x1E, 0x95, 0x02}, 32768, 0xE1, 0x99, 0xFF},
      {"Mega8535", {0x1E, 0x93, 0x08}, 8192, 0xE1, 0xD9, 0xFF},
      {"Mega8515", {0x1E, 0x93, 0x06}, 8192, 0xE1, 0xD9, 0xFF},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chip = FactoryChip(c.name);
    ASSERT_TRUE(chip.has_value());
    EXPECT_EQ(chip->flash, Bytes(c.flashSize, 0xFF));

    PtySimulator sim(chip);
    Port port(sim.Path());
    ASSERT_TRUE(port.Valid());
    const Bytes reply = ReadChipReply(port);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_THAT(std::span(reply).subspan(1),
                testing::ElementsAre(c.signature[0], c.signature[1], c.signature[2], c.low, c.high,
                                     c.extended, 0xFF));
  }
  EXPECT_EQ(FactoryChipNames().size(), cases.size());
  EXPECT_FALSE(FactoryChip("Mega64").has_value());
}

class SimulatorTest : public testing::Test {
 protected:
  void Start(std::optional<ChipState> chip, Pacing pacing = {}) {
    sim_.emplace(std::move(chip), pacing);
    port_.emplace(sim_->Path());
    ASSERT_TRUE(port_->Valid());
  }
  Bytes Flash() const { return sim_->Chip()->flash; }

  // Declared before the port so that the port closes first.
  std::optional<PtySimulator> sim_;
  std::optional<Port> port_;
};

TEST_F(SimulatorTest, WrittenFusesReadBack) {
  Start(FactoryChip("Mega88"));
  const CommandFrame write = Frame(CommandCode::WriteFuses, {{4, 0xE2}, {5, 0xD7}, {6, 0xFD}});
  EXPECT_EQ(port_->Exchange(write), Bytes(write.begin(), write.end()));
  EXPECT_EQ(ReadChipReply(*port_), (Bytes{1, 0x1E, 0x93, 0x0A, 0xE2, 0xD7, 0xFD, 0xFF}));
}

TEST_F(SimulatorTest, LockBitsOnlyClearUntilEraseRestoresThemAndTheFlash) {
  Start(ChipWithFlash(Pattern(300)));
  port_->Exchange(Frame(CommandCode::WriteLockBits, {{7, 0xFC}}));
  port_->Exchange(Frame(CommandCode::WriteLockBits, {{7, 0xFB}}));
  port_->Exchange(Frame(CommandCode::WriteLockBits, {{7, 0xFF}}));  // cannot set bits again
  EXPECT_EQ(ReadChipReply(*port_).at(7), 0xF8);

  port_->Exchange(Frame(CommandCode::EraseChip));
  EXPECT_EQ(ReadChipReply(*port_).at(7), 0xFF);
  EXPECT_EQ(Flash(), Bytes(300, 0xFF));
  EXPECT_EQ(sim_->Chip()->lowFuse, 0xE1) << "erase leaves the fuses alone";
}

TEST_F(SimulatorTest, PagesLandAtRunAddressesAndOnlyClearBits) {
  Bytes flash(10, 0xFF);
  flash[4] = flash[5] = flash[6] = flash[7] = 0x0F;
  Start(ChipWithFlash(flash));

  const std::array<Bytes, 3> pages{
      {{0x12, 0x34, 0x56, 0x78}, {0xF1, 0xFF, 0x00, 0x3C}, {0xA5, 0x5A, 0x11, 0x22}}};
  for (const auto& page : pages) EXPECT_EQ(port_->WritePage(page), 2);
  // The third page runs past the end of the 10-byte flash; its tail is dropped.
  EXPECT_EQ(Flash(), (Bytes{0x12, 0x34, 0x56, 0x78, 0x01, 0x0F, 0x00, 0x0C, 0xA5, 0x5A}));
  EXPECT_THAT(sim_->Pages(), testing::ElementsAreArray(pages));

  // A new run starts at address 0 again.
  port_->Exchange(Frame(CommandCode::FinishTransfer));
  EXPECT_EQ(port_->WritePage(Bytes{0x02}), 2);
  EXPECT_EQ(Flash().at(0), 0x02);

  // A page of no bytes is only acknowledged once and takes no data.
  EXPECT_EQ(port_->WritePage({}), 1);
  EXPECT_EQ(ReadChipReply(*port_).size(), 8u);
}

TEST_F(SimulatorTest, ProgrammingObeysLockBit1Only) {
  struct Case {
    std::uint8_t lock;
    bool programs;
  };
  for (const Case c : {Case{0xFE, false}, Case{0xFC, false}, Case{0xFD, true}}) {
    SCOPED_TRACE(testing::Message() << "lock " << std::hex << int{c.lock});
    Start(ChipWithFlash(Bytes(4, 0xFF)));
    port_->Exchange(Frame(CommandCode::WriteLockBits, {{7, c.lock}}));
    EXPECT_EQ(port_->WritePage(Bytes{1, 2, 3, 4}), 2) << "acknowledged all the same";
    EXPECT_EQ(Flash(), c.programs ? (Bytes{1, 2, 3, 4}) : Bytes(4, 0xFF));
    EXPECT_EQ(sim_->Pages().size(), 1u);
  }
}

TEST_F(SimulatorTest, ReadRunsStartAtZeroAfterAnyOtherCode) {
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
    Start(ChipWithFlash(flash));
    Bytes last;
    for (const CommandCode code : c.codes) last = port_->Exchange(Frame(code));
    const auto from = flash.begin() + static_cast<std::ptrdiff_t>(c.lastAddress);
    EXPECT_EQ(last, Bytes(from, from + static_cast<std::ptrdiff_t>(last.size())));
  }

  // Replacing the chip starts over as well.
  Start(ChipWithFlash(flash));
  port_->Exchange(Frame(kWord));
  sim_->SetChip(ChipWithFlash(flash));
  EXPECT_EQ(port_->Exchange(Frame(kWord)), (Bytes{flash[0], flash[1]}));
}

TEST_F(SimulatorTest, ReadsPastTheEndGiveErasedBytes) {
  const Bytes flash = Pattern(130);
  Start(ChipWithFlash(flash));
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadBlock)),
            Bytes(flash.begin(), flash.begin() + 128));
  Bytes second(128, 0xFF);
  second[0] = flash[128];
  second[1] = flash[129];
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadBlock)), second);
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadBlock)), Bytes(128, 0xFF));
}

TEST_F(SimulatorTest, WithoutChipEveryCommandIsStillAnswered) {
  Start(std::nullopt);
  EXPECT_EQ(ReadChipReply(*port_), (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  for (const std::uint8_t code : {0, 2, 3, 4, 8, 0xFF}) {
    SCOPED_TRACE(int{code});
    CommandFrame frame{code, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(port_->Exchange(frame), Bytes(frame.begin(), frame.end())) << "echoed";
  }
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadBlock)), Bytes(128, 0xFF));
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadWord)), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(port_->WritePage(Bytes(64, 0x00)), 2);
  EXPECT_FALSE(sim_->Chip().has_value());
  EXPECT_EQ(sim_->Frames().size(), 10u);
}

TEST_F(SimulatorTest, SilentDeviceRecordsFramesButNeitherAnswersNorActs) {
  Start(FactoryChip("Mega32"));
  sim_->SetFaults({.silent = true});
  const CommandFrame fuses = Frame(CommandCode::WriteFuses, {{4, 0x00}});
  const CommandFrame readChip = Frame(CommandCode::ReadChip);
  port_->Send(fuses);
  // Sent at once, so that the resync cannot hide it: the bytes after a page
  // frame are taken as the next frame, not as page data.
  port_->Send(PageFrame(8));
  port_->Send(readChip);
  EXPECT_TRUE(port_->Quiet());
  sim_->SetFaults({});
  EXPECT_EQ(ReadChipReply(*port_), (Bytes{1, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}));
  EXPECT_THAT(sim_->Frames(), testing::ElementsAre(fuses, PageFrame(8), readChip, readChip));
  EXPECT_TRUE(sim_->Pages().empty());

  sim_->ClearRecords();
  EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(SimulatorTest, AnswerOnlyCutsRepliesAndLateRestDeliversTheRest) {
  Start(FactoryChip("Mega32"));
  const Bytes full{1, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF};

  sim_->SetFaults({.answerOnly = 3});
  port_->Send(Frame(CommandCode::ReadChip));
  EXPECT_EQ(port_->Receive(8, milliseconds(300)), Bytes(full.begin(), full.begin() + 3));

  sim_->SetFaults({.answerOnly = 3, .lateRest = milliseconds(200)});
  port_->Send(Frame(CommandCode::ReadChip));
  EXPECT_EQ(port_->Receive(3), Bytes(full.begin(), full.begin() + 3));
  EXPECT_TRUE(port_->Quiet(milliseconds(100)));
  EXPECT_EQ(port_->Receive(5), Bytes(full.begin() + 3, full.end()));

  // Acknowledgements are not replies and come whole.
  EXPECT_EQ(port_->WritePage(Bytes{0}), 2);
}

TEST_F(SimulatorTest, WithheldAcknowledgements) {
  Start(ChipWithFlash(Bytes(8, 0xFF)));

  // No acknowledgement ahead of the reply, and the frame right after the page
  // frame is taken as a frame, not as page data.
  sim_->SetFaults({.withholdFirstAck = true});
  port_->Send(PageFrame(4));
  EXPECT_EQ(ReadChipReply(*port_), (Bytes{1, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF}));
  EXPECT_TRUE(port_->Quiet());
  sim_->SetFaults({});

  sim_->SetFaults({.withholdSecondAck = true});
  port_->Send(PageFrame(4));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  port_->Send(Bytes{0x10, 0x20, 0x30, 0x40});
  EXPECT_TRUE(port_->Quiet());
  EXPECT_EQ(Flash(), (Bytes{0x10, 0x20, 0x30, 0x40, 0xFF, 0xFF, 0xFF, 0xFF})) << "still programmed";
}

TEST_F(SimulatorTest, SilenceMidFrameOrMidPageResynchronises) {
  Start(ChipWithFlash(Bytes(8, 0xFF)));
  const CommandFrame readChip = Frame(CommandCode::ReadChip);

  port_->Send(std::span(readChip).first(3));
  EXPECT_TRUE(port_->Quiet());
  EXPECT_EQ(port_->Exchange(readChip).at(1), 0x1E);

  port_->Send(PageFrame(8));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  port_->Send(Bytes{0, 0, 0});
  EXPECT_TRUE(port_->Quiet());
  EXPECT_EQ(port_->Exchange(readChip).at(1), 0x1E);
  EXPECT_TRUE(sim_->Pages().empty());
  EXPECT_EQ(Flash(), Bytes(8, 0xFF));
}

TEST_F(SimulatorTest, PacedLineAndReplyDelayHoldAnswersBack) {
  // 9600 baud: 1.04 ms a byte, far above any scheduling noise.
  Start(FactoryChip("Mega32"), {.baud = 9600, .pageProgramTime = milliseconds(40)});
  const auto byteTime = std::chrono::microseconds(1'000'000 * link::kBitsPerByte / 9600);
  // The pacing takes the pseudo-terminal's own delay off each direction.
  const auto compensation = 2 * sim_->TransportLatency();

  auto start = Clock::now();
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadBlock)), Bytes(128, 0xFF));
  EXPECT_GE(Clock::now() - start, (8 + 128) * byteTime - compensation);

  port_->Send(PageFrame(16));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  start = Clock::now();
  port_->Send(Bytes(16, 0x00));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  EXPECT_GE(Clock::now() - start, 17 * byteTime + milliseconds(40) - compensation);

  sim_->SetFaults({.replyDelay = milliseconds(100)});
  start = Clock::now();
  EXPECT_EQ(ReadChipReply(*port_).size(), 8u);
  EXPECT_GE(Clock::now() - start, milliseconds(100) + 16 * byteTime - compensation);
}

// The tool opens, locks and closes the port for every exchange; the device
// must stay reachable across all of it.
int ExchangeLikeTheTool(const std::string& path, int times) {
  int failures = 0;
  const CommandFrame frame = Frame(CommandCode::ReadChip);
  for (int i = 0; i < times; ++i) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0 ||
        ::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      ++failures;
    } else {
      std::array<std::uint8_t, 8> reply{};
      std::size_t got = 0;
      pollfd p{fd, POLLIN, 0};
      while (got < reply.size() && ::poll(&p, 1, 3000) > 0) {
        const ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got != reply.size() || reply[1] != 0x1E) ++failures;
    }
    if (fd >= 0) {
      ::ioctl(fd, TIOCNXCL);
      ::close(fd);
    }
  }
  return failures;
}

TEST(SimulatorPortTest, SurvivesTheToolOpeningAndClosingThePortOverAndOver) {
  PtySimulator sim(FactoryChip("Mega16"));
  EXPECT_EQ(ExchangeLikeTheTool(sim.Path(), 300), 0);
}

}  // namespace
}  // namespace tolvenar::sim
