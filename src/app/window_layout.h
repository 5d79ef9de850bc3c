// The window's layout: its frame, every control with its place, font, text
// and initial state, and the tab order. The window's behaviour lives in
// main_window.cpp; this unit only builds.
#pragma once

#include <array>

#include "devices/device_catalogue.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QString;
class QWidget;

namespace tolvenar::app {

// The controls that the commands work with; the window owns them all through
// Qt's parent links. Each carries its control name as its objectName.
struct WindowControls {
  std::array<QPushButton*, 9> buttons{};  // Button1 to Button9, in that order
  QLineEdit* Edit1 = nullptr;             // the image file to write or verify
  QLineEdit* Edit2 = nullptr;             // the file to read the flash into
  QLabel* DeviceName = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  // The fuse and lock bytes as the write commands will send them, and the
  // clock source they select; in the group box's room that no chip's bit
  // boxes take. Hidden while no chip is identified.
  QLabel* FuseValues = nullptr;
  // The 25 bit boxes in caption order (devices::BoxIndex).
  std::array<QCheckBox*, devices::kBoxCount> bitBoxes{};
  // Enabled exactly while a chip is identified.
  std::array<QWidget*, 10> chipControls{};
};

// Makes form the program's window (Form1) and builds its controls in their
// initial state: no chip, every bit box hidden, only Button1 enabled.
WindowControls BuildWindowLayout(QWidget& form);

// Sets DeviceName's text; the label sizes itself to it at a fixed height.
void SetDeviceNameText(QLabel& deviceName, const QString& text);

// Shows text in the status line, and makes it the status bar's accessible
// name, so that a screen reader announces it.
void SetStatusText(QStatusBar& status, const QString& text);

}  // namespace tolvenar::app
