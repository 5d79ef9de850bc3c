// The serial line between the tool and the firmware runs at the rate each end
// has set: the tool's port at the rate it set on the pseudo-terminal (any
// rate, as termios2 sets one), the firmware's UART at its divisor. An end that
// missed a switch of rate hears what a UART makes of the other's bytes, as on
// a real line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "firmware/firmware_fixture.h"

namespace tolvenar::avrsim {

// The parameter as the test's name has it, in gtest's lists.
void PrintTo(Timing timing, std::ostream* os) {
  *os << (timing == Timing::Simulated ? "Simulated" : "RealTime");
}

}  // namespace tolvenar::avrsim

namespace tolvenar::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{1000};
// Longer than the silence after which the firmware takes bytes again.
constexpr milliseconds kPastGap{4 * DEVICE_GAP_MS};
const link::CommandFrame kReadChip{1, 0, 0, 0, 0, 0, 0, 0};

class LineRate : public Firmware, public ::testing::WithParamInterface<avrsim::Timing> {};

// The firmware's UART stays at 115200 baud: a Read Chip frame from a port set
// to another rate is noise to it and never answered, and the same frame from
// the port at 115200 is. In simulated time and on the wall clock, as
// tolvenar-avrsim serves a real tool.
TEST_P(LineRate, AFrameFromAPortAtAnotherRateIsNeverAnswered) {
  FirmwareRig rig(Target("Mega328P", k16MHz), GetParam());
  LinePort port(rig.harness);
  for (const std::uint32_t baud : {250'000u, 500'000u, 1'000'000u, 57'600u}) {
    SCOPED_TRACE(baud);
    port.SetBaud(baud);
    port.Send(kReadChip);
    EXPECT_TRUE(port.Receive(link::kFrameSize, kPatience / 4).empty());

    port.SetBaud(link::kBaudRate);
    rig.harness.Sleep(kPastGap);
    port.Send(kReadChip);
    EXPECT_EQ(port.Receive(link::kFrameSize, kPatience).size(), link::kFrameSize);
  }
  EXPECT_TRUE(rig.harness.Running());
}

INSTANTIATE_TEST_SUITE_P(Timing, LineRate,
                         ::testing::Values(avrsim::Timing::Simulated, avrsim::Timing::RealTime),
                         [](const auto& info) {
                           return std::string(info.param == avrsim::Timing::Simulated ? "Simulated"
                                                                                      : "RealTime");
                         });

// A port switched to 1 Mbaud before the reply to its frame, as a tool would
// that took a switch of rate for done: the firmware's reply at 115200 reaches
// it garbled, bytes that are not the reply, never the reply itself.
TEST_F(Firmware, AReplyToAPortAtAnotherRateArrivesGarbled) {
  FirmwareRig rig(Target("Mega328P", k16MHz));
  LinePort port(rig.harness);
  port.Send(kReadChip);
  const Bytes reply = port.Receive(link::kFrameSize, kPatience);
  ASSERT_EQ(reply.size(), link::kFrameSize);

  port.Send(kReadChip);
  port.SetBaud(1'000'000);
  const Bytes garbled = port.Receive(8 * link::kFrameSize, kPastGap * 2);

  EXPECT_FALSE(garbled.empty());
  EXPECT_NE(garbled, reply);
}

}  // namespace
}  // namespace tolvenar::testing
