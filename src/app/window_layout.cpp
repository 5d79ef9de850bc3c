#include "app/window_layout.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtGlobal>
#include <array>
#include <vector>

#include "app/app_icon.h"
#include "app/group_frame_style.h"
#include "app/prompts.h"
#include "app/ui_fonts.h"

namespace tolvenar::app {

namespace {

using devices::BitByte;

constexpr int kClientWidth = 536;
constexpr int kClientHeight = 347;
constexpr int kWindowFontPixels = 11;
constexpr int kDeviceNameHeight = 29;
constexpr int kDeviceNamePixels = 24;
constexpr int kDeviceNameLeft = 8;
constexpr int kFusesLeft = 144;

QString Name(const char* name) { return QString::fromLatin1(name); }

void PaintTextBlue(QWidget& widget) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
  widget.setPalette(palette);
}

void SetUpFrame(QWidget& form) {
  form.setObjectName(QStringLiteral("Form1"));
  // Title, system menu and close button only: no minimise or maximise button.
  // On Windows a fixed size alone keeps a sizing border; the dialog frame is
  // the single border of a window that cannot be resized.
  form.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                      Qt::MSWindowsFixedSizeDialogHint);
  form.setWindowTitle(QString::fromLatin1(kApplicationTitle));
  form.setWindowIcon(ApplicationIcon());
  form.setFixedSize(kClientWidth, kClientHeight);
  form.setFont(UiFont(kWindowFontPixels));

  QPalette palette = form.palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  form.setPalette(palette);
  form.setAutoFillBackground(true);
}

