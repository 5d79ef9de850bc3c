#include "app/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <algorithm>
#include <string>
#include <vector>

#include "app/app_icon.h"
#include "app/unexpected_error.h"

namespace tolvenar::app {

namespace {

using devices::BitByte;

constexpr int kClientWidth = 536;
constexpr int kClientHeight = 347;

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "MS Sans Serif" at a character height in pixels. The controls are sized for
// its narrow letters, so where it is missing faces of similar width come
// first, and the style hint picks any sans-serif after them.
QFont UiFont(int pixels, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("DejaVu Sans Condensed")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

void PaintTextBlue(QWidget& widget) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
  widget.setPalette(palette);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect geometry,
                  int fontPixels) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  label->setFont(UiFont(fontPixels));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QPoint topLeft,
                        bool enabled) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(QRect(topLeft, QSize(81, 25)));
  button->setEnabled(enabled);
  return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, QRect geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(geometry);
  edit->setFont(UiFont(13));
  edit->setEnabled(false);
  return edit;
}

// A caption-less browse button; screen readers get its purpose from the accessible name.
QPushButton* MakeBrowseButton(QWidget* parent, const char* name, QPoint topLeft, BrowseGlyph glyph,
                              const QString& accessibleName) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(QRect(topLeft, QSize(25, 25)));
  button->setIcon(BrowseGlyphIcon(glyph));
  button->setAccessibleName(accessibleName);
  button->setEnabled(false);
  return button;
}

}  // namespace

TForm1::TForm1(Prompts& prompts, link::PortOpener& opener, flash::FileSystem& files,
               QWidget* parent)
    : QWidget(parent),
      prompts_(prompts),
      files_(files),
      link_(opener, *this, memory_),
      OpenDialog1(FileBrowser::Purpose::Open, this, QStringLiteral("OpenDialog1")),
      SaveDialog1(FileBrowser::Purpose::Save, this, QStringLiteral("SaveDialog1")) {
  BuildWindow();
  BuildControls();
  BuildTabOrder(BuildBitBoxes());
  ConnectButtons();
}

TForm1::~TForm1() = default;

void TForm1::BuildWindow() {
  setObjectName(QStringLiteral("Form1"));
  // Title, system menu and close button only: no minimise or maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromLatin1(kApplicationTitle));
  setWindowIcon(ApplicationIcon());
  setFixedSize(kClientWidth, kClientHeight);
  setFont(UiFont(11));

  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);
  setAutoFillBackground(true);
}

