// A link through the port "COM1", which the runner maps to the simulated
// programmer's pseudo-terminal, and the simulated device's control port. Each
// test starts with a Tiny2313 in its factory state, no faults and no records.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devices/device_catalogue.h"
#include "link/programmer_link.h"
#include "simulator_control.h"
#include "support/recording_ui.h"

namespace tolvenar::testing {

class SimulatedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!simulator.Connected()) {
      GTEST_SKIP() << "no simulated programmer: tests/wine/run-wine-tests.sh starts one";
    }
    simulator.Tell("stall off");
    simulator.Tell("faults");
    simulator.Tell("chip Tiny2313");
    simulator.Tell("clear");
    link.Sizes() = devices::DeviceCatalogue::FindByName("Tiny2313")->Sizes();
  }

  SimulatorControl simulator;
  RecordingUi ui;
  std::unique_ptr<link::PortOpener> opener = link::MakeSystemPortOpener("\\\\.\\COM1");
  link::ProgrammerLink link{*opener, ui};
};

}  // namespace tolvenar::testing
