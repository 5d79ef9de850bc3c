// Whole-flash transfers of a chip through the programmer firmware in simavr,
// each run's elapsed simulated time against the time its bytes need on the
// line (the wire limit), so that the figures do not depend on what else the
// host does: the window's Write, Read and Verify FLASH, and the command line's
// `tolvenar write` (Read Chip, erase, the pages, a verify by blocks). The wall
// time each run took is printed beside it; --real-time paces the simulation
// to the wall clock instead, as tolvenar-avrsim serves a real tool, and
// measures on it.
// By default a Mega328P (or the Mega32 where the table lacks it) on 16 MHz,
// 8 MHz, its factory 1 MHz and 128 kHz (reached through the software SCK).
// Prints the SPI clock the firmware picked, and at the end a table of the
// ratios for each chip.
//
// Usage: firmware_bench [--runs N] [--chip NAME]... [--clock HZ]... [--skip-128khz]
//                       [--skip-word-verify] [--real-time]
//   --runs N            each transfer runs N times, the best counts
//   --chip NAME         a target, a display name of the table; more than one in turn
//   --clock HZ          a target clock; more than one in turn (default the four above)
//   --skip-128khz       leaves out the 128 kHz target, whose runs take minutes
//   --skip-word-verify  leaves out the window's Verify FLASH, a word an exchange
//   --real-time         the wall clock's time, the simulation paced to it
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "devices/device_catalogue.h"
#include "firmware/firmware_rig.h"
#include "measure.h"

using namespace tolvenar;

namespace {

std::string_view DefaultChip() {
  return devices::DeviceCatalogue::FindByName("Mega328P") != nullptr ? "Mega328P" : "Mega32";
}

// Read Chip's reply byte 0: the board clock (16 MHz) divided by the high
// nibble (1 when 0) shifted left by the low nibble.
double SckKHz(std::uint8_t code) {
  const unsigned factor = std::max(1u, unsigned{code} >> 4u);
  return 16'000.0 / (factor << (code & 0x0Fu));
}

// The bytes that whole-flash runs of the chip put on the wire. A whole image
// ends with one page (or word) past the end of the flash; each page goes with
// its frame and two acknowledgements, a page larger than a data block as two
// of 128 bytes; every run ends with a FinishTransfer frame and its 8-byte
// reply, and each 8-byte command takes a frame and a reply.
struct WireBytes {
  std::uint64_t write;
  std::uint64_t read;
  std::uint64_t verify;
  std::uint64_t commandLine;  // Read Chip, erase, write, block verify
};

WireBytes WholeFlash(const devices::DeviceInfo& chip) {
  constexpr std::uint64_t command = 2 * link::kFrameSize;
  const std::uint64_t flash = chip.FlashSize;
  const std::uint64_t page = chip.Sizes().ExchangePageSize();
  const std::uint64_t write = (flash / page + 1) * (link::kFrameSize + page + 2) + command;
  const std::uint64_t read =
      flash / link::kBlockSize * (link::kFrameSize + link::kBlockSize) + command;
  return {write, read,
          (flash / link::kWordSize + 1) * (link::kFrameSize + link::kWordSize) + command,
          command + command + write + read};
}

// `tolvenar write FILE` in this process, through the same runs the program
// makes, its output dropped. 0 when it wrote and verified the chip.
int CommandLineWrite(const testing::FirmwareRig& rig, const std::string& file) {
  struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
  } discard;
  std::ostream nowhere(&discard);
  cli::Console console(nowhere, nowhere, {.quiet = true});
  cli::Request request;
  request.command = cli::Command::Write;
  request.file = file;
  const std::unique_ptr<link::PortOpener> opener = rig.PlainPortOpener();
  return cli::Run(request, *opener, flash::SystemFileSystem(), console);
}

struct Row {
  std::string chip;
  std::uint32_t targetHz;
  double sckKHz = 0;
  std::vector<double> ratios;  // by column; negative: a run failed, 0: not measured
};

