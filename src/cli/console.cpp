/*
 * Writes the run's results to the output stream and errors, notes and a progress bar to the error
 * stream, keeping the bar apart from every other line. SetupProgress starts a count, each
 * StepProgress advances it and redraws at most every 100 ms, and ResetProgress draws the final
 * state and ends the bar's line. drawing_ is the shared flag that says a bar line is open without
 * its line end; Result and Error close that line first, so a message never lands on the bar's row.
 */
#include "cli/console.h"

#include <algorithm>
#include <cstdio>

namespace tolvenar::cli {
namespace {

// Often enough to look alive, rarely enough to cost nothing next to the line.
constexpr std::chrono::milliseconds kRedrawInterval{100};

// Picks the unit by size: 2048.0 gives "2.0 KB/s", 512.0 gives "512 B/s".
std::string Rate(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  }
  return text;
}

}  // namespace

void Console::Result(std::string_view line) {
  EndProgressLine();
  out_ << line << '\n' << std::flush;
}

void Console::Error(std::string_view line) {
  EndProgressLine();
  err_ << "tolvenar: " << line << '\n' << std::flush;
}

void Console::Note(std::string_view line) {
  if (!options_.quiet) Error(line);
}

void Console::SetupProgress(std::uint32_t maximum, std::uint32_t step) {
  maximum_ = maximum;
  step_ = step;
  position_ = 0;
  started_ = Clock::now();
  drawn_ = {};
}

void Console::StepProgress() {
  // Clamped at the maximum: with maximum 100 and step 30 the position goes 30, 60, 90, 100.
  position_ = std::min(maximum_, position_ + step_);
  DrawProgress(false);
}

void Console::ResetProgress() {
  // Only a bar already on screen gets a last draw, which skips the 100 ms wait so its final
  // percentage shows.
  if (drawing_) DrawProgress(true);
  EndProgressLine();
  maximum_ = position_ = 0;
}

void Console::DrawProgress(bool last) {
  // A maximum of 0 means no SetupProgress since the last reset, and would also divide by zero
  // below.
  if (options_.quiet || !options_.terminal || maximum_ == 0) return;
  const Clock::time_point now = Clock::now();
  if (!last && drawing_ && now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  // Widened so position times 100 cannot overflow: 40000 of 65536 gives 61%, so 61 * 30 / 100 = 18
  // '#' marks.
  const unsigned percent = static_cast<unsigned>(std::uint64_t{position_} * 100 / maximum_);
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(percent * kWidth / 100);
  // The '\r' returns to the start of the row so each draw overwrites the last; the spaces after
  // the rate cover a longer earlier text.
  err_ << '\r' << status_ << " [" << std::string(static_cast<std::size_t>(filled), '#')
       << std::string(static_cast<std::size_t>(kWidth - filled), ' ') << "] " << percent << "% ";
  if (seconds > 0) err_ << Rate(position_ / seconds);
  err_ << "   " << std::flush;
  drawing_ = true;
}

void Console::EndProgressLine() {
  if (!drawing_) return;
  err_ << '\n' << std::flush;
  drawing_ = false;
}

}  // namespace tolvenar::cli