void TForm1::BuildControls() {
  // Created in this order so that later controls are drawn above earlier ones:
  // the progress bar lies over the right part of the status bar.
  Label1 = MakeLabel(this, "Label1", QStringLiteral("Chip"), QRect(40, 8, 32, 20), 16);
  PaintTextBlue(*Label1);
  Label3 = MakeLabel(this, "Label3", QStringLiteral("High Byte"), QRect(256, 8, 58, 16), 13);
  Label4 = MakeLabel(this, "Label4", QStringLiteral("Extended Byte"), QRect(360, 8, 87, 16), 13);
  Label2 = MakeLabel(this, "Label2", QStringLiteral("Low Byte"), QRect(160, 8, 54, 16), 13);

  DeviceName = new QLabel(this);
  DeviceName->setObjectName(QStringLiteral("DeviceName"));
  DeviceName->setFont(UiFont(24, true));
  DeviceName->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  PaintTextBlue(*DeviceName);
  DeviceName->move(8, 32);
  SetDeviceName(QString());

  Label5 = MakeLabel(this, "Label5", QStringLiteral("Lock Bits"), QRect(464, 8, 54, 16), 13);

  Fuses = new QGroupBox(QStringLiteral("Fuses"), this);
  Fuses->setObjectName(QStringLiteral("Fuses"));
  Fuses->setGeometry(144, 32, 385, 209);
  Fuses->setFont(UiFont(11));
  Fuses->setFocusPolicy(Qt::NoFocus);

  Button1 = MakeButton(this, "Button1", QStringLiteral("Read Chip"), {32, 72}, true);
  // The hint is kept for assistive technology only: no control shows a tooltip.
  Button1->setAccessibleDescription(
      QStringLiteral("Press For Detect Chip And Read Fuse & Lock Bits Value"));
  Button2 = MakeButton(this, "Button2", QStringLiteral("Chip Erase"), {32, 192}, false);
  Button3 = MakeButton(this, "Button3", QStringLiteral("Write Fuses"), {32, 112}, false);
  Button4 = MakeButton(this, "Button4", QStringLiteral("Write Lock Bits"), {32, 152}, false);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setGeometry(0, 320, kClientWidth, 27);
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFont(QApplication::font(StatusBar1));
  StatusBar1->setFocusPolicy(Qt::NoFocus);

  Button5 = MakeButton(this, "Button5", QStringLiteral("Write FLASH"), {32, 248}, false);
  Button6 = MakeButton(this, "Button6", QStringLiteral("Verify FLASH"), {32, 288}, false);
  Button7 = MakeButton(this, "Button7", QStringLiteral("Read FLASH"), {144, 288}, false);
  Edit1 = MakeEdit(this, "Edit1", QRect(144, 248, 353, 25));
  Edit2 = MakeEdit(this, "Edit2", QRect(240, 288, 257, 25));
  Button8 = MakeBrowseButton(this, "Button8", {504, 248}, BrowseGlyph::Open,
                             QStringLiteral("Browse for the image file"));
  Button9 = MakeBrowseButton(this, "Button9", {504, 288}, BrowseGlyph::Save,
                             QStringLiteral("Browse for the file to read the flash into"));

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(240, 323, 294, 23);
  ProgressBar1->setRange(0, static_cast<int>(progressMaximum_));
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setFocusPolicy(Qt::NoFocus);

  chipControls_ = {Button2, Button3, Button4, Button5, Button6,
                   Button7, Button8, Button9, Edit1,   Edit2};
}

