// The modal boxes and file dialogs through which the window talks to the user.
// The window only sees Prompts, so that tests can answer in the user's place.
#pragma once

#include <QString>
#include <memory>

class QFileDialog;
class QMessageBox;

namespace tolvenar::app {

// Title of the window and of the unexpected-error box.
inline constexpr char kApplicationTitle[] = "AVR Tolvenar";

// Warning: a confirmation before a write that can harm the chip, with No as
// its default answer.
enum class BoxKind { Error, Information, Confirmation, UnexpectedError, Warning };

class Prompts {
 public:
  virtual ~Prompts() = default;

  // Bad input that stops a command.
  virtual void ShowError(const QString& text) = 0;
  // Serial-port failures and other notices.
  virtual void ShowInformation(const QString& text) = 0;
  // True only when the user answers Yes; No, Escape and closing all count as No.
  virtual bool Confirm(const QString& text) = 0;
  // The same, in a warning box whose default answer (Enter) is No.
  virtual bool ConfirmRisk(const QString& text) = 0;
  // An error that no command handled.
  virtual void ShowUnexpectedError(const QString& text) = 0;
  // Runs a file dialog modally; true when the user confirmed a name.
  virtual bool RunDialog(QFileDialog& dialog) = 0;
};

// A message box of the given kind, configured but not shown. It has no parent,
// so it is centred on the screen and blocks every window while it runs.
std::unique_ptr<QMessageBox> MakeMessageBox(BoxKind kind, const QString& text);

// The real boxes and dialogs.
class QtPrompts final : public Prompts {
 public:
  void ShowError(const QString& text) override;
  void ShowInformation(const QString& text) override;
  bool Confirm(const QString& text) override;
  bool ConfirmRisk(const QString& text) override;
  void ShowUnexpectedError(const QString& text) override;
  bool RunDialog(QFileDialog& dialog) override;
};

}  // namespace tolvenar::app
