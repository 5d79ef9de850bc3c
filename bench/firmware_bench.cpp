// Whole-flash Write, Read and Verify FLASH of a chip (default the Mega328P,
// or the Mega32 where the simulated devices do not know it) through the
// programmer firmware in simavr, paced to real time, for a target on 16 MHz,
// on 8 MHz, on its factory 1 MHz clock and on 128 kHz (programmed through the
// software SCK), each against the time its bytes need on a 115200-baud line
// (the wire limit). Prints the SPI clock the firmware picked for each, and at
// the end a table of the ratios.
//
// Usage: firmware_bench [--runs N] [--chip NAME] [--skip-128khz]
//   --runs N        each transfer runs N times, the best counts
//   --chip NAME     the target, a display name of the catalogue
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

#include "devices/device_catalogue.h"
#include "firmware/firmware_rig.h"
#include "measure.h"
#include "simulator/datasheet.h"

using namespace tolvenar;

namespace {

// Known to the tool's catalogue and to the target model's datasheet data.
bool Benchable(std::string_view chip) {
  return devices::DeviceCatalogue::FindByName(chip) != nullptr &&
         sim::FindDatasheet(chip) != nullptr;
}

std::string_view DefaultChip() { return Benchable("Mega328P") ? "Mega328P" : "Mega32"; }

// Read Chip's reply byte 0: the board clock (16 MHz) divided by the high
// nibble (1 when 0) shifted left by the low nibble.
double SckKHz(std::uint8_t code) {
  const unsigned factor = std::max(1u, unsigned{code} >> 4u);
  return 16'000.0 / (factor << (code & 0x0Fu));
}

// The bytes that whole-flash runs of the chip put on the wire. A whole image
// ends with one page (or word) past the end of the flash; each page goes with
// its frame and two acknowledgements, and every run ends with a
// FinishTransfer frame and its 8-byte reply.
struct WireBytes {
  std::uint64_t write;
  std::uint64_t read;
  std::uint64_t verify;
};

WireBytes WholeFlash(const devices::DeviceInfo& chip) {
  constexpr std::uint64_t finish = 2 * link::kFrameSize;
  const std::uint64_t flash = chip.FlashSize;
  const std::uint64_t page = chip.PageSize;
  return {
      (flash / page + 1) * (link::kFrameSize + page + 2) + finish,
      flash / link::kBlockSize * (link::kFrameSize + link::kBlockSize) + finish,
      (flash / link::kWordSize + 1) * (link::kFrameSize + link::kWordSize) + finish,
  };
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool slowTarget = true;
  std::string chipName(DefaultChip());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--chip") == 0 && i + 1 < argc) {
      chipName = argv[++i];
    } else if (std::strcmp(argv[i], "--skip-128khz") == 0) {
      slowTarget = false;
    } else {
      std::fprintf(stderr, "usage: firmware_bench [--runs N] [--chip NAME] [--skip-128khz]\n");
      return 2;
    }
  }
  if (!Benchable(chipName)) {
    std::fprintf(stderr, "firmware_bench: no chip '%s' in the catalogue and the datasheet data\n",
                 chipName.c_str());
    return 2;
  }
  if (const std::string why = testing::FirmwareMissing(); !why.empty()) {
    std::fprintf(stderr, "firmware_bench: %s\n", why.c_str());
    return 1;
  }
  const devices::DeviceInfo& chip = *devices::DeviceCatalogue::FindByName(chipName);
  const WireBytes wire = WholeFlash(chip);
  const char* name = chipName.c_str();

  std::vector<std::uint8_t> image(chip.FlashSize);
  std::mt19937 random(42);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());

  struct Row {
    const char* clock;
    std::uint32_t targetHz;
    double sckKHz = 0;
    std::vector<double> ratios;  // write, read, verify; negative: a run failed
  };
  std::vector<Row> rows{{"16 MHz", 16'000'000, 0, {}},
                        {"8 MHz", 8'000'000, 0, {}},
                        {"1 MHz", 1'000'000, 0, {}},
                        {"128 kHz", 128'000, 0, {}}};
  if (!slowTarget) rows.pop_back();
  for (Row& row : rows) {
    testing::FirmwareRig rig({chipName, row.targetHz, avrsim::TargetFault::None},
                             avrsim::Timing::RealTime);
    // A loaded host can stall the real-time simulation past the 90 ms of a
    // Read Chip reply; the measurements need only one that got through.
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt)
      found = rig.ReadChip().device != nullptr;
    if (!found) {
      // A firmware that does not reach this clock (an older build) still
      // gets its other rows measured.
      std::printf("%s at %s: not found\n", name, row.clock);
      continue;
    }
    const std::uint8_t code = rig.link.Frame()[0];
    row.sckKHz = SckKHz(code);
    std::printf("%s at %s: the firmware picked SCK = %.1f kHz (code 0x%02X)\n", name, row.clock,
                row.sckKHz, code);
    std::fflush(stdout);
    rig.EraseChip();

    // A run that failed halfway would pass for a fast one: failures are
    // counted, so that such a figure is never taken for a measurement.
    const auto measure = [&](const char* what, std::uint64_t bytes, std::string_view done,
                             const auto& run) {
      int failed = 0;
      double best = 0;
      bench::Measure(what, runs, bench::WireSeconds(bytes), [&] {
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
    measure("Write FLASH", wire.write, flash::kProgrammedText, [&] { rig.WriteFlash(image); });
    measure("Read FLASH", wire.read, flash::kReadText, [&] { rig.ReadFlash(); });
    measure("Verify FLASH", wire.verify, flash::kVerifiedText, [&] { rig.VerifyFlash(image); });
    if (!rig.ui.boxes.empty()) {
      std::printf("  boxes shown: %zu, the first: %s\n", rig.ui.boxes.size(),
                  rig.ui.boxes.front().text.c_str());
    }
  }

  std::printf("\nwhole %s, best run / wire time\n", name);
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