TForm1::BitBoxes TForm1::BuildBitBoxes() {
  struct Place {
    QCheckBox* TForm1::*member;
    const char* name;
    BitByte byte;
    int bit;
    int left;
    int width;
    int fontPixels;
    int tabOrder;  // within the group box
  };
  static constexpr std::array<Place, devices::kBoxCount> kPlaces{{
      {&TForm1::LowByte_Bit7, "LowByte_Bit7", BitByte::Low, 7, 8, 89, 11, 7},
      {&TForm1::LowByte_Bit6, "LowByte_Bit6", BitByte::Low, 6, 8, 89, 11, 6},
      {&TForm1::LowByte_Bit5, "LowByte_Bit5", BitByte::Low, 5, 8, 89, 11, 15},
      {&TForm1::LowByte_Bit4, "LowByte_Bit4", BitByte::Low, 4, 8, 89, 11, 14},
      {&TForm1::LowByte_Bit3, "LowByte_Bit3", BitByte::Low, 3, 8, 89, 11, 2},
      {&TForm1::LowByte_Bit2, "LowByte_Bit2", BitByte::Low, 2, 8, 89, 11, 3},
      {&TForm1::LowByte_Bit1, "LowByte_Bit1", BitByte::Low, 1, 8, 89, 11, 4},
      {&TForm1::LowByte_Bit0, "LowByte_Bit0", BitByte::Low, 0, 8, 89, 11, 5},
      {&TForm1::HighByte_Bit7, "HighByte_Bit7", BitByte::High, 7, 104, 89, 11, 1},
      {&TForm1::HighByte_Bit6, "HighByte_Bit6", BitByte::High, 6, 104, 89, 11, 0},
      {&TForm1::HighByte_Bit5, "HighByte_Bit5", BitByte::High, 5, 104, 97, 11, 12},
      {&TForm1::HighByte_Bit4, "HighByte_Bit4", BitByte::High, 4, 104, 97, 11, 16},
      {&TForm1::HighByte_Bit3, "HighByte_Bit3", BitByte::High, 3, 104, 97, 11, 8},
      {&TForm1::HighByte_Bit2, "HighByte_Bit2", BitByte::High, 2, 104, 97, 11, 9},
      {&TForm1::HighByte_Bit1, "HighByte_Bit1", BitByte::High, 1, 104, 97, 11, 10},
      {&TForm1::HighByte_Bit0, "HighByte_Bit0", BitByte::High, 0, 104, 97, 11, 11},
      {&TForm1::ExtendedByte_Bit2, "ExtendedByte_Bit2", BitByte::Extended, 2, 208, 105, 11, 18},
      {&TForm1::ExtendedByte_Bit1, "ExtendedByte_Bit1", BitByte::Extended, 1, 208, 105, 11, 17},
      {&TForm1::ExtendedByte_Bit0, "ExtendedByte_Bit0", BitByte::Extended, 0, 208, 105, 11, 13},
      {&TForm1::LockByte_Bit5, "LockByte_Bit5", BitByte::Lock, 5, 320, 57, 11, 24},
      {&TForm1::LockByte_Bit4, "LockByte_Bit4", BitByte::Lock, 4, 320, 57, 11, 23},
      {&TForm1::LockByte_Bit3, "LockByte_Bit3", BitByte::Lock, 3, 320, 57, 11, 22},
      {&TForm1::LockByte_Bit2, "LockByte_Bit2", BitByte::Lock, 2, 320, 57, 11, 21},
      {&TForm1::LockByte_Bit1, "LockByte_Bit1", BitByte::Lock, 1, 320, 57, 13, 20},
      {&TForm1::LockByte_Bit0, "LockByte_Bit0", BitByte::Lock, 0, 320, 57, 13, 19},
  }};

  // Bit N of every column sits at the same height, bit 7 at the top.
  constexpr int kBottomBoxTop = 184;
  constexpr int kRowPitch = 24;
  constexpr int kBoxHeight = 17;

  BitBoxes inTabOrder{};
  for (const Place& place : kPlaces) {
    auto* box = new QCheckBox(Fuses);
    box->setObjectName(QString::fromLatin1(place.name));
    box->setGeometry(place.left, kBottomBoxTop - kRowPitch * place.bit, place.width, kBoxHeight);
    box->setFont(UiFont(place.fontPixels));
    box->hide();
    this->*place.member = box;
    bitBoxes_[devices::BoxIndex(place.byte, place.bit)] = box;
    inTabOrder[static_cast<std::size_t>(place.tabOrder)] = box;
  }
  return inTabOrder;
}

