// Whole-flash transfers of a chip through the programmer firmware in simavr,
// each run's elapsed simulated time against the time its bytes need on the
// line (the wire limit), so that the figures do not depend on what else the
// host does: the window's Write, Read and Verify FLASH at 115200 baud, and the
// command line at each line rate it is given: `tolvenar write` (Read Chip, the
// probe, the switch of the line, erase, the pages, a verify by blocks),
// `tolvenar read` of the whole flash and `tolvenar eeprom write` of the whole
// EEPROM with its verify, the last against the chip's own write time. The wall
// time each run took is printed beside it; --real-time paces the simulation
// to the wall clock instead, as tolvenar-avrsim serves a real tool, and
// measures on it.
// By default a Mega328P (or the Mega32 where the table lacks it) on 16 MHz,
// 8 MHz, its factory 1 MHz and 128 kHz (reached through the software SCK),
// the command line at 1000000, 500000 and 115200 baud. Prints the SPI clock
// the firmware picked, and at the end a table of the ratios for each chip and
// one of the command line's times at each rate beside the window's.
//
// Usage: firmware_bench [--runs N] [--chip NAME]... [--clock HZ]... [--baud N]...
//                       [--skip-128khz] [--skip-word-verify] [--real-time]
//   --runs N            each transfer runs N times, the best counts
//   --chip NAME         a target, a display name of the table; more than one in turn
//   --clock HZ          a target clock; more than one in turn (default the four above)
//   --baud N            a line rate for the command line; more than one in turn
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
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "devices/device_catalogue.h"
#include "firmware/firmware_rig.h"
#include "measure.h"
#include "simulator/datasheet.h"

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

// The bytes that the window's whole-flash runs of the chip put on the wire. A
// whole image ends with one page (or word) past the end of the flash; each
// page goes with its frame and two acknowledgements, a page larger than a data
// block as two of 128 bytes; every run ends with a FinishTransfer frame and
// its 8-byte reply. The command line's runs are measured against the line as
// recorded: part of each goes at 115200 baud, the rest at the faster rate.
struct WireBytes {
  std::uint64_t write;
  std::uint64_t read;
  std::uint64_t verify;
};

WireBytes WholeFlash(const devices::DeviceInfo& chip) {
  constexpr std::uint64_t finish = 2 * link::kFrameSize;
  const std::uint64_t flash = chip.FlashSize;
  const std::uint64_t page = chip.Sizes().ExchangePageSize();
  return {(flash / page + 1) * (link::kFrameSize + page + 2) + finish,
          flash / link::kBlockSize * (link::kFrameSize + link::kBlockSize) + finish,
          (flash / link::kWordSize + 1) * (link::kFrameSize + link::kWordSize) + finish};
}

// The seconds the recorded bytes took on the line, each at its own rate.
double LineSeconds(const std::vector<avrsim::LineByte>& line) {
  avrsim::Nanos total = 0;
  for (const avrsim::LineByte& b : line) total += b.frame;
  return static_cast<double>(total) / 1e9;
}

// `tolvenar --quiet ARGS` in this process, as a user types it; what it says
// on standard error is printed when it fails.
int Tolvenar(const testing::FirmwareRig& rig, std::vector<std::string> args) {
  args.insert(args.begin(), {"tolvenar", "--quiet"});
  const cli::ParsedCommandLine parsed = cli::ParseCommandLine(args);
  if (!parsed.request) return parsed.exitStatus;
  std::ostringstream out;
  std::ostringstream err;
  cli::Console console(out, err, {.quiet = true});
  const std::unique_ptr<link::PortOpener> opener = rig.PlainPortOpener();
  const int status = cli::Run(*parsed.request, *opener, flash::SystemFileSystem(), console);
  if (status != 0) std::printf("  exit %d: %s", status, err.str().c_str());
  return status;
}

