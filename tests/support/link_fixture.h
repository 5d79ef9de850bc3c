// A link to a simulated programmer on a real pseudo-terminal.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "devices/device_catalogue.h"
#include "link/programmer_link.h"
#include "simulator/programmer_simulator.h"
#include "support/recording_ui.h"

namespace tolvenar::testing {

class SimulatedLink {
 public:
  // chip: a display name, or empty for a programmer with no chip on it.
  explicit SimulatedLink(std::string_view chip, sim::Pacing pacing = {})
      : simulator(chip.empty() ? std::nullopt : sim::FactoryChip(chip), pacing),
        opener(link::MakeSystemPortOpener(simulator.Path())),
        link(*opener, ui) {
    if (const auto* device = devices::DeviceCatalogue::FindByName(chip)) {
      link.Sizes() = device->Sizes();
    }
  }

  sim::PtySimulator simulator;
  RecordingUi ui;
  std::unique_ptr<link::PortOpener> opener;  // before the link, which uses it
  link::ProgrammerLink link;
};

}  // namespace tolvenar::testing