QLabel* MakeLabel(QWidget& parent, const char* name, const char* text, QRect geometry,
                  int fontPixels) {
  auto* label = new QLabel(QString::fromLatin1(text), &parent);
  label->setObjectName(Name(name));
  label->setGeometry(geometry);
  label->setFont(UiFont(fontPixels));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QPushButton* MakeButton(QWidget& parent, const char* name, const char* text, QPoint topLeft,
                        bool enabled) {
  auto* button = new QPushButton(QString::fromLatin1(text), &parent);
  button->setObjectName(Name(name));
  button->setGeometry(QRect(topLeft, QSize(81, 25)));
  button->setEnabled(enabled);
  return button;
}

QLineEdit* MakeEdit(QWidget& parent, const char* name, QRect geometry) {
  auto* edit = new QLineEdit(&parent);
  edit->setObjectName(Name(name));
  edit->setGeometry(geometry);
  edit->setFont(UiFont(13));
  edit->setEnabled(false);
  return edit;
}

// A caption-less browse button; screen readers get its purpose from its accessible name.
QPushButton* MakeBrowseButton(QWidget& parent, const char* name, QPoint topLeft,
                              BrowseGlyph glyph) {
  auto* button = new QPushButton(&parent);
  button->setObjectName(Name(name));
  button->setGeometry(QRect(topLeft, QSize(25, 25)));
  button->setIcon(BrowseGlyphIcon(glyph));
  button->setEnabled(false);
  return button;
}

struct BitBoxPlace {
  const char* name;
  BitByte byte;
  int bit;
  int left;
  int width;
  int fontPixels;
  int tabOrder;  // within the group box
};

// Bit 7 at the top of each column, bit 0 at the bottom.
constexpr std::array<BitBoxPlace, devices::kBoxCount> kBitBoxPlaces{{
    {"LowByte_Bit7", BitByte::Low, 7, 8, 89, 11, 7},
    {"LowByte_Bit6", BitByte::Low, 6, 8, 89, 11, 6},
    {"LowByte_Bit5", BitByte::Low, 5, 8, 89, 11, 15},
    {"LowByte_Bit4", BitByte::Low, 4, 8, 89, 11, 14},
    {"LowByte_Bit3", BitByte::Low, 3, 8, 89, 11, 2},
    {"LowByte_Bit2", BitByte::Low, 2, 8, 89, 11, 3},
    {"LowByte_Bit1", BitByte::Low, 1, 8, 89, 11, 4},
    {"LowByte_Bit0", BitByte::Low, 0, 8, 89, 11, 5},
    {"HighByte_Bit7", BitByte::High, 7, 104, 89, 11, 1},
    {"HighByte_Bit6", BitByte::High, 6, 104, 89, 11, 0},
    {"HighByte_Bit5", BitByte::High, 5, 104, 97, 11, 12},
    {"HighByte_Bit4", BitByte::High, 4, 104, 97, 11, 16},
    {"HighByte_Bit3", BitByte::High, 3, 104, 97, 11, 8},
    {"HighByte_Bit2", BitByte::High, 2, 104, 97, 11, 9},
    {"HighByte_Bit1", BitByte::High, 1, 104, 97, 11, 10},
    {"HighByte_Bit0", BitByte::High, 0, 104, 97, 11, 11},
    {"ExtendedByte_Bit2", BitByte::Extended, 2, 208, 105, 11, 18},
    {"ExtendedByte_Bit1", BitByte::Extended, 1, 208, 105, 11, 17},
    {"ExtendedByte_Bit0", BitByte::Extended, 0, 208, 105, 11, 13},
    {"LockByte_Bit5", BitByte::Lock, 5, 320, 57, 11, 24},
    {"LockByte_Bit4", BitByte::Lock, 4, 320, 57, 11, 23},
    {"LockByte_Bit3", BitByte::Lock, 3, 320, 57, 11, 22},
    {"LockByte_Bit2", BitByte::Lock, 2, 320, 57, 11, 21},
    {"LockByte_Bit1", BitByte::Lock, 1, 320, 57, 13, 20},
    {"LockByte_Bit0", BitByte::Lock, 0, 320, 57, 13, 19},
}};

using BitBoxes = std::array<QCheckBox*, devices::kBoxCount>;

// Fills controls.bitBoxes (caption order) and returns the boxes in their tab
// order within the group.
BitBoxes BuildBitBoxes(QGroupBox& group, WindowControls& controls) {
  constexpr int kBottomBoxTop = 184;
  constexpr int kRowPitch = 24;
  constexpr int kBoxHeight = 17;

  BitBoxes inTabOrder{};
  for (const BitBoxPlace& place : kBitBoxPlaces) {
    auto* box = new QCheckBox(&group);
    box->setObjectName(Name(place.name));
    box->setGeometry(place.left, kBottomBoxTop - kRowPitch * place.bit, place.width, kBoxHeight);
    box->setFont(UiFont(place.fontPixels));
    box->hide();
    controls.bitBoxes[devices::BoxIndex(place.byte, place.bit)] = box;
    inTabOrder[static_cast<std::size_t>(place.tabOrder)] = box;
  }
  return inTabOrder;
}

// The extended-byte column above its three boxes: no chip has a box there.
QLabel* BuildFuseValues(QGroupBox& group) {
  auto* label = new QLabel(&group);
  label->setObjectName(QStringLiteral("FuseValues"));
  label->setGeometry(208, 16, 105, 113);
  label->setFont(UiFont(kWindowFontPixels));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->hide();
  return label;
}

// What assistive technology says of each control. A control without a name
// here is named by its caption; the bit boxes are described per chip.
struct AccessibleText {
  const char* control;
  const char* name;  // nullptr: the caption
  const char* description;
};

constexpr AccessibleText kAccessibleTexts[] = {
    {"Form1", nullptr, "Programs AVR microcontrollers through the programmer device on COM1"},
    {"Label1", nullptr, "Heading of the identified chip's name"},
    {"Label2", nullptr, "Heading of the low fuse byte's column"},
    {"Label3", nullptr, "Heading of the high fuse byte's column"},
    {"Label4", nullptr, "Heading of the extended fuse byte's column"},
    {"Label5", nullptr, "Heading of the lock byte's column"},
    {"DeviceName", nullptr, "The chip that the last Read Chip identified"},
    {"Fuses", nullptr,
     "The chip's fuse and lock bits; a checked box is a bit of value 1, unprogrammed"},
    {"FuseValues", nullptr,
     "The fuse and lock bytes as Write Fuses and Write Lock Bits will send them, and the clock "
     "source that the fuse boxes select"},
    // Button1 keeps its hint here: it shows no tool tip.
    {"Button1", nullptr, "Press For Detect Chip And Read Fuse & Lock Bits Value"},
    {"Button2", nullptr, "Erases the chip's flash, EEPROM and lock bits, after two questions"},
    {"Button3", nullptr, "Writes the three fuse bytes from the boxes, after a question"},
    {"Button4", nullptr, "Writes the lock byte from the boxes, after a question"},
    {"Button5", nullptr, "Programs the flash from the image file named beside it"},
    {"Button6", nullptr, "Compares the flash with the image file named beside Write FLASH"},
    {"Button7", nullptr, "Reads the whole flash into the file named beside it"},
    {"Edit1", "Image file to write or verify",
     "Raw binary or Intel HEX, as its content shows; Write FLASH and Verify FLASH read it"},
    {"Edit2", "File to read the flash into",
     "Read FLASH writes Intel HEX to a name ending in .hex and raw binary to any other"},
    {"Button8", "Browse for the image file", "Chooses the file for Write FLASH and Verify FLASH"},
    {"Button9", "Browse for the file to read the flash into", "Chooses the file for Read FLASH"},
    // The status bar's name is its message (SetStatusText).
    {"StatusBar1", nullptr, "What the last command did or is doing"},
    {"ProgressBar1", "Progress", "How far the running flash transfer has come"},
};

void DescribeControls(QWidget& form) {
  for (const AccessibleText& text : kAccessibleTexts) {
    QWidget* control = form.objectName() == QLatin1String(text.control)
                           ? &form
                           : form.findChild<QWidget*>(QLatin1String(text.control));
    if (control == nullptr) continue;  // the window tests look for every one
    if (text.name != nullptr) control->setAccessibleName(QString::fromLatin1(text.name));
    control->setAccessibleDescription(QString::fromLatin1(text.description));
  }
}

void BuildTabOrder(const WindowControls& controls, const BitBoxes& boxesInTabOrder) {
  // The group box, status bar and progress bar take no focus and so cannot be
  // chained; the group's place after Button1 is that of its boxes.
  const auto& b = controls.buttons;
  QWidget* previous = b[0];
  auto followedBy = [&previous](QWidget* next) {
    QWidget::setTabOrder(previous, next);
    previous = next;
  };
  for (QCheckBox* box : boxesInTabOrder) followedBy(box);
  const std::array<QWidget*, 10> afterBoxes{b[1], b[2],           b[3],           b[4], b[5],
                                            b[6], controls.Edit1, controls.Edit2, b[7], b[8]};
  for (QWidget* next : afterBoxes) followedBy(next);
}

// The room a control gives its caption, as its style lays the caption out.
int CaptionRoomOf(const QWidget& control, const QString& text) {
  if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    const bool isCheckBox = qobject_cast<const QCheckBox*>(button) != nullptr;
    return control.style()
        ->subElementRect(isCheckBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents,
                         &option, button)
        .width();
  }
  return control.contentsRect().width();
}

