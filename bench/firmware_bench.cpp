// Whole-flash Write, Read and Verify FLASH of a Mega32 through the programmer
// firmware in simavr, paced to real time, for a target on 16 MHz, on its
// factory 1 MHz clock and on 128 kHz (programmed through the software SCK),
// each against the time its bytes need on a 115200-baud line (the wire
// limit). Prints the SPI clock the
// firmware picked for each, and at the end a table of the ratios.
//
// Usage: firmware_bench [--runs N] [--skip-128khz]
//   --runs N        each transfer runs N times, the best counts
//   --skip-128khz   leaves out the 128 kHz target, whose runs take minutes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware_rig.h"
#include "measure.h"

using namespace tolvenar;
int main(int argc, char** argv) {
  int runs = 1;
  bool slowTarget = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--skip-128khz") == 0) {
      slowTarget = false;
    } else {
      std::fprintf(stderr, "usage: firmware_bench [--runs N] [--skip-128khz]\n");
      return 2;
    }
  }
  if (const std::string why = testing::FirmwareMissing(); !why.empty()) {
    std::fprintf(stderr, "firmware_bench: %s\n", why.c_str());
    return 1;
  }

  std::vector<std::uint8_t> image(bench::kFlashBytes);
  std::mt19937 random(42);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());

  struct Row {
    const char* clock;
    std::uint32_t targetHz;
    double sckKHz = 0;
    std::vector<double> ratios;  // write, read, verify; negative: a run failed
  };
  std::vector<Row> rows{
      {"16 MHz", 16'000'000, 0, {}}, {"1 MHz", 1'000'000, 0, {}}, {"128 kHz", 128'000, 0, {}}};
  if (!slowTarget) rows.pop_back();
  for (Row& row : rows) {
    testing::FirmwareRig rig({"Mega32", row.targetHz, avrsim::TargetFault::None},
                             avrsim::Timing::RealTime);
    // A loaded host can stall the real-time simulation past the 90 ms of a
    // Read Chip reply; the measurements need only one that got through.
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt)
      found = rig.ReadChip().device != nullptr;
    if (!found) {
      // A firmware that does not reach this clock (an older build) still
      // gets its other rows measured.
      std::printf("Mega32 at %s: not found\n", row.clock);
      continue;
    }
    const unsigned shift = rig.link.Frame()[0];
    row.sckKHz = 16'000.0 / (1u << shift);
    std::printf("Mega32 at %s: the firmware picked SCK = 16 MHz >> %u = %.1f kHz\n", row.clock,
                shift, row.sckKHz);
    std::fflush(stdout);
    rig.EraseChip();

    // A run that failed halfway would pass for a fast one: failures are
    // counted, so that such a figure is never taken for a measurement.
    const auto measure = [&](const char* name, std::uint64_t bytes, std::string_view done,
                             const auto& run) {
      int failed = 0;
      double best = 0;
      bench::Measure(name, runs, bench::WireSeconds(bytes), [&] {
        const auto start = std::chrono::steady_clock::now();
        run();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = best == 0 ? took : std::min(best, took);
        if (rig.ui.status != done) ++failed;
      });
      if (failed == 0) {
        std::printf("                (%s)\n", rig.ui.status.c_str());
        row.ratios.push_back(best / bench::WireSeconds(bytes));
      } else {
        const avrsim::TargetReport target = rig.harness.Target();
        std::printf(
            "                (%d of %d runs failed: no measurement; the simulated device %s, the "
            "target %s)\n",
            failed, runs, rig.harness.Running() ? "runs" : "has stopped",
            target.inProgrammingMode ? "in programming mode" : "released");
        row.ratios.push_back(-1);
      }
      std::fflush(stdout);
    };
    measure("Write FLASH", bench::kWriteBytes, flash::kProgrammedText,
            [&] { rig.WriteFlash(image); });
    measure("Read FLASH", bench::kReadBytes, flash::kReadText, [&] { rig.ReadFlash(); });
    measure("Verify FLASH", bench::kVerifyBytes, flash::kVerifiedText,
            [&] { rig.VerifyFlash(image); });
    if (!rig.ui.boxes.empty()) {
      std::printf("  boxes shown: %zu, the first: %s\n", rig.ui.boxes.size(),
                  rig.ui.boxes.front().text.c_str());
    }
  }

  std::printf("\nwhole Mega32, best run / wire time\n");
  std::printf("| target clock | ISP clock | Write FLASH | Read FLASH | Verify FLASH |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    if (row.ratios.empty()) {
      std::printf("| %s | not reached | | | |\n", row.clock);
      continue;
    }
    std::printf("| %s | %.1f kHz |", row.clock, row.sckKHz);
    for (const double ratio : row.ratios) {
      if (ratio < 0) {
        std::printf(" failed |");
      } else {
        std::printf(" %.3f x |", ratio);
      }
    }
    std::printf("\n");
  }
  return 0;
}
