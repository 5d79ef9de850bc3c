// Whole-flash Write, Read and Verify FLASH of a Mega32 against the simulated
// programmer paced at 115200 baud 8N1, compared with the time the bytes need
// on the wire (plus the device's modelled page programming time), and the
// unpaced cost of one exchange.
//
// Usage: flash_bench [--quick]   (--quick: the unpaced figure only)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "devices/device_catalogue.h"
#include "flash/flash_transfer.h"
#include "link/programmer_link.h"
#include "programmer_simulator.h"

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

double WireSeconds(double bytes) { return bytes * link::kBitsPerByte / link::kBaudRate; }

struct Setup {
  explicit Setup(sim::Pacing pacing)
      : simulator(sim::FactoryChip("Mega32"), pacing),
        opener(link::MakeSystemPortOpener(simulator.Path())),
        link(*opener, ui, memory) {
    memory.Take(*devices::DeviceCatalogue::FindByName("Mega32"));
  }
  flash::TransferContext Context() { return {link, memory, ui, flash::SystemFileSystem()}; }

  sim::PtySimulator simulator;
  SilentUi ui;
  devices::TargetMemory memory;
  std::unique_ptr<link::PortOpener> opener;
  link::ProgrammerLink link;
};

template <typename F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* name, double measured, double limit, const std::string& status) {
  std::printf("%-13s measured %7.3f s   wire limit %7.3f s   ratio %.3f   (%s)\n", name, measured,
              limit, measured / limit, status.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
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

  Setup setup({.baud = link::kBaudRate, .pageProgramTime = kPageProgramTime});
  const double pages = 32768 / 128 + 1;
  const double frame = link::kFrameSize;

  const double write = Seconds([&] { flash::WriteFlash(setup.Context(), image); });
  Report("Write FLASH", write,
         WireSeconds(pages * (frame + 128 + 2) + 2 * frame) +
             pages * std::chrono::duration<double>(kPageProgramTime).count(),
         setup.ui.status);

  const double read = Seconds([&] { flash::ReadFlash(setup.Context(), readout); });
  Report("Read FLASH", read, WireSeconds(256 * (frame + 128) + 2 * frame), setup.ui.status);

  const double verify = Seconds([&] { flash::VerifyFlash(setup.Context(), image); });
  Report("Verify FLASH", verify, WireSeconds(16385 * (frame + 2) + 2 * frame), setup.ui.status);

  std::filesystem::remove_all(folder);
  return 0;
}
