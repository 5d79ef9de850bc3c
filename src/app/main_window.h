// The program's one window: the controls, the nine commands behind its
// buttons, and the status line, progress bar and boxes through which the
// commands report.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <string_view>

#include "app/file_browser.h"
#include "app/prompts.h"
#include "devices/chip_commands.h"
#include "devices/device_catalogue.h"
#include "flash/flash_transfer.h"
#include "flash/image_file.h"
#include "link/programmer_link.h"
#include "link/serial_port.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace tolvenar::app {

class TForm1 final : public QWidget, public flash::TransferUi {
 public:
  // prompts, opener and files must outlive the window.
  TForm1(Prompts& prompts, link::PortOpener& opener, flash::FileSystem& files,
         QWidget* parent = nullptr);
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;
  ~TForm1() override;

  // The click handlers. Each runs its command to the end; an error escaping
  // it is shown in the unexpected-error box and the window stays usable.
  void Button1Click();  // Read Chip
  void Button2Click();  // Chip Erase
  void Button3Click();  // Write Fuses
  void Button4Click();  // Write Lock Bits
  void Button5Click();  // Write FLASH from the file in Edit1
  void Button6Click();  // Verify FLASH against the file in Edit1
  void Button7Click();  // Read FLASH into the file in Edit2
  void Button8Click();  // browse for Edit1
  void Button9Click();  // browse for Edit2

  // Reporting, for the programmer link and the flash transfers.
  void ShowInformation(std::string_view text) override;
  void SetStatus(std::string_view text) override;
  void ShowError(std::string_view text) override;
  // The position is kept beyond the maximum; the bar then shows full.
  void SetupProgress(std::uint32_t maximum, std::uint32_t step) override;
  void StepProgress() override;
  void ResetProgress() override;

  // State the commands leave behind.
  const link::CommandFrame& Frame() const { return link_.Frame(); }
  const link::ChipSizes& Sizes() const { return link_.Sizes(); }
  const devices::DeviceInfo* DetectedDevice() const { return detectedDevice_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  using BitBoxes = std::array<QCheckBox*, devices::kBoxCount>;

  void BuildWindow();
  void BuildControls();
  // Returns the boxes in their tab order within the group.
  BitBoxes BuildBitBoxes();
  void BuildTabOrder(const BitBoxes& boxesInTabOrder);
  void ConnectButtons();

  void ReadChip();
  void ForgetChip();
  void ApplyDevice(const devices::DeviceInfo& device);
  void SetDeviceName(const QString& name);
  devices::BitStates CheckedBits() const;
  // Asks; any answer but Yes shows cancelledText and gives false.
  bool ConfirmOrCancel(std::string_view question, std::string_view cancelledText);
  void SendConfirmedChipCommand(std::string_view completedText);
  flash::TransferContext Transfer();

  Prompts& prompts_;
  flash::FileSystem& files_;
  link::ProgrammerLink link_;
  const devices::DeviceInfo* detectedDevice_ = nullptr;

  std::uint32_t progressMaximum_ = 100;
  std::uint32_t progressStep_ = 10;
  std::uint32_t progressPosition_ = 0;
  bool centred_ = false;

  // Controls, owned by the window through Qt's parent links; named as their objectName.
  QLabel* Label1 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* DeviceName = nullptr;
  QLabel* Label5 = nullptr;
  QGroupBox* Fuses = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QPushButton* Button5 = nullptr;
  QPushButton* Button6 = nullptr;
  QPushButton* Button7 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QPushButton* Button8 = nullptr;
  QPushButton* Button9 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;

  QCheckBox* LowByte_Bit0 = nullptr;
  QCheckBox* LowByte_Bit1 = nullptr;
  QCheckBox* LowByte_Bit2 = nullptr;
  QCheckBox* LowByte_Bit3 = nullptr;
  QCheckBox* LowByte_Bit4 = nullptr;
  QCheckBox* LowByte_Bit5 = nullptr;
  QCheckBox* LowByte_Bit6 = nullptr;
  QCheckBox* LowByte_Bit7 = nullptr;
  QCheckBox* HighByte_Bit0 = nullptr;
  QCheckBox* HighByte_Bit1 = nullptr;
  QCheckBox* HighByte_Bit2 = nullptr;
  QCheckBox* HighByte_Bit3 = nullptr;
  QCheckBox* HighByte_Bit4 = nullptr;
  QCheckBox* HighByte_Bit5 = nullptr;
  QCheckBox* HighByte_Bit6 = nullptr;
  QCheckBox* HighByte_Bit7 = nullptr;
  QCheckBox* ExtendedByte_Bit0 = nullptr;
  QCheckBox* ExtendedByte_Bit1 = nullptr;
  QCheckBox* ExtendedByte_Bit2 = nullptr;
  QCheckBox* LockByte_Bit0 = nullptr;
  QCheckBox* LockByte_Bit1 = nullptr;
  QCheckBox* LockByte_Bit2 = nullptr;
  QCheckBox* LockByte_Bit3 = nullptr;
  QCheckBox* LockByte_Bit4 = nullptr;
  QCheckBox* LockByte_Bit5 = nullptr;

  // The bit boxes in caption order (devices::BoxIndex), and the controls that
  // are enabled exactly while a chip is identified.
  BitBoxes bitBoxes_{};
  std::array<QWidget*, 10> chipControls_{};

  FileBrowser OpenDialog1;
  FileBrowser SaveDialog1;
};

}  // namespace tolvenar::app
