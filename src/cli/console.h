// The command-line program's side of a run: results to standard output;
// errors, notes and a progress bar to standard error; and the signal that
// asks a run to stop. The core's boxes say what the window says; the run
// words each failure for the terminal itself, once, from what the core
// returns (the device, the file and the reason), so they print nothing here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "flash/flash_transfer.h"

namespace tolvenar::cli {

struct ConsoleOptions {
  bool quiet = false;     // no progress and no notes
  bool terminal = false;  // standard error is a terminal: a progress bar is drawn there
  // The signal that asked the run to stop, 0 while none has.
  std::function<int()> stopSignal = [] { return 0; };
};

class Console final : public flash::TransferUi {
 public:
  Console(std::ostream& out, std::ostream& err, ConsoleOptions options)
      : out_(out), err_(err), options_(std::move(options)) {}

  void Result(std::string_view line);  // a line of the run's result
  void Error(std::string_view line);   // "tolvenar: ..." on standard error
  void Note(std::string_view line);    // as Error, unless quiet
  int StopSignal() const { return options_.stopSignal(); }
  // The status line the last run left, which says how it ended.
  const std::string& Status() const { return status_; }

  // link::Notifier and flash::TransferUi
  void ShowInformation(std::string_view) override {}
  void LogDetail(std::string_view) override {}
  void SetStatus(std::string_view text) override { status_ = text; }
  void ShowError(std::string_view) override {}
  void SetupProgress(std::uint32_t maximum, std::uint32_t step) override;
  void StepProgress() override;
  void ResetProgress() override;
  bool StopRequested() override { return StopSignal() != 0; }

 private:
  using Clock = std::chrono::steady_clock;
  void DrawProgress(bool last);
  void EndProgressLine();

  std::ostream& out_;
  std::ostream& err_;
  ConsoleOptions options_;
  std::string status_;
  std::uint32_t maximum_ = 0;
  std::uint32_t step_ = 0;
  std::uint32_t position_ = 0;
  Clock::time_point started_{};
  Clock::time_point drawn_{};
  bool drawing_ = false;  // a progress line is on the terminal, without its line end
};

}  // namespace tolvenar::cli
