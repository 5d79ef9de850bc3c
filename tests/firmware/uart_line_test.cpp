// What a UART receiver makes of a line whose other end sends at its own rate:
// the harness's model of the serial line in both directions.
#include "avr_harness/uart_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tolvenar::avrsim {
namespace {

// The firmware's 115200 baud: a divisor of 16 with U2X at 16 MHz.
constexpr double kBoardBaud = 16'000'000.0 / 136;
constexpr Nanos kLater = std::numeric_limits<Nanos>::max() / 2;

std::vector<ReceivedByte> Values(const std::vector<UartLine::Byte>& bytes) {
  std::vector<ReceivedByte> values;
  for (const UartLine::Byte& b : bytes) values.push_back(b.byte);
  return values;
}

// Rates a few percent apart (the PC's 115200 against the board's 117647), and
// the faster rates that both ends make exactly, carry every byte value: back
// to back at the sender's pace, each the receiver's once it has sampled the
// stop bit, whether the bytes come in one burst or the receiver looks in
// between.
TEST(UartLine, RatesThatAgreeCarryEveryByteAtTheSendersPace) {
  struct Case {
    double sender;
    double receiver;
  };
  const Case cases[] = {{115200, kBoardBaud},
                        {kBoardBaud, 115200},
                        {250'000, 250'000},
                        {500'000, 500'000},
                        {1'000'000, 1'000'000}};
  std::vector<std::uint8_t> sent(256);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " baud to " << c.receiver);
    const double senderByte = 10e9 / c.sender;
    const double stopSample = 9.5e9 / c.receiver;
    for (const bool burst : {true, false}) {
      SCOPED_TRACE(burst ? "in one burst" : "looked at byte by byte");
      UartLine line(c.receiver);
      std::vector<UartLine::Byte> got;
      for (const std::uint8_t b : sent) {
        line.Send(0, b, c.sender);
        if (burst) continue;
        const std::optional<Nanos> due = line.NextDue();
        ASSERT_TRUE(due.has_value());
        for (const UartLine::Byte& r : line.Receive(*due)) got.push_back(r);
      }
      for (const UartLine::Byte& r : line.Receive(kLater)) got.push_back(r);
      EXPECT_FALSE(line.NextDue().has_value());

      ASSERT_EQ(got.size(), sent.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].byte, (ReceivedByte{sent[i], false})) << "byte " << i;
        EXPECT_NEAR(static_cast<double>(got[i].at),
                    static_cast<double>(i) * senderByte + stopSample, 1.0)
            << "byte " << i;
      }
    }
  }
}

// One end missed a switch of rate. A receiver takes each falling edge for a
// start bit, samples its own bit cells from there and checks the stop bit; a
// start bit that is high again at its middle was a glitch.
TEST(UartLine, AReceiverAtAnotherRateGetsWhatAUartWould) {
  struct Case {
    const char* what;
    double sender;
    double receiver;
    std::vector<std::uint8_t> sent;
    std::vector<ReceivedByte> received;
  };
  const Case cases[] = {
      {"at half the rate a start bit is two bits long", 57600, 115200, {0xFF}, {{0xFE, false}}},
      {"at half the rate zeros run over the stop bit", 57600, 115200, {0x00}, {{0x00, true}}},
      {"a byte at 115200 to a receiver at 1 Mbaud: the start bit fills it",
       115200,
       1'000'000,
       {0xFF},
       {{0x00, false}}},
      {"zeros at 115200 to 1 Mbaud: one byte without its stop bit, and no edge until the next "
       "frame",
       115200,
       1'000'000,
       {0x00, 0xFF},
       {{0x00, true}, {0x00, false}}},
      {"a byte at 1 Mbaud to 115200: the line is idle before its second sample",
       1'000'000,
       115200,
       {0x55},
       {{0xFF, false}}},
      {"a start bit at 1 Mbaud too short for 115200 is no start", 1'000'000, 115200, {0x08}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UartLine line(c.receiver);
    for (const std::uint8_t b : c.sent) line.Send(0, b, c.sender);
    EXPECT_EQ(Values(line.Receive(kLater)), c.received);
  }
}

// A byte is not complete before the time its stop bit is sampled, and it is
// taken at the rate the receiver had when its start bit fell: a switch of
// rate while it is under way holds from the next start bit on.
TEST(UartLine, AByteIsTakenAtItsStopBitAtTheRateItsStartBitFoundTheReceiverAt) {
  UartLine line(115200);
  line.Send(1000, 0x5A, 115200);
  line.SetReceiverBaud(1'000'000, 2000);
  const Nanos stopSample = 1000 + static_cast<Nanos>(std::ceil(9.5e9 / 115200));
  EXPECT_EQ(line.NextDue(), stopSample);
  EXPECT_TRUE(line.Receive(stopSample - 1).empty());
  EXPECT_EQ(Values(line.Receive(stopSample)), (std::vector<ReceivedByte>{{0x5A, false}}));

  line.Send(0, 0xFF, 115200);
  EXPECT_EQ(Values(line.Receive(kLater)), (std::vector<ReceivedByte>{{0x00, false}}));
}

}  // namespace
}  // namespace tolvenar::avrsim
