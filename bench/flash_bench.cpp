// Whole-flash Write, Read and Verify FLASH of a Mega32 against the simulated
// programmer paced at 115200 baud 8N1, compared with the time the bytes need
// on the wire (plus the device's modelled page programming time), and the
// unpaced cost of one exchange. Then the same image through the command-line
// program's runs (erase, write and block verify; verify alone), which hold the
// port open for the whole run.
//
// Each transfer runs several times and the fastest run counts: the machine's
// scheduling noise only ever adds time, so the least disturbed run is the
// best estimate of what the tool itself costs. The median is printed too.
//
// Usage: flash_bench [--quick] [--runs N]   (--quick: the unpaced figure only)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "devices/device_catalogue.h"
#include "flash/flash_transfer.h"
#include "link/programmer_link.h"
#include "measure.h"
#include "simulator/programmer_simulator.h"

namespace {

using namespace tolvenar;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kPageProgramTime{4500};

class SilentUi final : public flash::TransferUi {
 public:
  void ShowInformation(std::string_view text) override { Fail(text); }
  void ShowError(std::string_view text) override { Fail(text); }
  void SetStatus(std::string_view text) override { status = text; }
  void SetupProgress(std::uint32_t, std::uint32_t) override {}
  void StepProgress() override {}
  void ResetProgress() override {}
  std::string status;

 private:
  static void Fail(std::string_view text) {
    std::fprintf(stderr, "unexpected box: %.*s\n", static_cast<int>(text.size()), text.data());
    std::exit(1);
  }
};

struct Setup {
  explicit Setup(sim::Pacing pacing)
      : simulator(sim::FactoryChip("Mega32"), pacing),
        opener(link::MakeSystemPortOpener(simulator.Path())),
        link(*opener, ui) {
    link.Sizes() = devices::DeviceCatalogue::FindByName("Mega32")->Sizes();
  }
  flash::TransferContext Context() { return {link, ui, flash::SystemFileSystem()}; }

  sim::PtySimulator simulator;
  SilentUi ui;
  std::unique_ptr<link::PortOpener> opener;
  link::ProgrammerLink link;
};

// One run of the command-line program in this process, its output dropped.
int RunCommandLine(const std::string& port, cli::Command command, const std::string& file) {
  struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
  } discard;
  std::ostream nowhere(&discard);
  cli::Console console(nowhere, nowhere, {.quiet = true});
  cli::Request request;
  request.command = command;
  request.file = file;
  const std::unique_ptr<link::PortOpener> opener = link::MakeSystemPortOpener(port);
  return cli::Run(request, *opener, flash::SystemFileSystem(), console);
}

template <typename F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: flash_bench [--quick] [--runs N]\n");
      return 2;
    }
  }
  const auto folder = std::filesystem::temp_directory_path() / "tolvenar-bench";
  std::filesystem::create_directories(folder);
  const std::string image = (folder / "image.bin").string();
  const std::string readout = (folder / "readout.bin").string();
  {
    std::vector<char> bytes(32768);
    std::mt19937 random(42);
    for (char& b : bytes) b = static_cast<char>(random());
    std::FILE* f = std::fopen(image.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  {
    // Unpaced: what opening, configuring, purging and closing the port cost.
    Setup setup({});
    setup.link.Frame()[0] = link::ToByte(link::CommandCode::ReadWord);
    constexpr int kExchanges = 5000;
    const double seconds = Seconds([&] {
      for (int i = 0; i < kExchanges; ++i) setup.link.Exchange();
    });
    std::printf("unpaced exchange (ReadWord): %.1f us each over %d exchanges\n",
                seconds / kExchanges * 1e6, kExchanges);
  }
  if (quick) return 0;

  Setup setup({.baud = link::kBaudRate, .pageProgramTime = kPageProgramTime, .spin = true});
  std::printf(
      "paced at %u baud; pseudo-terminal delivery delay taken off the pacing: %.1f us; "
      "simulator at %s priority\n",
      link::kBaudRate,
      std::chrono::duration<double, std::micro>(setup.simulator.TransportLatency()).count(),
      setup.simulator.RealTime() ? "real-time" : "ordinary");
  using namespace bench;
  Measure("Write FLASH", runs,
          WireSeconds(kWriteBytes) +
              kWritePages * std::chrono::duration<double>(kPageProgramTime).count(),
          [&] { flash::WriteFlash(setup.Context(), image); });
  std::printf("                (%s)\n", setup.ui.status.c_str());
  Measure("Read FLASH", runs, WireSeconds(kReadBytes),
          [&] { flash::ReadFlash(setup.Context(), readout); });
  std::printf("                (%s)\n", setup.ui.status.c_str());
  Measure("Verify FLASH", runs, WireSeconds(kVerifyBytes),
          [&] { flash::VerifyFlash(setup.Context(), image); });
  std::printf("                (%s)\n", setup.ui.status.c_str());

  // tolvenar write: Read Chip, erase, the pages, and a read-back of the blocks
  // the image covers; tolvenar verify: Read Chip and the read-back alone.
  constexpr std::uint64_t kChipCommandBytes = 2 * link::kFrameSize;  // a frame and its reply
  std::printf("the command-line program, port held open for the run:\n");
  int status = 0;
  Measure("tolvenar write", runs,
          WireSeconds(2 * kChipCommandBytes + kWriteBytes + kReadBytes) +
              kWritePages * std::chrono::duration<double>(kPageProgramTime).count(),
          [&] { status |= RunCommandLine(setup.simulator.Path(), cli::Command::Write, image); });
  Measure("tolvenar verify", runs, WireSeconds(kChipCommandBytes + kReadBytes),
          [&] { status |= RunCommandLine(setup.simulator.Path(), cli::Command::Verify, image); });
  std::printf("                (%s)\n", status == 0 ? "every run exited 0" : "a run failed");

  std::filesystem::remove_all(folder);
  return status == 0 ? 0 : 1;
}