void TForm1::BuildTabOrder(const BitBoxes& boxesInTabOrder) {
  // The group box, status bar and progress bar take no focus and so cannot be
  // chained; the group's place after Button1 is that of its boxes.
  std::vector<QWidget*> chain{Button1};
  chain.insert(chain.end(), boxesInTabOrder.begin(), boxesInTabOrder.end());
  chain.insert(chain.end(), {Button2, Button3, Button4, Button5, Button6, Button7, Edit1, Edit2,
                             Button8, Button9});
  for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void TForm1::ConnectButtons() {
  const std::array<std::pair<QPushButton*, void (TForm1::*)()>, 9> handlers{{
      {Button1, &TForm1::Button1Click},
      {Button2, &TForm1::Button2Click},
      {Button3, &TForm1::Button3Click},
      {Button4, &TForm1::Button4Click},
      {Button5, &TForm1::Button5Click},
      {Button6, &TForm1::Button6Click},
      {Button7, &TForm1::Button7Click},
      {Button8, &TForm1::Button8Click},
      {Button9, &TForm1::Button9Click},
  }};
  for (const auto& [button, handler] : handlers) {
    connect(button, &QPushButton::clicked, this, [this, handler = handler] { (this->*handler)(); });
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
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
    devices::PrepareWriteFuses(link_.Frame(), CheckedBits());
    if (!ConfirmOrCancel(devices::kFusesQuestion, devices::kFusesCancelledText)) return;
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
  RunGuarded(prompts_, [this] {
    flash::WriteFlash(Transfer(), QFile::encodeName(Edit1->text()).toStdString());
  });
}

void TForm1::Button6Click() {
  RunGuarded(prompts_, [this] {
    flash::VerifyFlash(Transfer(), QFile::encodeName(Edit1->text()).toStdString());
  });
}

void TForm1::Button7Click() {
  RunGuarded(prompts_, [this] {
    flash::ReadFlash(Transfer(), QFile::encodeName(Edit2->text()).toStdString());
  });
}

void TForm1::Button8Click() {
  RunGuarded(prompts_, [this] { Edit1->setText(OpenDialog1.Browse(prompts_)); });
}

void TForm1::Button9Click() {
  RunGuarded(prompts_, [this] { Edit2->setText(SaveDialog1.Browse(prompts_)); });
}

void TForm1::ReadChip() {
  ForgetChip();
  const devices::ChipReading reading = devices::ReadChip(link_, memory_);
  // Every box takes its bit, shown or not, so that the write commands send
  // the hidden bits back as they were read.
  for (std::size_t i = 0; i < bitBoxes_.size(); ++i) bitBoxes_[i]->setChecked(reading.bits[i]);
  detectedDevice_ = reading.device;
  if (detectedDevice_ == nullptr) {
    SetDeviceName(ToQString(devices::kNotFoundName));
    SetStatus(devices::kNotFoundText);
    return;
  }
  ApplyDevice(*detectedDevice_);
}

void TForm1::ForgetChip() {
  detectedDevice_ = nullptr;
  memory_.Clear();
  for (QWidget* control : chipControls_) control->setEnabled(false);
  for (QCheckBox* box : bitBoxes_) {
    box->hide();
    box->setText(QString());
  }
}

void TForm1::ApplyDevice(const devices::DeviceInfo& device) {
  SetDeviceName(ToQString(device.DisplayName));
  SetStatus(devices::kDeviceFoundText);
  // The page and flash sizes were taken by devices::ReadChip on the match.
  for (QWidget* control : chipControls_) control->setEnabled(true);
  for (std::size_t i = 0; i < bitBoxes_.size(); ++i) {
    if (device.BoxCaptions[i].empty()) continue;
    bitBoxes_[i]->show();
    bitBoxes_[i]->setText(ToQString(device.BoxCaptions[i]));
  }
}

void TForm1::SetDeviceName(const QString& name) {
  // The label sizes itself to its text; its height stays fixed.
  constexpr int kDeviceNameHeight = 29;
  DeviceName->setText(name);
  DeviceName->resize(DeviceName->sizeHint().width(), kDeviceNameHeight);
}

devices::BitStates TForm1::CheckedBits() const {
  devices::BitStates bits{};
  for (std::size_t i = 0; i < bitBoxes_.size(); ++i) bits[i] = bitBoxes_[i]->isChecked();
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

flash::TransferContext TForm1::Transfer() { return {link_, memory_, *this, files_}; }

// --- Reporting ------------------------------------------------------------

void TForm1::ShowInformation(std::string_view text) { prompts_.ShowInformation(ToQString(text)); }

void TForm1::SetStatus(std::string_view text) { StatusBar1->showMessage(ToQString(text)); }

void TForm1::ShowError(std::string_view text) { prompts_.ShowError(ToQString(text)); }

void TForm1::SetupProgress(std::uint32_t maximum, std::uint32_t step) {
  progressMaximum_ = maximum;
  progressStep_ = step;
  progressPosition_ = 0;
  ProgressBar1->setRange(0, static_cast<int>(maximum));
  ProgressBar1->setValue(0);
}

void TForm1::StepProgress() {
  progressPosition_ += progressStep_;
  // QProgressBar ignores values outside its range; past the end it shows full.
  ProgressBar1->setValue(static_cast<int>(std::min(progressPosition_, progressMaximum_)));
}

void TForm1::ResetProgress() {
  progressPosition_ = 0;
  ProgressBar1->setValue(0);
}

}  // namespace tolvenar::app
