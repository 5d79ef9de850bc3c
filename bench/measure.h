// What the flash benchmarks share: the bytes that whole-flash runs of a
// Mega32 put on the wire, and the measurement of a transfer against the time
// those bytes need.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "link/wire_format.h"

namespace tolvenar::bench {

inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double WireSeconds(std::uint64_t bytes) {
  return std::chrono::duration<double>(link::WireTime(bytes)).count();
}

// A Mega32: 32768 bytes of flash in pages of 128. Every run ends with a
// FinishTransfer frame and its 8-byte reply.
inline constexpr std::uint64_t kFlashBytes = 32768;
inline constexpr std::uint64_t kPageBytes = 128;
inline constexpr std::uint64_t kFinishBytes = 2 * link::kFrameSize;
// A whole image ends with a page of 0xFF; each page goes with its frame and
// two acknowledgements.
inline constexpr std::uint64_t kWritePages = kFlashBytes / kPageBytes + 1;
inline constexpr std::uint64_t kWriteBytes =
    kWritePages * (link::kFrameSize + kPageBytes + 2) + kFinishBytes;
inline constexpr std::uint64_t kReadBytes =
    kFlashBytes / link::kBlockSize * (link::kFrameSize + link::kBlockSize) + kFinishBytes;
inline constexpr std::uint64_t kVerifyBytes =
    (kFlashBytes / link::kWordSize + 1) * (link::kFrameSize + link::kWordSize) + kFinishBytes;

// Runs the transfer `runs` times, each timed on `clock` (its reading in
// seconds), and prints the fastest and the median run against the limit. A
// machine's noise only ever adds time, so the fastest run is the best estimate
// of what the transfer itself costs. Returns the times, fastest first.
template <typename Clock, typename F>
std::vector<double> MeasureOn(const char* name, int runs, double limitSeconds, Clock&& clock,
                              F&& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = clock();
    run();
    times.push_back(clock() - start);
  }
  std::sort(times.begin(), times.end());
  const double best = times.front();
  const double median = times[times.size() / 2];
  std::printf(
      "  %-13s measured %7.3f s (median %7.3f)   wire limit %7.3f s   ratio %.3f (median %.3f)\n",
      name, best, median, limitSeconds, best / limitSeconds, median / limitSeconds);
  return times;
}

// The same on the wall clock.
template <typename F>
void Measure(const char* name, int runs, double limitSeconds, F&& run) {
  MeasureOn(name, runs, limitSeconds, WallSeconds, run);
}

}  // namespace tolvenar::bench
