// The message boxes as the user meets them, and the rule for unexpected errors.
#include "app/prompts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/file_browser.h"
#include "app/unexpected_error.h"

namespace tolvenar::gui_test {
namespace {

using app::BoxKind;

struct BoxCase {
  BoxKind kind;
  QMessageBox::Icon icon;
  const char* title;
  QMessageBox::StandardButtons buttons;
};

// Builds one box per BoxKind from the same text and checks it without showing it. The text holds a
// tag, so the textFormat check catches a box that would render it as markup. Warning shares
// Confirmation's title and Yes/No buttons, and differs from it in its icon and its default button.
TEST(MessageBoxes, EachKindHasItsIconTitleAndButtons) {
  const BoxCase cases[] = {
      {BoxKind::Error, QMessageBox::Critical, "Error", QMessageBox::Ok},
      {BoxKind::Information, QMessageBox::Information, "Information", QMessageBox::Ok},
      {BoxKind::Confirmation, QMessageBox::Question, "Confirm", QMessageBox::Yes | QMessageBox::No},
      {BoxKind::UnexpectedError, QMessageBox::Critical, "AVR Tolvenar", QMessageBox::Ok},
      {BoxKind::Warning, QMessageBox::Warning, "Confirm", QMessageBox::Yes | QMessageBox::No},
  };
  // The trace carries only the title, and "Confirm" stands in two rows, so a failure in those rows
  // is told apart by the kind in the failed comparison.
  for (const BoxCase& expected : cases) {
    SCOPED_TRACE(expected.title);
    // Markup-like text must be shown as it stands.
    const auto box = app::MakeMessageBox(expected.kind, "Can`t <b>open</b> file.");
    EXPECT_EQ(box->icon(), expected.icon);
    EXPECT_EQ(box->windowTitle(), expected.title);
    EXPECT_EQ(box->standardButtons(), expected.buttons);
    EXPECT_EQ(box->text(), "Can`t <b>open</b> file.");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->parent(), nullptr);  // centred on the screen
    // In the Yes/No kinds the default is Yes for Confirmation and No for Warning, and Escape maps
    // to No in both. The "&" in the labels makes Y and N the access keys that OnlyYesConfirms
    // presses.
    if (expected.kind == BoxKind::Confirmation || expected.kind == BoxKind::Warning) {
      // A warning's default answer is No.
      EXPECT_EQ(
          static_cast<QAbstractButton*>(box->defaultButton()),
          box->button(expected.kind == BoxKind::Warning ? QMessageBox::No : QMessageBox::Yes));
      EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::No));
      EXPECT_EQ(box->button(QMessageBox::Yes)->text(), "&Yes");
      EXPECT_EQ(box->button(QMessageBox::No)->text(), "&No");
    } else {
      // An Ok-only box has a single button, so Enter and Escape both land on Ok.
      EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Ok));
      EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Ok));
    }
  }
}

// Does to the modal box whatever the user does, once it is up.
void WhenBoxOpens(std::function<void(QWidget&)> user) {
  // A zero-delay timer fires only once an event loop runs, and that loop is the modal box's own
  // exec. So the call must come before the prompt call that blocks, and activeModalWidget is then
  // the box that prompt opened.
  QTimer::singleShot(0, [user = std::move(user)] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    user(*box);
  });
}

// The event goes straight to the widget, not through focus. The text is the character that
// access-key matching needs for Y and N; Enter and Escape work without it.
void PressKey(QWidget& target, Qt::Key key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(&target, &press);
}

