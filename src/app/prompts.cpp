#include "app/prompts.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>

namespace tolvenar::app {

namespace {

struct BoxStyle {
  QMessageBox::Icon icon;
  QString title;
};

BoxStyle StyleOf(BoxKind kind) {
  switch (kind) {
    case BoxKind::Error:
      return {QMessageBox::Critical, QStringLiteral("Error")};
    case BoxKind::Information:
      return {QMessageBox::Information, QStringLiteral("Information")};
    case BoxKind::Confirmation:
      return {QMessageBox::Question, QStringLiteral("Confirm")};
    case BoxKind::Warning:
      return {QMessageBox::Warning, QStringLiteral("Confirm")};
    case BoxKind::UnexpectedError:
      break;
  }
  return {QMessageBox::Critical, QString::fromLatin1(kApplicationTitle)};
}

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(BoxKind kind, const QString& text) {
  const BoxStyle style = StyleOf(kind);
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(style.icon);
  box->setWindowTitle(style.title);
  // Messages are shown word for word, even when they look like markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  if (kind == BoxKind::Confirmation || kind == BoxKind::Warning) {
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Set explicitly so that the access keys do not depend on the platform theme.
    box->button(QMessageBox::Yes)->setText(QStringLiteral("&Yes"));
    box->button(QMessageBox::No)->setText(QStringLiteral("&No"));
    // Enter must not confirm what can lock the chip out.
    box->setDefaultButton(kind == BoxKind::Warning ? QMessageBox::No : QMessageBox::Yes);
    // Escape and the close button both give the escape button's answer.
    box->setEscapeButton(QMessageBox::No);
  } else {
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
  }
  return box;
}

void QtPrompts::ShowError(const QString& text) { MakeMessageBox(BoxKind::Error, text)->exec(); }

void QtPrompts::ShowInformation(const QString& text) {
  MakeMessageBox(BoxKind::Information, text)->exec();
}

namespace {

bool AnsweredYes(BoxKind kind, const QString& text) {
  const auto box = MakeMessageBox(kind, text);
  box->exec();
  return box->clickedButton() == box->button(QMessageBox::Yes);
}

}  // namespace

bool QtPrompts::Confirm(const QString& text) { return AnsweredYes(BoxKind::Confirmation, text); }

bool QtPrompts::ConfirmRisk(const QString& text) { return AnsweredYes(BoxKind::Warning, text); }

void QtPrompts::ShowUnexpectedError(const QString& text) {
  MakeMessageBox(BoxKind::UnexpectedError, text)->exec();
}

bool QtPrompts::RunDialog(QFileDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

}  // namespace tolvenar::app