std::string ClockName(std::uint32_t hz) {
  return hz >= 1'000'000 ? std::to_string(hz / 1'000'000) + " MHz"
                         : std::to_string(hz / 1'000) + " kHz";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool slowTarget = true;
  bool wordVerify = true;
  avrsim::Timing timing = avrsim::Timing::Simulated;
  std::vector<std::string> chips;
  std::vector<std::uint32_t> clocks;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--chip") == 0 && i + 1 < argc) {
      chips.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
      clocks.push_back(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--skip-128khz") == 0) {
      slowTarget = false;
    } else if (std::strcmp(argv[i], "--skip-word-verify") == 0) {
      wordVerify = false;
    } else if (std::strcmp(argv[i], "--real-time") == 0) {
      timing = avrsim::Timing::RealTime;
    } else {
      std::fprintf(stderr,
                   "usage: firmware_bench [--runs N] [--chip NAME]... [--clock HZ]... "
                   "[--skip-128khz] [--skip-word-verify] [--real-time]\n");
      return 2;
    }
  }
  if (chips.empty()) chips.emplace_back(DefaultChip());
  if (clocks.empty()) clocks = {16'000'000, 8'000'000, 1'000'000, 128'000};
  if (!slowTarget) std::erase(clocks, 128'000u);
  for (const std::string& chip : chips) {
    if (devices::DeviceCatalogue::FindByName(chip) == nullptr) {
      std::fprintf(stderr, "firmware_bench: no chip '%s' in the table\n", chip.c_str());
      return 2;
    }
  }
  if (const std::string why = testing::FirmwareMissing(); !why.empty()) {
    std::fprintf(stderr, "firmware_bench: %s\n", why.c_str());
    return 1;
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("firmware_bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  std::vector<Row> rows;
  for (const std::string& chipName : chips) {
    const devices::DeviceInfo& chip = *devices::DeviceCatalogue::FindByName(chipName);
    const WireBytes wire = WholeFlash(chip);
    std::vector<std::uint8_t> image(chip.FlashSize);
    std::mt19937 random(42);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    const std::string imageFile = (folder / "image.bin").string();
    std::ofstream(imageFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    for (const std::uint32_t targetHz : clocks) {
      Row& row = rows.emplace_back(Row{chipName, targetHz, 0, {}});
      const char* name = chipName.c_str();
      const std::string clock = ClockName(targetHz);
      testing::FirmwareRig rig({chipName, targetHz, avrsim::TargetFault::None}, timing);
      // A loaded host can stall a simulation paced to the wall clock past the
      // 90 ms of a Read Chip reply; the measurements need only one that got
      // through.
      bool found = false;
      for (int attempt = 0; attempt < 3 && !found; ++attempt)
        found = rig.ReadChip().device != nullptr;
      if (!found) {
        // A firmware that does not reach this clock (an older build) still
        // gets its other rows measured.
        std::printf("%s at %s: not found\n", name, clock.c_str());
        continue;
      }
      const std::uint8_t code = rig.link.Frame()[0];
      row.sckKHz = SckKHz(code);
      std::printf("%s at %s: the firmware picked SCK = %.1f kHz (code 0x%02X)\n", name,
                  clock.c_str(), row.sckKHz, code);
      std::fflush(stdout);
      rig.EraseChip();

      // The tool's clock: simulated time, or the wall clock with --real-time.
      const auto toolSeconds = [&rig] {
        return std::chrono::duration<double>(rig.harness.Now()).count();
      };
      // A run that failed halfway would pass for a fast one: failures are
      // counted, so that such a figure is never taken for a measurement.
      const auto measure = [&](const char* what, std::uint64_t bytes, const auto& run) {
        int failed = 0;
        double wall = 0;
        const std::vector<double> times =
            bench::MeasureOn(what, runs, bench::WireSeconds(bytes), toolSeconds, [&] {
              const double start = bench::WallSeconds();
              if (!run()) ++failed;
              wall += bench::WallSeconds() - start;
            });
        const double best = times.front();
        if (timing == avrsim::Timing::Simulated) {
          std::printf("                (simulated time; the host took %.2f s of wall time a run)\n",
                      wall / runs);
        }
        if (failed == 0) {
          row.ratios.push_back(best / bench::WireSeconds(bytes));
        } else {
          const avrsim::TargetReport target = rig.harness.Target();
          std::printf(
              "                (%d of %d runs failed: no measurement; the simulated device %s, "
              "the target %s)\n",
              failed, runs, rig.harness.Running() ? "runs" : "has stopped",
              target.inProgrammingMode ? "in programming mode" : "released");
          row.ratios.push_back(-1);
        }
        std::fflush(stdout);
      };
      measure("Write FLASH", wire.write, [&] {
        rig.WriteFlash(image);
        return rig.ui.status == flash::kProgrammedText;
      });
      measure("Read FLASH", wire.read, [&] {
        rig.ReadFlash();
        return rig.ui.status == flash::kReadText;
      });
      if (wordVerify) {
        measure("Verify FLASH", wire.verify, [&] {
          rig.VerifyFlash(image);
          return rig.ui.status == flash::kVerifiedText;
        });
      } else {
        row.ratios.push_back(0);
      }
      measure("tolvenar write", wire.commandLine,
              [&] { return CommandLineWrite(rig, imageFile) == 0; });
      if (!rig.ui.boxes.empty()) {
        std::printf("  boxes shown: %zu, the first: %s\n", rig.ui.boxes.size(),
                    rig.ui.boxes.front().text.c_str());
      }
    }
  }
  std::filesystem::remove_all(folder);

  std::printf("\nwhole flash, best run / wire time, %s\n",
              timing == avrsim::Timing::Simulated ? "in simulated time" : "on the wall clock");
  std::printf(
      "| chip | target clock | ISP clock | Write FLASH | Read FLASH | Verify FLASH | tolvenar "
      "write |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %s |", row.chip.c_str(), ClockName(row.targetHz).c_str());
    if (row.ratios.empty()) {
      std::printf(" not reached | | | | |\n");
      continue;
    }
    std::printf(" %.1f kHz |", row.sckKHz);
    for (const double ratio : row.ratios) {
      if (ratio < 0) {
        std::printf(" failed |");
      } else if (ratio == 0) {
        std::printf(" |");
      } else {
        std::printf(" %.3f x |", ratio);
      }
    }
    std::printf("\n");
  }
  return 0;
}
