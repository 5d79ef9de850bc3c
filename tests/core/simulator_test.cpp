// The pseudo-terminal server as the tool meets it, through the slave side
// opened with plain POSIX calls: what it adds to the device's rules (tested in
// programmer_device_test.cpp) is moving the bytes, the timing and the faults.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "link/wire_format.h"
#include "simulator/programmer_simulator.h"
#include "support/frames.h"

namespace tolvenar::sim {
namespace {

using link::CommandCode;
using link::CommandFrame;
using link::ToByte;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Long enough for any answer on a loaded machine; only a hang reaches it.
constexpr milliseconds kPatience{3000};
// How long a missing answer is watched for: well past any answer of an
// unpaced device, and past the device's patience with a half-received frame
// or page, so that it has dropped them by then.
constexpr milliseconds kQuietWindow = 3 * kMidMessagePatience;

using testing::Frame;
using testing::PageFrame;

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
  os::UniqueFd fd_;
};

Bytes ReadChipReply(Port& port) { return port.Exchange(Frame(CommandCode::ReadChip)); }

const Bytes kMega32ReadChip{1, 0x1E, 0x95, 0x02, 0xE1, 0x99, 0xFF, 0xFF};

class SimulatorTest : public ::testing::Test {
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

TEST_F(SimulatorTest, CarriesFramesRepliesAndPagesBetweenTheLineAndTheDevice) {
  Start(ChipWithFlash(Bytes(8, 0xFF)));
  EXPECT_EQ(ReadChipReply(*port_), kMega32ReadChip);
  const Bytes page{1, 2, 3, 4};
  EXPECT_EQ(port_->WritePage(page), 2);
  port_->Exchange(Frame(CommandCode::FinishTransfer));
  Bytes block(128, 0xFF);
  std::copy(page.begin(), page.end(), block.begin());
  EXPECT_EQ(port_->Exchange(Frame(CommandCode::ReadBlock)), block);
  EXPECT_EQ(Flash(), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(sim_->Frames(),
            (std::vector{Frame(CommandCode::ReadChip), PageFrame(4),
                         Frame(CommandCode::FinishTransfer), Frame(CommandCode::ReadBlock)}));
  EXPECT_EQ(sim_->Pages(), std::vector<Bytes>{page});
}

TEST_F(SimulatorTest, SilenceMidFrameOrMidPageResynchronises) {
  Start(ChipWithFlash(Bytes(8, 0xFF)));
  // Were these bytes kept, the read-chip frame after them would complete a
  // fuse write.
  const CommandFrame fuses = Frame(CommandCode::WriteFuses, {{1, 0xAA}});
  port_->Send(std::span(fuses).first(3));
  EXPECT_TRUE(port_->Quiet());
  EXPECT_EQ(ReadChipReply(*port_), kMega32ReadChip);

  // Were these bytes kept, the read-chip frame after them would complete the page.
  port_->Send(PageFrame(8));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  port_->Send(Bytes{0, 0, 0});
  EXPECT_TRUE(port_->Quiet());
  EXPECT_EQ(ReadChipReply(*port_), kMega32ReadChip);
  EXPECT_TRUE(sim_->Pages().empty());
  EXPECT_EQ(Flash(), Bytes(8, 0xFF));
}

// The tool may be slow to send a page after the first acknowledgement when the
// machine is busy; a pause that would end a half-received page does not end
// the wait for one.
TEST_F(SimulatorTest, PageDataMayStartAfterAPause) {
  Start(ChipWithFlash(Bytes(4, 0xFF)));
  port_->Send(PageFrame(4));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  std::this_thread::sleep_for(2 * kMidMessagePatience);
  port_->Send(Bytes{1, 2, 3, 4});
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  EXPECT_EQ(Flash(), (Bytes{1, 2, 3, 4}));
}

TEST_F(SimulatorTest, SilentDeviceActsAndRecordsButSendsNothing) {
  Start(FactoryChip("Mega32"));
  sim_->SetFaults({.silent = true});
  const CommandFrame fuses = Frame(CommandCode::WriteFuses, {{4, 0x00}, {5, 0x99}, {6, 0xFF}});
  const CommandFrame readChip = Frame(CommandCode::ReadChip);
  port_->Send(fuses);
  // Sent at once, so that the resync cannot hide it: without its
  // acknowledgement no page data follow a page frame, so the next bytes are
  // a frame.
  port_->Send(PageFrame(8));
  port_->Send(readChip);
  EXPECT_TRUE(port_->Quiet());
  sim_->SetFaults({});
  EXPECT_EQ(ReadChipReply(*port_), (Bytes{1, 0x1E, 0x95, 0x02, 0x00, 0x99, 0xFF, 0xFF}));
  EXPECT_THAT(sim_->Frames(), ::testing::ElementsAre(fuses, PageFrame(8), readChip, readChip));
  EXPECT_TRUE(sim_->Pages().empty());

  sim_->ClearRecords();
  EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(SimulatorTest, AnswerOnlyCutsRepliesAndLateRestDeliversTheRest) {
  Start(FactoryChip("Mega32"));
  const Bytes& full = kMega32ReadChip;

  sim_->SetFaults({.answerOnly = 3});
  port_->Send(Frame(CommandCode::ReadChip));
  EXPECT_EQ(port_->Receive(8, milliseconds(300)), Bytes(full.begin(), full.begin() + 3));

  constexpr milliseconds kLate{200};
  sim_->SetFaults({.answerOnly = 3, .lateRest = kLate});
  const auto sent = Clock::now();
  port_->Send(Frame(CommandCode::ReadChip));
  EXPECT_EQ(port_->Receive(3), Bytes(full.begin(), full.begin() + 3));
  EXPECT_EQ(port_->Receive(5), Bytes(full.begin() + 3, full.end()));
  EXPECT_GE(Clock::now() - sent, kLate);

  // Acknowledgements are not replies and come whole.
  EXPECT_EQ(port_->WritePage(Bytes{0}), 2);
}

TEST_F(SimulatorTest, WithheldAcknowledgements) {
  Start(ChipWithFlash(Bytes(8, 0xFF)));

  // Without the first acknowledgement the device expects no page data: the
  // frame right after the page frame is taken as a frame.
  sim_->SetFaults({.withholdFirstAck = true});
  port_->Send(PageFrame(4));
  EXPECT_EQ(ReadChipReply(*port_), kMega32ReadChip);
  EXPECT_TRUE(port_->Quiet());

  sim_->SetFaults({.withholdSecondAck = true});
  port_->Send(PageFrame(4));
  EXPECT_EQ(port_->Receive(1).size(), 1u);
  port_->Send(Bytes{0x10, 0x20, 0x30, 0x40});
  EXPECT_TRUE(port_->Quiet());
  EXPECT_EQ(Flash(), (Bytes{0x10, 0x20, 0x30, 0x40, 0xFF, 0xFF, 0xFF, 0xFF})) << "still programmed";
}

// Lower bounds only: a busy machine can make answers later, never earlier.
TEST_F(SimulatorTest, PacedLineAndReplyDelayHoldAnswersBack) {
  // 9600 baud: 1.04 ms a byte, far above any scheduling noise.
  Start(FactoryChip("Mega32"), {.baud = 9600, .pageProgramTime = milliseconds(40)});
  const auto byteTime = link::WireTime(1, 9600);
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
