// The real window wired to a simulated programmer device in memory (no line
// and no clock, so that a busy machine cannot make an answer late), with
// scripted prompts and the machine's file system.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/main_window.h"
#include "devices/device_catalogue.h"
#include "flash/image_file.h"
#include "link/serial_port.h"
#include "scripted_prompts.h"
#include "simulator/memory_programmer.h"
#include "support/catalogue_chips.h"

namespace tolvenar::gui_test {

// A path where no serial device will ever be.
inline constexpr char kMissingPortPath[] = "/nonexistent/tolvenar-COM1";

// "COM1" that a test can unplug: then each exchange opens a path where no
// device is, through the system's own port.
class UnpluggableOpener final : public link::PortOpener {
 public:
  explicit UnpluggableOpener(sim::MemoryProgrammer& programmer) : plugged_(programmer.Opener()) {}
  // Only between exchanges.
  void Unplug() { unplugged_ = link::MakeSystemPortOpener(kMissingPortPath); }
  link::OpenedPort Open() override { return (unplugged_ ? unplugged_ : plugged_)->Open(); }

 private:
  std::unique_ptr<link::PortOpener> plugged_;
  std::unique_ptr<link::PortOpener> unplugged_;
};

inline sim::ChipState Chip(std::string_view name) {
  std::optional<sim::ChipState> chip = sim::FactoryChip(name);
  EXPECT_TRUE(chip.has_value()) << name;
  return chip.value_or(sim::ChipState{});
}

// The objectName of the box for a bit, e.g. "LockByte_Bit3".
inline QString BoxName(devices::BitByte byte, int bit) {
  static constexpr std::array<const char*, 4> kPrefixes{"LowByte", "HighByte", "ExtendedByte",
                                                        "LockByte"};
  return QStringLiteral("%1_Bit%2").arg(QLatin1String(kPrefixes[static_cast<int>(byte)])).arg(bit);
}

// Calls f(byte, bit, captionIndex) for the 25 bit boxes in caption order.
template <typename F>
void ForEachBox(F&& f) {
  constexpr std::array kBytes{devices::BitByte::Low, devices::BitByte::High,
                              devices::BitByte::Extended, devices::BitByte::Lock};
  for (const devices::BitByte byte : kBytes) {
    for (int bit = 0; bit < devices::kBoxesInByte[static_cast<int>(byte)]; ++bit) {
      f(byte, bit, devices::BoxIndex(byte, bit));
    }
  }
}

inline constexpr std::array<const char*, 10> kChipControls{
    "Button2", "Button3", "Button4", "Button5", "Button6",
    "Button7", "Button8", "Button9", "Edit1",   "Edit2"};

struct WindowRig {
  explicit WindowRig(std::optional<sim::ChipState> chip = std::nullopt)
      : simulator(std::move(chip)),
        opener(simulator),
        window(prompts, opener, flash::SystemFileSystem()) {
    window.show();
  }

  template <typename T>
  T& Find(const QString& name) {
    T* control = window.findChild<T*>(name);
    if (control == nullptr) {
      ADD_FAILURE() << "no control " << name.toStdString();
      throw std::runtime_error("missing control");
    }
    return *control;
  }
  QPushButton& Button(const char* name) { return Find<QPushButton>(QString::fromLatin1(name)); }
  QCheckBox& Box(devices::BitByte byte, int bit) { return Find<QCheckBox>(BoxName(byte, bit)); }
  QLineEdit& Edit(const char* name) { return Find<QLineEdit>(QString::fromLatin1(name)); }
  void Click(const char* name) { Button(name).click(); }
  QString Status() { return Find<QStatusBar>(QStringLiteral("StatusBar1")).currentMessage(); }

  // Reads the chip and forgets the boxes it caused, so that a test sees only its own.
  void ReadChip() {
    Click("Button1");
    prompts.shown.clear();
    simulator.ClearRecords();
  }

  sim::MemoryProgrammer simulator;
  UnpluggableOpener opener;
  ScriptedPrompts prompts;
  app::TForm1 window;
};

}  // namespace tolvenar::gui_test
