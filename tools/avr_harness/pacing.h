// When the firmware harness's simulation thread rests, apart from the clocks
// it reads, so that tests reach the rule directly.
//
// At a real-time priority the kernel stops a thread that takes more than 95%
// of a processor for the rest of each second, 50 ms at once: far past the
// tool's 10 ms between two bytes of a reply. A simulation that cannot keep up
// with the wall clock (a slow build, a loaded machine) therefore rests for a
// moment whenever it kept a processor busy for most of the last stretch, and
// stays below that share.
//
// A rest stops simulated time while the wall clock goes on. While the firmware
// owes the tool an answer, the tool's read window runs on the wall clock, and
// the firmware begins only answers that end 3 ms before it closes; the tool
// also ends a reply at a pause of 10 ms. A rest longer than the simulation is
// ahead of the wall clock makes the answer late by the difference. So inside
// an answer the simulation rests only as far as it is ahead, and owes the
// rest until the answer is out; once four rests are owed, it rests one rest
// beyond its lead for each further busy stretch, as a thread that cannot keep
// up must, and the answer is late by at most that.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tolvenar::avrsim {

using Nanos = std::int64_t;

inline constexpr Nanos kBusyStretch = 50'000'000;
inline constexpr Nanos kRest = 5'000'000;
// Owed for four busy stretches, the thread still keeps 5% of every second free.
inline constexpr Nanos kMostOwed = 4 * kRest;

// One stretch of the serving loop, as the clocks saw it.
struct Stretch {
  Nanos wall = 0;          // its length on the wall clock
  Nanos cpu = 0;           // the serving thread's processor time in it
  Nanos ahead = 0;         // simulated time ahead of the wall clock (negative: behind)
  bool answering = false;  // the firmware owes the tool an answer or is sending it
};

class Pacing {
 public:
  // How long to rest after a stretch of at least kBusyStretch.
  Nanos RestAfter(const Stretch& stretch) {
    // A stretch that left a tenth of the processor free was rest enough.
    if (stretch.cpu * 10 <= stretch.wall * 9) {
      owed_ = 0;
      return 0;
    }
    owed_ += kRest;
    if (!stretch.answering) return std::exchange(owed_, 0);
    const Nanos now = std::max(std::clamp<Nanos>(stretch.ahead, 0, owed_), owed_ - kMostOwed);
    owed_ -= now;
    return now;
  }

 private:
  Nanos owed_ = 0;
};

}  // namespace tolvenar::avrsim
