// Prompts that answer from a script and remember every box, so that tests can
// drive the window without anyone at the screen.
#pragma once

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QString>
#include <deque>
#include <exception>
#include <ostream>
#include <vector>

#include "app/prompts.h"

namespace tolvenar::gui_test {

struct ShownBox {
  app::BoxKind kind;
  QString text;
  bool operator==(const ShownBox&) const = default;
};

inline void PrintTo(const ShownBox& box, std::ostream* out) {
  static constexpr const char* kKinds[] = {"Error", "Information", "Confirmation",
                                           "UnexpectedError", "Warning"};
  *out << kKinds[static_cast<int>(box.kind)] << " \"" << box.text.toStdString() << '"';
}

// What the user does in a file dialog: picks (or types) a name, then OK or Cancel.
struct DialogAction {
  bool accept = false;
  QString name;  // typed into the dialog before the answer; empty: nothing typed
};

class ScriptedPrompts final : public app::Prompts {
 public:
  void ShowError(const QString& text) override { shown.push_back({app::BoxKind::Error, text}); }
  void ShowInformation(const QString& text) override {
    shown.push_back({app::BoxKind::Information, text});
  }
  bool Confirm(const QString& text) override { return Answer(app::BoxKind::Confirmation, text); }
  bool ConfirmRisk(const QString& text) override { return Answer(app::BoxKind::Warning, text); }
  bool Answer(app::BoxKind kind, const QString& text) {
    shown.push_back({kind, text});
    if (throwOnConfirm) std::rethrow_exception(throwOnConfirm);
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected confirmation: " << text.toStdString();
      return false;
    }
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  void ShowUnexpectedError(const QString& text) override {
    shown.push_back({app::BoxKind::UnexpectedError, text});
  }
  bool RunDialog(QFileDialog& dialog) override {
    openedOn.push_back(TypedName(dialog));
    if (dialogActions.empty()) {
      ADD_FAILURE() << "unexpected file dialog " << dialog.objectName().toStdString();
      return false;
    }
    const DialogAction action = dialogActions.front();
    dialogActions.pop_front();
    if (!action.name.isEmpty()) dialog.selectFile(action.name);
    return action.accept;
  }

  // The name in the dialog's name field when it opened.
  static QString TypedName(const QFileDialog& dialog) {
    const auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (edit == nullptr || edit->text().isEmpty()) return {};
    return dialog.directory().absoluteFilePath(edit->text());
  }

  std::vector<ShownBox> shown;
  std::deque<bool> answers;  // Yes (true) or anything else (false), in order
  std::exception_ptr throwOnConfirm;
  std::deque<DialogAction> dialogActions;
  std::vector<QString> openedOn;
};

}  // namespace tolvenar::gui_test