// Narrows the fonts when the face found in place of "MS Sans Serif" is too
// wide for the fixed captions, and tells the user why the window looks so.
// The fixed captions are the tightest of the window: the bit boxes' captions
// from the catalogue leave more room in theirs (the window tests check them
// all), so measuring these few is enough and keeps the start light.
void FitCaptions(QWidget& form) {
  std::vector<CaptionRoom> captions;
  for (const QWidget* control : form.findChildren<QWidget*>()) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(control)) text = label->text();
    if (const auto* button = qobject_cast<const QPushButton*>(control)) text = button->text();
    if (!text.isEmpty()) captions.push_back({control, text, CaptionRoomOf(*control, text)});
  }
  const int stretch = StretchToFit(captions);
  if (stretch == 100) return;
  NarrowFonts(form, stretch);
  qWarning(
      "The font \"%s\" found for the window is wider than its captions' room; they are narrowed "
      "to %d%% of its width. A narrow sans-serif font such as \"DejaVu Sans Condensed\" (Debian "
      "package fonts-dejavu-extra) shows them as designed.",
      qPrintable(QFontInfo(form.font()).family()), stretch);
}

}  // namespace

WindowControls BuildWindowLayout(QWidget& form) {
  SetUpFrame(form);
  WindowControls controls;
  auto& buttons = controls.buttons;

  // Created in this order so that later controls are drawn above earlier ones:
  // the progress bar lies over the right part of the status bar.
  PaintTextBlue(*MakeLabel(form, "Label1", "Chip", QRect(40, 8, 32, 20), 16));
  MakeLabel(form, "Label3", "High Byte", QRect(256, 8, 58, 16), 13);
  MakeLabel(form, "Label4", "Extended Byte", QRect(360, 8, 87, 16), 13);
  MakeLabel(form, "Label2", "Low Byte", QRect(160, 8, 54, 16), 13);

  controls.DeviceName = new QLabel(&form);
  controls.DeviceName->setObjectName(QStringLiteral("DeviceName"));
  controls.DeviceName->setFont(UiFont(kDeviceNamePixels, true));
  controls.DeviceName->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  PaintTextBlue(*controls.DeviceName);
  controls.DeviceName->move(kDeviceNameLeft, 32);
  SetDeviceNameText(*controls.DeviceName, QString());

  MakeLabel(form, "Label5", "Lock Bits", QRect(464, 8, 54, 16), 13);

  auto* fuses = new QGroupBox(QStringLiteral("Fuses"), &form);
  fuses->setObjectName(QStringLiteral("Fuses"));
  fuses->setGeometry(kFusesLeft, 32, 385, 209);
  fuses->setFont(UiFont(kWindowFontPixels));
  fuses->setFocusPolicy(Qt::NoFocus);
  DrawFrameWithoutImagePlugins(*fuses);

  buttons[0] = MakeButton(form, "Button1", "Read Chip", {32, 72}, true);
  buttons[1] = MakeButton(form, "Button2", "Chip Erase", {32, 192}, false);
  buttons[2] = MakeButton(form, "Button3", "Write Fuses", {32, 112}, false);
  buttons[3] = MakeButton(form, "Button4", "Write Lock Bits", {32, 152}, false);

  controls.StatusBar1 = new QStatusBar(&form);
  controls.StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  controls.StatusBar1->setGeometry(0, 320, kClientWidth, 27);
  controls.StatusBar1->setSizeGripEnabled(false);
  controls.StatusBar1->setFont(QApplication::font(controls.StatusBar1));
  controls.StatusBar1->setFocusPolicy(Qt::NoFocus);
  SetStatusText(*controls.StatusBar1, QString());

  buttons[4] = MakeButton(form, "Button5", "Write FLASH", {32, 248}, false);
  buttons[5] = MakeButton(form, "Button6", "Verify FLASH", {32, 288}, false);
  buttons[6] = MakeButton(form, "Button7", "Read FLASH", {144, 288}, false);
  controls.Edit1 = MakeEdit(form, "Edit1", QRect(144, 248, 353, 25));
  controls.Edit2 = MakeEdit(form, "Edit2", QRect(240, 288, 257, 25));
  buttons[7] = MakeBrowseButton(form, "Button8", {504, 248}, BrowseGlyph::Open);
  buttons[8] = MakeBrowseButton(form, "Button9", {504, 288}, BrowseGlyph::Save);

  controls.ProgressBar1 = new QProgressBar(&form);
  controls.ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  controls.ProgressBar1->setGeometry(240, 323, 294, 23);
  controls.ProgressBar1->setRange(0, 100);
  controls.ProgressBar1->setValue(0);
  controls.ProgressBar1->setTextVisible(false);
  controls.ProgressBar1->setFocusPolicy(Qt::NoFocus);

  BuildTabOrder(controls, BuildBitBoxes(*fuses, controls));
  controls.FuseValues = BuildFuseValues(*fuses);
  DescribeControls(form);
  controls.chipControls = {buttons[1], buttons[2], buttons[3], buttons[4],     buttons[5],
                           buttons[6], buttons[7], buttons[8], controls.Edit1, controls.Edit2};
  FitCaptions(form);
  return controls;
}