// Each user action is tried against Confirm and then against ConfirmRisk. Only Enter gives
// different answers, because it takes the default: Yes in Confirm, No in ConfirmRisk. Closing the
// box answers No, as Escape does.
TEST(MessageBoxes, OnlyYesConfirms) {
  struct Case {
    const char* how;
    std::function<void(QWidget&)> user;
    bool confirmed;
    bool riskConfirmed;  // in the warning box, whose default is No
  };
  const Case cases[] = {
      {"Enter takes the default", [](QWidget& box) { PressKey(box, Qt::Key_Return); }, true, false},
      {"Y is the access key of Yes", [](QWidget& box) { PressKey(box, Qt::Key_Y, "y"); }, true,
       true},
      {"N is the access key of No", [](QWidget& box) { PressKey(box, Qt::Key_N, "n"); }, false,
       false},
      {"Escape", [](QWidget& box) { PressKey(box, Qt::Key_Escape); }, false, false},
      {"No", [](QWidget& box) { static_cast<QMessageBox&>(box).button(QMessageBox::No)->click(); },
       false, false},
      {"closing the box", [](QWidget& box) { box.close(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    app::QtPrompts prompts;
    // Each box consumes one armed timer, so one is armed before each blocking call.
    WhenBoxOpens(c.user);
    EXPECT_EQ(prompts.Confirm("Really ?"), c.confirmed);
    WhenBoxOpens(c.user);
    EXPECT_EQ(prompts.ConfirmRisk("This fuse write can lock the chip out."), c.riskConfirmed);
  }
}

// Both keys must dismiss the Ok box, or ShowError would never return. The text is captured from
// inside the open box, because ShowError returns nothing.
TEST(MessageBoxes, OkBoxesCloseOnEnterAndEscape) {
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    app::QtPrompts prompts;
    QString seen;
    WhenBoxOpens([&seen, key](QWidget& box) {
      seen = static_cast<QMessageBox&>(box).text();
      PressKey(box, key);
    });
    prompts.ShowError("Can`t open file.");
    EXPECT_EQ(seen, "Can`t open file.");
  }
}

// A stop is added when the last character compares above '.'. An empty text stays empty, and one
// already ending in '.' is left alone. For example, "Number 7" ends in '7', which is above '.', so
// it becomes "Number 7.".
TEST(UnexpectedErrors, FullStopIsAddedAfterCharactersAboveIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Access violation", "Access violation."},
      {"Ends with a stop.", "Ends with a stop."},
      {"Ends with a blank ", "Ends with a blank "},    // ' ' is below '.'
      {"Ends with a comma,", "Ends with a comma,"},    // ',' is below '.'
      {"Ends with a hyphen-", "Ends with a hyphen-"},  // '-' is below '.'
      {"Ends with a slash/", "Ends with a slash/."},   // '/' is just above '.'
      {"Number 7", "Number 7."},
      {"Really?", "Really?."},
      {"Größe ü", "Größe ü."},  // a multi-byte character counts by its code
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(app::UnexpectedErrorText(message), shown) << '"' << message << '"';
  }
}

// Records the unexpected-error boxes; everything else is not expected here.
class UnexpectedOnly final : public app::Prompts {
 public:
  // Any Error or Information box fails the test. Confirmations and dialogs answer no without being
  // recorded.
  void ShowError(const QString&) override { ADD_FAILURE(); }
  void ShowInformation(const QString&) override { ADD_FAILURE(); }
  bool Confirm(const QString&) override { return false; }
  bool ConfirmRisk(const QString&) override { return false; }
  void ShowUnexpectedError(const QString& text) override { shown.push_back(text); }
  bool RunDialog(QFileDialog&) override { return false; }
  std::vector<QString> shown;
};

// The expected list holds two texts for three calls: the runtime_error's message with its stop
// added, and an empty text. The body that returns normally adds nothing.
TEST(UnexpectedErrors, GuardShowsWhateverEscapes) {
  UnexpectedOnly prompts;
  app::RunGuarded(prompts, [] { throw std::runtime_error("Port exploded"); });
  app::RunGuarded(prompts, [] { throw 42; });
  app::RunGuarded(prompts, [] {});
  EXPECT_EQ(prompts.shown, (std::vector<QString>{"Port exploded.", ""}));
}

// This drives the real QFileDialog through QtPrompts. A Save browser given "flash" returns
// "flash.bin". The second Browse is cancelled and still returns that path, so a cancel keeps the
// last chosen file.
TEST(FileBrowserDialog, RealDialogAcceptsATypedName) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  app::FileBrowser browser(app::FileBrowser::Purpose::Save, nullptr, "SaveDialog1");
  app::QtPrompts prompts;
  WhenBoxOpens([&](QWidget& dialog) {
    auto& fileDialog = static_cast<QFileDialog&>(dialog);
    fileDialog.selectFile(folder.filePath("flash"));
    static_cast<QDialog&>(fileDialog).accept();  // runs the file dialog's own checks
  });
  EXPECT_EQ(browser.Browse(prompts), folder.filePath("flash.bin"));

  WhenBoxOpens([](QWidget& dialog) { static_cast<QFileDialog&>(dialog).reject(); });
  EXPECT_EQ(browser.Browse(prompts), folder.filePath("flash.bin"));
}

}  // namespace
}  // namespace tolvenar::gui_test