// A measurement: the best run's seconds and its ratio to a limit; a run that
// failed halfway would pass for a fast one, so a failure is no measurement.
struct Figure {
  double seconds = 0;
  double ratio = 0;
  bool failed = false;
  bool measured = false;
};

// The command line at one line rate: its write with the verify and its read
// against the wire time of their exchanges, its EEPROM write with the verify
// against the chip's own write time.
struct RateRow {
  std::uint32_t baud = 0;
  Figure write;
  Figure read;
  Figure eeprom;
};

struct Row {
  std::string chip;
  std::uint32_t targetHz = 0;
  double sckKHz = 0;
  bool reached = false;
  Figure windowWrite;
  Figure windowRead;
  Figure windowVerify;
  std::vector<RateRow> rates;
};

std::string ClockName(std::uint32_t hz) {
  return hz >= 1'000'000 ? std::to_string(hz / 1'000'000) + " MHz"
                         : std::to_string(hz / 1'000) + " kHz";
}

std::string Ratio(const Figure& f) {
  if (f.failed) return "failed";
  if (!f.measured) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f x", f.ratio);
  return text;
}

std::string Seconds(const Figure& f) {
  if (f.failed) return "failed";
  if (!f.measured) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s (%.3f x)", f.seconds, f.ratio);
  return text;
}

// What a run is measured against.
struct Limit {
  double seconds;
  const char* name;
};

Limit WireLimit(std::uint64_t bytes) { return {bench::WireSeconds(bytes), "wire limit"}; }

// Measures one chip at one target clock.
class Bench {
 public:
  Bench(const std::string& chipName, std::uint32_t targetHz, int runs, avrsim::Timing timing)
      : runs_(runs),
        timing_(timing),
        rig_({chipName, targetHz, avrsim::TargetFault::None}, timing) {}

  testing::FirmwareRig& Rig() { return rig_; }

  // The tool's clock: simulated time, or the wall clock with --real-time.
  double ToolSeconds() const { return std::chrono::duration<double>(rig_.harness.Now()).count(); }

  // Runs `run` (true: it succeeded) runs_ times, after `before` each time;
  // the best counts, against a limit: the seconds given, or with none the
  // wire time of the bytes the run put on the line, as recorded.
  template <typename Before, typename Run>
  Figure Measure(const std::string& what, std::optional<Limit> limit, const Before& before,
                 const Run& run) {
    Figure figure;
    int failed = 0;
    double wall = 0;
    for (int i = 0; i < runs_; ++i) {
      before();
      rig_.harness.RecordLine();
      const double wallStart = bench::WallSeconds();
      const double start = ToolSeconds();
      const bool done = run();
      const double seconds = ToolSeconds() - start;
      wall += bench::WallSeconds() - wallStart;
      if (!done) {
        ++failed;
        continue;
      }
      const double bound = limit ? limit->seconds : LineSeconds(rig_.harness.RecordedLine());
      if (!figure.measured || seconds < figure.seconds) {
        figure = {seconds, seconds / bound, false, true};
      }
    }
    // Recording stops with the next RecordLine's reset; keep none meanwhile.
    rig_.harness.RecordLine();
    std::printf("  %-22s", what.c_str());
    if (failed > 0) {
      const avrsim::TargetReport target = rig_.harness.Target();
      std::printf(" %d of %d runs failed: no measurement (the simulated device %s, the target %s)",
                  failed, runs_, rig_.harness.Running() ? "runs" : "has stopped",
                  target.inProgrammingMode ? "in programming mode" : "released");
      figure = {0, 0, true, false};
    } else {
      std::printf(" %7.3f s   %-14s %7.3f s   ratio %.3f", figure.seconds,
                  limit ? limit->name : "wire time", figure.seconds / figure.ratio, figure.ratio);
    }
    if (timing_ == avrsim::Timing::Simulated) {
      std::printf("   (host: %.2f s wall a run)", wall / runs_);
    }
    std::printf("\n");
    std::fflush(stdout);
    return figure;
  }

  static bool Always() { return true; }

 private:
  int runs_;
  avrsim::Timing timing_;
  testing::FirmwareRig rig_;
};

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool slowTarget = true;
  bool wordVerify = true;
  avrsim::Timing timing = avrsim::Timing::Simulated;
  std::vector<std::string> chips;
  std::vector<std::uint32_t> clocks;
  std::vector<std::uint32_t> bauds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--chip") == 0 && i + 1 < argc) {
      chips.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
      clocks.push_back(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc) {
      bauds.push_back(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--skip-128khz") == 0) {
      slowTarget = false;
    } else if (std::strcmp(argv[i], "--skip-word-verify") == 0) {
      wordVerify = false;
    } else if (std::strcmp(argv[i], "--real-time") == 0) {
      timing = avrsim::Timing::RealTime;
    } else {
      std::fprintf(stderr,
                   "usage: firmware_bench [--runs N] [--chip NAME]... [--clock HZ]... "
                   "[--baud N]... [--skip-128khz] [--skip-word-verify] [--real-time]\n");
      return 2;
    }
  }
  if (chips.empty()) chips.emplace_back(DefaultChip());
  if (clocks.empty()) clocks = {16'000'000, 8'000'000, 1'000'000, 128'000};
  if (bauds.empty()) bauds = {1'000'000, 500'000, 115'200};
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
  const std::string imageFile = (folder / "image.bin").string();
  const std::string eepromFile = (folder / "eeprom.bin").string();
  const std::string readFile = (folder / "read.bin").string();

  std::vector<Row> rows;
  for (const std::string& chipName : chips) {
    const devices::DeviceInfo& chip = *devices::DeviceCatalogue::FindByName(chipName);
    const sim::Datasheet* sheet = sim::FindDatasheet(chipName);
    const WireBytes wire = WholeFlash(chip);
    const std::vector<std::uint8_t> image = RandomBytes(chip.FlashSize, 42);
    const std::vector<std::uint8_t> eeprom = RandomBytes(chip.EepromSize, 43);
    WriteFile(imageFile, image);
    WriteFile(eepromFile, eeprom);
    // The chip's own time for the EEPROM file: each of its pages (or bytes)
    // written once, as the datasheet's tWD_EEPROM has it.
    const std::size_t eepromWrites =
        sheet == nullptr ? 0 : chip.EepromSize / std::max<std::size_t>(sheet->eepromPageBytes, 1);
    const double eepromOwn =
        sheet == nullptr
            ? 0
            : std::chrono::duration<double>(sheet->busy.eeprom).count() * double(eepromWrites);

    for (const std::uint32_t targetHz : clocks) {
      Row& row = rows.emplace_back();
      row.chip = chipName;
      row.targetHz = targetHz;
      const char* name = chipName.c_str();
      const std::string clock = ClockName(targetHz);
      Bench bench(chipName, targetHz, runs, timing);
      testing::FirmwareRig& rig = bench.Rig();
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
      row.reached = true;
      const std::uint8_t code = rig.link.Frame()[0];
      row.sckKHz = SckKHz(code);
      std::printf("%s at %s: the firmware picked SCK = %.1f kHz (code 0x%02X)\n", name,
                  clock.c_str(), row.sckKHz, code);
      std::fflush(stdout);
      rig.EraseChip();

      std::printf(" the window, at 115200 baud:\n");
      row.windowWrite = bench.Measure("Write FLASH", WireLimit(wire.write), Bench::Always, [&] {
        rig.WriteFlash(image);
        return rig.ui.status == flash::kProgrammedText;
      });
      row.windowRead = bench.Measure("Read FLASH", WireLimit(wire.read), Bench::Always, [&] {
        rig.ReadFlash();
        return rig.ui.status == flash::kReadText;
      });
      if (wordVerify) {
        row.windowVerify =
            bench.Measure("Verify FLASH", WireLimit(wire.verify), Bench::Always, [&] {
              rig.VerifyFlash(image);
              return rig.ui.status == flash::kVerifiedText;
            });
      }

      // The EEPROM erased before each write, so that every page is written.
      const auto eraseEeprom = [&] {
        sim::ChipState state = *rig.harness.Target().chip;
        std::fill(state.eeprom.begin(), state.eeprom.end(), 0xFF);
        rig.harness.SetTargetChip(state);
      };
      for (const std::uint32_t baud : bauds) {
        RateRow& rate = row.rates.emplace_back();
        rate.baud = baud;
        const std::string at = std::to_string(baud);
        std::printf(" the command line, --baud %s:\n", at.c_str());
        rate.write = bench.Measure("tolvenar write", std::nullopt, Bench::Always, [&] {
          return Tolvenar(rig, {"--baud", at, "write", imageFile}) == 0;
        });
        rate.read = bench.Measure("tolvenar read", std::nullopt, Bench::Always, [&] {
          return Tolvenar(rig, {"--baud", at, "read", readFile}) == 0;
        });
        if (eepromOwn > 0) {
          rate.eeprom = bench.Measure(
              "tolvenar eeprom write", Limit{eepromOwn, "own write time"}, eraseEeprom, [&] {
                return Tolvenar(rig, {"--baud", at, "eeprom", "write", eepromFile}) == 0;
              });
        }
      }
    }
  }
  std::filesystem::remove_all(folder);

  const char* clockKind =
      timing == avrsim::Timing::Simulated ? "in simulated time" : "on the wall clock";
  const auto findRate = [](const Row& row, std::uint32_t baud) -> const RateRow* {
    for (const RateRow& r : row.rates)
      if (r.baud == baud) return &r;
    return nullptr;
  };
  std::printf("\nwhole flash, best run / wire time, %s\n", clockKind);
  std::printf(
      "| chip | target clock | ISP clock | Write FLASH | Read FLASH | Verify FLASH | tolvenar "
      "write at 115200 |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %s |", row.chip.c_str(), ClockName(row.targetHz).c_str());
    if (!row.reached) {
      std::printf(" not reached | | | | |\n");
      continue;
    }
    const RateRow* base = findRate(row, 115'200);
    std::printf(" %.1f kHz | %s | %s | %s | %s |\n", row.sckKHz, Ratio(row.windowWrite).c_str(),
                Ratio(row.windowRead).c_str(), Ratio(row.windowVerify).c_str(),
                base != nullptr ? Ratio(base->write).c_str() : "");
  }

  std::printf(
      "\nthe command line at each line rate, best run %s (x: its exchanges' wire time; the "
      "EEPROM: the chip's own write time), beside the window at 115200\n",
      clockKind);
  std::printf(
      "| chip | target clock | line | write and verify | read | EEPROM write and verify |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    if (!row.reached) continue;
    const std::string chip = row.chip + " | " + ClockName(row.targetHz);
    for (const RateRow& r : row.rates) {
      std::printf("| %s | tolvenar, %u | %s | %s | %s |\n", chip.c_str(), r.baud,
                  Seconds(r.write).c_str(), Seconds(r.read).c_str(), Seconds(r.eeprom).c_str());
    }
    const bool both = row.windowWrite.measured && row.windowVerify.measured;
    std::string windowWrite = Seconds(row.windowWrite) + " + verify " + Seconds(row.windowVerify);
    if (both) {
      char total[32];
      std::snprintf(total, sizeof total, " = %.3f s",
                    row.windowWrite.seconds + row.windowVerify.seconds);
      windowWrite += total;
    }
    std::printf("| %s | window, 115200 | %s | %s | - |\n", chip.c_str(), windowWrite.c_str(),
                Seconds(row.windowRead).c_str());
  }
  return 0;
}
