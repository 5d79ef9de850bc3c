// A link to a simulated programmer: through a real pseudo-terminal
// (SimulatedLink), or straight into the device with no line and no clock
// (MemoryLink), for the tests of what an operation sends and makes of the
// answers, which must not depend on how busy the machine is.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "devices/device_catalogue.h"
#include "link/programmer_link.h"
#include "simulator/memory_programmer.h"
#include "simulator/programmer_simulator.h"
#include "support/recording_ui.h"

namespace tolvenar::testing {

inline std::unique_ptr<link::PortOpener> OpenerFor(sim::PtySimulator& simulator) {
  return link::MakeSystemPortOpener(simulator.Path());
}

inline std::unique_ptr<link::PortOpener> OpenerFor(sim::MemoryProgrammer& programmer) {
  return programmer.Opener();
}

template <typename Programmer>
class LinkTo {
 public:
  // chip: a display name, or empty for a programmer with no chip on it.
  template <typename... Options>
  explicit LinkTo(std::string_view chip, Options... options)
      : simulator(chip.empty() ? std::nullopt : sim::FactoryChip(chip), options...),
        opener(OpenerFor(simulator)),
        link(*opener, ui) {
    if (const auto* device = devices::DeviceCatalogue::FindByName(chip)) {
      link.Sizes() = device->Sizes();
    }
  }

  Programmer simulator;
  RecordingUi ui;
  std::unique_ptr<link::PortOpener> opener;  // before the link, which uses it
  link::ProgrammerLink link;
};

using SimulatedLink = LinkTo<sim::PtySimulator>;
using MemoryLink = LinkTo<sim::MemoryProgrammer>;

}  // namespace tolvenar::testing
