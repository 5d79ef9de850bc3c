// Which device "COM1" is on a Linux machine, shown a folder of devices of the
// test's own; and a port held open for a whole run of exchanges.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/chip_commands.h"
#include "link/com1_choice.h"
#include "link/held_port.h"
#include "link/programmer_link.h"
#include "simulator/memory_programmer.h"
#include "support/recording_ui.h"
#include "support/temp_folder.h"

namespace tolvenar::link {
namespace {

namespace fs = std::filesystem;

struct ChoiceCase {
  const char* name;
  // The name as TOLVENAR_COM1 would give it. An empty string stands for no name.
  const char* named;                 // TOLVENAR_COM1
  bool uart;                         // ttyS0 reports a known UART
  std::vector<std::string> devices;  // made in the folder (ttyS0 always is)
  // Each entry reads as "link name=device", split at the first '='.
  std::vector<std::string> byId;     // links in serial/by-id, to the device named after "="
  const char* chosen;                // relative to the folder, unless absolute
  const char* because;               // a part of the reason
};

TEST(Com1, IsTheFirstRealUartOrElseTheOneUsbSerialDevice) {
  const ChoiceCase cases[] = {
      {"named", "/dev/ttyACM3", false, {"ttyUSB0"}, {}, "/dev/ttyACM3", "TOLVENAR_COM1"},
      {"a real first port", "", true, {"ttyUSB0"}, {}, "ttyS0", "first serial port"},
      {"one USB adapter", "", false, {"ttyUSB0", "ttyS1"}, {}, "ttyUSB0", "only USB serial"},
      {"one USB modem", "", false, {"ttyACM0"}, {}, "ttyACM0", "only USB serial"},
      {"one adapter by id",
       "",
       false,
       {"ttyUSB0"},
       {"usb-FTDI_FT232R_A1-if00-port0=ttyUSB0"},
       "ttyUSB0",
       "only USB serial"},
      {"two adapters", "", false, {"ttyUSB0", "ttyACM0"}, {}, "ttyS0", "TOLVENAR_COM1"},
      {"none at all", "", false, {"ttyS1", "ttyUSBfoo", "tty0"}, {}, "ttyS0", "no USB serial"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempFolder folder;
    // Devices are empty plain files, since whether ttyS0 is a UART comes from the probe callback
    // and not from the file.
    std::ofstream(folder / "ttyS0");
    for (const std::string& device : c.devices) std::ofstream(folder / device);
    if (!c.byId.empty()) fs::create_directories(folder / "serial" / "by-id");
    for (const std::string& link : c.byId) {
      const auto eq = link.find('=');
      // From serial/by-id, "../../" climbs back to the folder. For example,
      // usb-FTDI_FT232R_A1-if00-port0 points to ../../ttyUSB0.
      fs::create_symlink("../../" + link.substr(eq + 1),
                         folder / "serial" / "by-id" / link.substr(0, eq));
    }
    // The canonical path lets the expected paths match the chosen one even when the temporary
    // folder's path passes through a symbolic link.
    const fs::path root = fs::canonical(folder.path());
    std::vector<fs::path> asked;
    // The probe records each device it is asked about and answers with the case's uart flag.
    const DeviceFolder devices{root, [&](const fs::path& device) {
                                 asked.push_back(device);
                                 return c.uart;
                               }};

    const PortChoice choice = ChooseCom1(c.named, devices);

    const fs::path chosen(c.chosen);
    EXPECT_EQ(choice.path, chosen.is_absolute() ? chosen.string() : (root / chosen).string());
    EXPECT_NE(choice.reason.find(c.because), std::string::npos) << choice.reason;
    // With no name given, ttyS0 must be probed exactly once, and no other device is probed, even
    // when USB devices are present.
    if (*c.named == '\0') {
      EXPECT_EQ(asked, std::vector<fs::path>{root / "ttyS0"});
    }
  }
}

// A port that counts what the link asks of it.
struct Counts {
  int opens = 0, settingsRead = 0, settingsApplied = 0, prepared = 0, purged = 0, closed = 0;
};

// Wraps a real opener so that each port it opens counts open, settings, prepare, purge and close
// calls before forwarding them.
class CountingOpener final : public PortOpener {
 public:
  CountingOpener(PortOpener& real, Counts& counts) : real_(real), counts_(counts) {}
  OpenedPort Open() override {
    ++counts_.opens;
    // While failOpens is above zero, Open fails without reaching the real opener, yet the attempt
    // still counts in opens.
    if (failOpens > 0) {
      --failOpens;
      return {nullptr, "cannot open the port: busy"};
    }
    OpenedPort opened = real_.Open();
    opened.port = std::make_unique<Port>(std::move(opened.port), counts_);
    return opened;
  }
  int failOpens = 0;

 private:
  class Port final : public SerialPort {
   public:
    Port(std::unique_ptr<SerialPort> port, Counts& counts) : port_(std::move(port)), c_(counts) {}
    // Counts the close. The wrapped port is destroyed right after, along with port_.
    ~Port() override { ++c_.closed; }
    // The comma operator counts first and then returns the real port's answer.
    bool ReadSettings() override { return ++c_.settingsRead, port_->ReadSettings(); }
    bool ApplySettings() override { return ++c_.settingsApplied, port_->ApplySettings(); }
    void Prepare() override { ++c_.prepared, port_->Prepare(); }
    void Purge() override { ++c_.purged, port_->Purge(); }
    // Data transfer is forwarded without counting.
    std::size_t Write(std::span<const std::uint8_t> b) override { return port_->Write(b); }
    std::size_t Read(std::span<std::uint8_t> t) override { return port_->Read(t); }
    bool WaitForByte() override { return port_->WaitForByte(); }

   private:
    std::unique_ptr<SerialPort> port_;
    Counts& c_;
  };
  PortOpener& real_;
  Counts& counts_;
};

TEST(HeldPort, OpensAndConfiguresOnceAndPurgesBeforeEveryExchange) {
  sim::MemoryProgrammer programmer(sim::FactoryChip("Mega328P"));
  const std::unique_ptr<PortOpener> real = programmer.Opener();
  Counts counts;
  CountingOpener counting(*real, counts);
  testing::RecordingUi ui;
  {
    HeldPortOpener held(counting);
    ProgrammerLink link(held, ui);
    // The first exchange meets a busy port: ReadChip yields no device and one box is shown.
    counting.failOpens = 1;  // busy at first: the next exchange tries again
    EXPECT_EQ(devices::ReadChip(link).device, nullptr);
    for (int i = 0; i < 3; ++i) {
      const devices::ChipReading reading = devices::ReadChip(link);
      ASSERT_NE(reading.device, nullptr);
      EXPECT_EQ(reading.device->DisplayName, "Mega328P");
    }
    // Two opens are the failed one plus the one real open. That port then serves all three reads,
    // so settings are read, applied and prepared once, while each of the three exchanges purges.
    EXPECT_EQ(counts.opens, 2);
    EXPECT_EQ(counts.settingsRead, 1);
    EXPECT_EQ(counts.settingsApplied, 1);
    EXPECT_EQ(counts.prepared, 1);
    EXPECT_EQ(counts.purged, 3);
    EXPECT_EQ(counts.closed, 0);  // held until the run ends
  }
  // Closing happens only when the HeldPortOpener goes out of scope.
  EXPECT_EQ(counts.closed, 1);
  // Only the failed open raised a box.
  EXPECT_EQ(ui.boxes, std::vector{testing::Information("Can`t open COM1 port.")});
}

}  // namespace
}  // namespace tolvenar::link