void SetDeviceNameText(QLabel& deviceName, const QString& text) {
  deviceName.setText(text);
  // A blank name would leave a screen reader nothing to say.
  deviceName.setAccessibleName(text.isEmpty() ? QStringLiteral("No chip identified") : QString());
  // An empty name takes no room; asking the label for it would load its large
  // bold face at start for nothing.
  if (text.isEmpty()) {
    deviceName.resize(0, kDeviceNameHeight);
    return;
  }
  // A nine-character name ("Mega328PB") outgrows the room left of the Fuses
  // frame in the large face: it takes the largest size that fits.
  QFont font = deviceName.font();
  font.setPixelSize(kDeviceNamePixels);
  deviceName.setFont(font);
  while (deviceName.sizeHint().width() > kFusesLeft - kDeviceNameLeft - 1 &&
         font.pixelSize() > kWindowFontPixels) {
    font.setPixelSize(font.pixelSize() - 1);
    deviceName.setFont(font);
  }
  deviceName.resize(deviceName.sizeHint().width(), kDeviceNameHeight);
}

void SetStatusText(QStatusBar& status, const QString& text) {
  // A screen reader hears of a new status text as a change of the bar's
  // accessible name: a status bar without a name of its own is named by its
  // message, and Qt announces each new message as a name change. So the bar
  // keeps a fixed name only while it has no message, which would leave a
  // screen reader nothing to say. The fixed name goes before the message
  // comes, so that the announcement carries the message.
  if (!text.isEmpty() && !status.accessibleName().isEmpty()) status.setAccessibleName(QString());
  status.showMessage(text);
  if (text.isEmpty()) status.setAccessibleName(QStringLiteral("Status"));
}

}  // namespace tolvenar::app
