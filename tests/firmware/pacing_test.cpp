// When the firmware harness's simulation rests to stay below the kernel's
// real-time share, and that a rest never makes an answer late.
#include "avr_harness/pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvenar::avrsim {
namespace {

constexpr Nanos kMs = 1'000'000;

// A stretch that kept the processor busy for all but cpuFreeMs of it.
Stretch Busy(Nanos aheadMs, bool answering, Nanos cpuFreeMs = 0) {
  // Only the CPU time and the lead vary between stretches; a negative aheadMs puts the simulation
  // behind the wall clock, and every argument in milliseconds becomes nanoseconds here.
  return {.wall = kBusyStretch,
          .cpu = kBusyStretch - cpuFreeMs * kMs,
          .ahead = aheadMs * kMs,
          .answering = answering};
}

TEST(Pacing, RestsAfterBusyStretchesButNeverLongerThanAnAnswerIsAhead) {
  struct Step {
    Stretch stretch;
    Nanos restMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each step gives one stretch and the rest in milliseconds that RestAfter must return for it;
  // the steps of a case run in order on one Pacing, so a rest owed at one step shows up at a later
  // one.
  const Case cases[] = {
      {"a light stretch needs no rest", {{Busy(0, false, 2), 0}, {Busy(-30, true, 4), 0}}},
      {"a busy stretch outside an answer rests at once, ahead or behind",
       {{Busy(0, false), 2}, {Busy(-15, false), 2}, {Busy(40, false), 2}}},
      {"inside an answer far enough ahead, at once", {{Busy(6, true), 2}}},
      {"inside an answer only as far as it is ahead; what is owed afterwards, never more than "
       "one short rest beyond the lead at once",
       {{Busy(1, true), 1},
        {Busy(-1, true), 0},
        {Busy(0, false), 2},
        {Busy(0, false), 2},
        {Busy(10, false), 5}}},
      {"owed rests come due when the simulation gets ahead",
       {{Busy(-3, true), 0}, {Busy(-3, true), 0}, {Busy(30, true), 6}}},
      {"with four rests owed, one short rest beyond the lead per stretch inside an answer too",
       {{Busy(-1, true), 0},
        {Busy(-1, true), 0},
        {Busy(-1, true), 0},
        {Busy(-1, true), 0},
        {Busy(-1, true), 2},
        {Busy(1, true), 3},
        {Busy(0, false), 2}}},
      {"a light stretch forgives what was owed",
       {{Busy(0, true), 0}, {Busy(0, true, 2), 0}, {Busy(0, false), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Pacing per case, so nothing owed carries over between cases.
    Pacing pacing;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The failure message numbers stretches from 1.
      EXPECT_EQ(pacing.RestAfter(step.stretch), step.restMs * kMs) << "stretch " << i + 1;
    }
  }
}

// However long the thread stays busy, every second of it leaves the kernel's
// 5% free.
TEST(Pacing, ABusyThreadLeavesTheRealTimeShareFree) {
  // Integer division: the number of whole busy stretches that fit in one second.
  constexpr int kStretchesASecond = 1'000'000'000 / kBusyStretch;
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "answering, behind the wall clock" : "idle line");
    Pacing pacing;
    std::vector<Nanos> rests;
    // Three seconds of stretches, each 1 ms behind, give every one-second window a full set of
    // stretches to sum.
    for (int i = 0; i < 3 * kStretchesASecond; ++i) {
      rests.push_back(pacing.RestAfter(Busy(-1, answering)));
    }
    // Every window of one second's stretches is checked, starting at each stretch in turn, not
    // only back-to-back seconds.
    for (std::size_t first = 0; first + kStretchesASecond <= rests.size(); ++first) {
      Nanos rested = 0;
      for (int i = 0; i < kStretchesASecond; ++i) rested += rests[first + i];
      const Nanos busy = kStretchesASecond * kBusyStretch;
      // Rest must be more than 5% of busy plus rest, kept in integers. For a busy second, 95 ×
      // rested > 5 × 10⁹ means more than about 52.6 ms of rest.
      EXPECT_GT(rested * 100, (busy + rested) * 5) << "from stretch " << first;
    }
  }
}

}  // namespace
}  // namespace tolvenar::avrsim
