// A window stand-in for library tests: records every box, status text and
// progress move of a run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/flash_transfer.h"

namespace tolvenar::testing {

struct Box {
  enum class Kind { Error, Information } kind;
  std::string text;
  bool operator==(const Box&) const = default;
};

class RecordingUi final : public flash::TransferUi {
 public:
  void ShowInformation(std::string_view text) override {
    boxes.push_back({Box::Kind::Information, std::string(text)});
  }
  void LogDetail(std::string_view detail) override { details.emplace_back(detail); }
  void ShowError(std::string_view text) override {
    boxes.push_back({Box::Kind::Error, std::string(text)});
  }
  void SetStatus(std::string_view text) override { status = text; }
  void SetupProgress(std::uint32_t max, std::uint32_t stepSize) override {
    maximum = max;
    step = stepSize;
    position = 0;
  }
  void StepProgress() override {
    position += step;
    ++steps;
    if (onStep) onStep(steps);
  }
  void ResetProgress() override { position = 0; }
  bool StopRequested() override { return stop && stop(steps); }

  std::vector<Box> boxes;
  std::vector<std::string> details;  // what went to the terminal
  std::string status;
  std::uint32_t maximum = 100;
  std::uint32_t step = 0;
  std::uint32_t position = 0;
  int steps = 0;
  std::function<void(int)> onStep;  // lets a test act in the middle of a run
  std::function<bool(int)> stop;    // asks the run to stop, given the steps so far
};

inline Box Error(std::string_view text) { return {Box::Kind::Error, std::string(text)}; }
inline Box Information(std::string_view text) {
  return {Box::Kind::Information, std::string(text)};
}

}  // namespace tolvenar::testing
