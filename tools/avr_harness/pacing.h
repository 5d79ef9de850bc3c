// When the firmware harness's simulation thread rests while it keeps pace
// with the wall clock (Timing::RealTime), apart from the clocks it reads, so
// that tests reach the rule directly. In simulated time it never rests.
//
// At a real-time priority the kernel stops a thread that takes more than 95%
// of a processor for the rest of each second, 50 ms at once: far past the
// tool's 10 ms between two bytes of a reply. A simulation that cannot keep up
// with the wall clock (a slow build, a loaded machine) therefore rests for a
// moment whenever it kept a processor busy for most of the last stretch, and
// stays below that share.
//
// A rest stops simulated time while the wall clock goes on, and the tool's
// read windows run on the wall clock: the firmware begins only answers that
// end 3 ms before their window closes, and a frame that comes in during a rest
// is answered late by what is left of it. So a rest never goes more than one
// short rest (2 ms) beyond what the simulation is ahead of the wall clock, and
// the thread rests often instead of long. Inside an answer it rests only as
// far as it is ahead, and owes the rest until the answer is out; with four
// rests owed, a thread that cannot keep up rests one short rest per stretch
// there too.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tolvenar::avrsim {

using Nanos = std::int64_t;

inline constexpr Nanos kBusyStretch = 20'000'000;
inline constexpr Nanos kRest = 2'000'000;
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
    const Nanos lead = std::max<Nanos>(stretch.ahead, 0);
    const bool putOff = stretch.answering && owed_ <= kMostOwed;
    const Nanos now = std::min(owed_, putOff ? lead : lead + kRest);
    owed_ -= now;
    return now;
  }

 private:
  Nanos owed_ = 0;
};

}  // namespace tolvenar::avrsim
