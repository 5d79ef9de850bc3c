// Whole-flash Write, Read and Verify FLASH of a Mega32 through the programmer
// firmware in simavr, paced to real time, for a target on its factory 1 MHz
// clock and on 16 MHz, each against the time its bytes need on a 115200-baud
// line (the wire limit). Prints the SPI clock the firmware picked for each.
//
// Usage: firmware_bench [--runs N]   (each transfer runs N times, the best counts)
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: firmware_bench [--runs N]\n");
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

  for (const std::uint32_t targetHz : {1'000'000u, 16'000'000u}) {
    testing::FirmwareRig rig({"Mega32", targetHz, avrsim::TargetFault::None},
                             avrsim::Timing::RealTime);
    // A loaded host can stall the real-time simulation past the 90 ms of a
    // Read Chip reply; the measurements need only one that got through.
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt)
      found = rig.ReadChip().device != nullptr;
    if (!found) {
      std::fprintf(stderr, "firmware_bench: the Mega32 was not found\n");
      return 1;
    }
    const unsigned divider = rig.link.Frame()[0];
    std::printf("Mega32 at %u MHz: the firmware picked SCK = 16 MHz / %u = %.0f kHz\n",
                targetHz / 1'000'000, divider, 16'000.0 / divider);
    rig.EraseChip();

    // A run that failed halfway would pass for a fast one: failures are
    // counted, so that such a figure is never taken for a measurement.
    const auto measure = [&](const char* name, std::uint64_t bytes, std::string_view done,
                             const auto& run) {
      int failed = 0;
      bench::Measure(name, runs, bench::WireSeconds(bytes), [&] {
        run();
        if (rig.ui.status != done) ++failed;
      });
      if (failed == 0) {
        std::printf("                (%s)\n", rig.ui.status.c_str());
      } else {
        std::printf("                (%d of %d runs failed: no measurement)\n", failed, runs);
      }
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
  return 0;
}
