/*
 * Runs the window's commands. Each button handler wraps its work in RunGuarded. Chip commands
 * compose their frame in the link, ask the user and then send it, while flash commands get a
 * TransferContext built from the link, this window and the file system. Read Chip leaves the state
 * the other commands rely on: the detected device and the fuses as read. The window also reports
 * for the link and the transfers, through the status line, message boxes and progress bar.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <array>
#include <vector>

#include "app/unexpected_error.h"
#include "devices/bit_meanings.h"
#include "devices/clock_sources.h"
#include "devices/fuse_dangers.h"

namespace tolvenar::app {

namespace {

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Members are built in declaration order, so controls_ already exists when progressMaximum_ takes
// the bar's maximum from it.
TForm1::TForm1(Prompts& prompts, link::PortOpener& opener, flash::FileSystem& files,
               QWidget* parent)
    : QWidget(parent),
      prompts_(prompts),
      files_(files),
      link_(opener, *this),
      controls_(BuildWindowLayout(*this)),
      progressMaximum_(static_cast<std::uint32_t>(controls_.ProgressBar1->maximum())),
      OpenDialog1(FileBrowser::Purpose::Open, this, QStringLiteral("OpenDialog1")),
      SaveDialog1(FileBrowser::Purpose::Save, this, QStringLiteral("SaveDialog1")) {
  ConnectButtons();
}

TForm1::~TForm1() = default;

void TForm1::ConnectButtons() {
  // Every box toggle, including the ones Read Chip causes by setting the boxes, refreshes the
  // readout; without a detected chip ShowFuseValues returns at once.
  for (QCheckBox* box : controls_.bitBoxes) {
    connect(box, &QCheckBox::toggled, this, [this] { ShowFuseValues(); });
  }
  constexpr std::array<void (TForm1::*)(), 9> kHandlers{
      &TForm1::Button1Click, &TForm1::Button2Click, &TForm1::Button3Click,
      &TForm1::Button4Click, &TForm1::Button5Click, &TForm1::Button6Click,
      &TForm1::Button7Click, &TForm1::Button8Click, &TForm1::Button9Click};
  // Button i+1 gets handler i, so controls_.buttons must hold the buttons in the order Button1 to
  // Button9.
  for (std::size_t i = 0; i < kHandlers.size(); ++i) {
    connect(controls_.buttons[i], &QPushButton::clicked, this,
            [this, handler = kHandlers[i]] { (this->*handler)(); });
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window is centred on its first show only; hidden and shown again, it stays wherever it was
  // moved.
  if (centred_) return;
  centred_ = true;
  if (const QScreen* display = screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(display->availableGeometry().center());
    move(frame.topLeft());
  }
}

// --- Commands -------------------------------------------------------------

void TForm1::Button1Click() {
  RunGuarded(prompts_, [this] { ReadChip(); });
}

void TForm1::Button2Click() {
  RunGuarded(prompts_, [this] {
    // Erase needs two Yes answers before anything is sent to the device.
    devices::PrepareEraseChip(link_.Frame());
    if (!ConfirmOrCancel(devices::kEraseQuestion, devices::kEraseCancelledText)) return;
    // A No here leaves the status line as it was.
    if (!prompts_.Confirm(ToQString(devices::kEraseSecondQuestion))) return;
    SendConfirmedChipCommand(devices::kErasedText);
  });
}

void TForm1::Button3Click() {
  RunGuarded(prompts_, [this] {
    // Composed before asking: a cancelled command still leaves its bytes in the frame.
    devices::PrepareWriteFuses(link_.Frame(), CheckedBits(), readFuses_);
    if (!ConfirmOrCancel(devices::kFusesQuestion, devices::kFusesCancelledText)) return;
    // The danger check comes after the plain question, so a risky write is confirmed twice, the
    // second time in a box whose default is No.
    if (!ConfirmFuseDangers()) return;
    SendConfirmedChipCommand(devices::kFusesDoneText);
  });
}

void TForm1::Button4Click() {
  RunGuarded(prompts_, [this] {
    devices::PrepareWriteLockBits(link_.Frame(), CheckedBits());
    if (!ConfirmOrCancel(devices::kLockQuestion, devices::kLockCancelledText)) return;
    SendConfirmedChipCommand(devices::kLockDoneText);
  });
}

void TForm1::Button5Click() {
  RunGuarded(prompts_,
             [this] { flash::WriteFlash(Transfer(), controls_.Edit1->text().toStdString()); });
}

void TForm1::Button6Click() {
  RunGuarded(prompts_,
             [this] { flash::VerifyFlash(Transfer(), controls_.Edit1->text().toStdString()); });
}

void TForm1::Button7Click() {
  RunGuarded(prompts_,
             [this] { flash::ReadFlash(Transfer(), controls_.Edit2->text().toStdString()); });
}

void TForm1::Button8Click() {
  // The edit takes whatever Browse returns, so Cancel restores the last confirmed name, or empties
  // the edit if none was ever confirmed.
  RunGuarded(prompts_, [this] { controls_.Edit1->setText(OpenDialog1.Browse(prompts_)); });
}

void TForm1::Button9Click() {
  RunGuarded(prompts_, [this] { controls_.Edit2->setText(SaveDialog1.Browse(prompts_)); });
}

void TForm1::ReadChip() {
  // Forgetting first means a read that throws or finds no chip leaves every chip control disabled
  // and every bit box hidden.
  ForgetChip();
  const devices::ChipReading reading = devices::ReadChip(link_);
  // Every box takes its bit, shown or not, so that the write commands send
  // the hidden bits back as they were read.
  for (std::size_t i = 0; i < controls_.bitBoxes.size(); ++i)
    controls_.bitBoxes[i]->setChecked(reading.bits[i]);
  detectedDevice_ = reading.device;
  readFuses_ = reading.fuses;
  // With no match the boxes still hold the read bits, but they stay hidden and the chip controls
  // stay disabled.
  if (detectedDevice_ == nullptr) {
    SetDeviceNameText(*controls_.DeviceName, ToQString(devices::kNotFoundName));
    SetStatus(link::kNoChipText);
    return;
  }
  ApplyDevice(*detectedDevice_);
}

void TForm1::ForgetChip() {
  detectedDevice_ = nullptr;
  // Clears the chip sizes held by the link, so none survive from the previous chip.
  link_.Sizes() = {};
  for (QWidget* control : controls_.chipControls) control->setEnabled(false);
  for (QCheckBox* box : controls_.bitBoxes) {
    box->hide();
    box->setText(QString());
    box->setToolTip(QString());
    box->setAccessibleDescription(QString());
  }
  controls_.FuseValues->hide();
}

void TForm1::ApplyDevice(const devices::DeviceInfo& device) {
  SetDeviceNameText(*controls_.DeviceName, ToQString(device.DisplayName));
  SetStatus(devices::kDeviceFoundText);
  // The link took the chip sizes in devices::ReadChip on the match.
  for (QWidget* control : controls_.chipControls) control->setEnabled(true);
  for (std::size_t i = 0; i < controls_.bitBoxes.size(); ++i) {
    // An empty caption leaves the box hidden as ForgetChip left it, with no text or tool tip.
    if (device.BoxCaptions[i].empty()) continue;
    QCheckBox& box = *controls_.bitBoxes[i];
    box.show();
    box.setText(ToQString(device.BoxCaptions[i]));
    // A screen reader reads the tool tip as the box's description.
    const QString meaning = ToQString(devices::BitToolTip(device, i));
    box.setToolTip(meaning);
    box.setAccessibleDescription(meaning);
  }
  // The readout is filled before it is shown, so it never appears with the previous chip's text.
  ShowFuseValues();
  controls_.FuseValues->show();
}

void TForm1::ShowFuseValues() {
  if (detectedDevice_ == nullptr) return;
  const devices::BitStates bits = CheckedBits();
  const devices::FuseBytes fuses = devices::ComposeFuses(bits, readFuses_);
  // Each line is the name and the byte in two upper-case hex digits: 0xe2 gives "Low 0xE2", and
  // 0x5 gives "0x05".
  const auto line = [](const char* name, std::uint8_t value) {
    return QStringLiteral("%1 0x%2\n")
        .arg(QLatin1String(name), QString::number(value, 16).rightJustified(2, u'0').toUpper());
  };
  QString text = line("Low", fuses.low) + line("High", fuses.high);
  // Chips without an extended fuse byte show none of its boxes.
  if (!detectedDevice_->Caption(devices::BitByte::Extended, 0).empty()) {
    text += line("Extended", fuses.extended);
  }
  text += line("Lock", devices::ComposeByte(devices::BitByte::Lock, bits));
  text +=
      QStringLiteral("Clock: ") + ToQString(devices::SelectedClock(*detectedDevice_, fuses).Text());
  controls_.FuseValues->setText(text);
}

bool TForm1::ConfirmFuseDangers() {
  // Write Fuses is enabled only while a chip is identified.
  if (detectedDevice_ == nullptr) return true;
  // Dangers come from comparing the fuses as read with the ones the boxes would now write.
  const std::vector<devices::DangerousChange> dangers = devices::FuseWriteDangers(
      *detectedDevice_, readFuses_, devices::ComposeFuses(CheckedBits(), readFuses_));
  // When no danger is found, no extra question is asked; otherwise Enter declines, because the
  // Warning box defaults to No.
  if (dangers.empty() || prompts_.ConfirmRisk(ToQString(devices::DangerQuestion(dangers)))) {
    return true;
  }
  SetStatus(devices::kFusesCancelledText);
  return false;
}

devices::BitStates TForm1::CheckedBits() const {
  devices::BitStates bits{};
  for (std::size_t i = 0; i < controls_.bitBoxes.size(); ++i)
    bits[i] = controls_.bitBoxes[i]->isChecked();
  return bits;
}

bool TForm1::ConfirmOrCancel(std::string_view question, std::string_view cancelledText) {
  if (prompts_.Confirm(ToQString(question))) return true;
  SetStatus(cancelledText);
  return false;
}

void TForm1::SendConfirmedChipCommand(std::string_view completedText) {
  const devices::CommandOutcome outcome = devices::RunChipCommand(link_, *this);
  SetStatus(outcome == devices::CommandOutcome::Completed ? completedText
                                                          : link::kOperationAbortedText);
}

// A fresh context for each command, binding the link, this window as its reporter and the file
// system.
flash::TransferContext TForm1::Transfer() { return {link_, *this, files_}; }

// --- Reporting ------------------------------------------------------------

void TForm1::ShowInformation(std::string_view text) { prompts_.ShowInformation(ToQString(text)); }

void TForm1::SetStatus(std::string_view text) {
  SetStatusText(*controls_.StatusBar1, ToQString(text));
}

void TForm1::ShowError(std::string_view text) { prompts_.ShowError(ToQString(text)); }

// For example, maximum 1000 with step 10 fills the bar after 100 calls to StepProgress; each setup
// restarts the position at 0.
void TForm1::SetupProgress(std::uint32_t maximum, std::uint32_t step) {
  progressMaximum_ = maximum;
  progressStep_ = step;
  progressPosition_ = 0;
  controls_.ProgressBar1->setRange(0, static_cast<int>(maximum));
  controls_.ProgressBar1->setValue(0);
}

void TForm1::StepProgress() {
  // With maximum 100 and step 30, the position runs 30, 60, 90, 120 while the bar shows 30, 60,
  // 90, 100.
  progressPosition_ += progressStep_;
  // QProgressBar ignores values outside its range; past the end it shows full.
  controls_.ProgressBar1->setValue(static_cast<int>(std::min(progressPosition_, progressMaximum_)));
}

void TForm1::ResetProgress() {
  // The maximum and step are kept, so steps after a reset climb from 0 at the same rate.
  progressPosition_ = 0;
  controls_.ProgressBar1->setValue(0);
}

}  // namespace tolvenar::app
