// The program's one window: the nine commands behind its buttons, and the
// status line, progress bar and boxes through which the commands report. The
// controls themselves are laid out by window_layout.h.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string_view>

#include "app/file_browser.h"
#include "app/prompts.h"
#include "app/window_layout.h"
#include "devices/chip_commands.h"
#include "devices/device_catalogue.h"
#include "flash/flash_transfer.h"
#include "flash/image_file.h"
#include "link/programmer_link.h"
#include "link/serial_port.h"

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
  void ConnectButtons();

  void ReadChip();
  void ForgetChip();
  void ApplyDevice(const devices::DeviceInfo& device);
  devices::BitStates CheckedBits() const;
  // Shows the bytes and the clock that the boxes now give.
  void ShowFuseValues();
  // Asks again before a write that can lock the chip out; false when the user declines.
  bool ConfirmFuseDangers();
  // Asks; any answer but Yes shows cancelledText and gives false.
  bool ConfirmOrCancel(std::string_view question, std::string_view cancelledText);
  void SendConfirmedChipCommand(std::string_view completedText);
  flash::TransferContext Transfer();

  Prompts& prompts_;
  flash::FileSystem& files_;
  link::ProgrammerLink link_;
  const devices::DeviceInfo* detectedDevice_ = nullptr;
  devices::FuseBytes readFuses_{};  // as the last Read Chip found them

  WindowControls controls_;
  std::uint32_t progressMaximum_ = 0;
  std::uint32_t progressStep_ = 10;
  std::uint32_t progressPosition_ = 0;
  bool centred_ = false;

  // The two file dialogs remember the name last confirmed in each for the
  // whole run; each dialog itself is made when it is first needed.
  FileBrowser OpenDialog1;
  FileBrowser SaveDialog1;
};

}  // namespace tolvenar::app
