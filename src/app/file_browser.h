// A file dialog that remembers the name last confirmed in it, as the browse
// buttons beside the two file-name edits use it.
#pragma once

#include <QFileDialog>
#include <QString>

#include "app/prompts.h"

namespace tolvenar::app {

class FileBrowser {
 public:
  enum class Purpose { Open, Save };

  // The dialog is a child of parent, named objectName; it lives as long as the browser.
  FileBrowser(Purpose purpose, QWidget* parent, const QString& objectName);

  // Runs the dialog on the name last confirmed in it and returns the name it
  // holds afterwards: the chosen one after OK, the previous one after Cancel
  // (empty when none was ever confirmed).
  QString Browse(Prompts& prompts);

  QFileDialog& Dialog() { return dialog_; }
  const QFileDialog& Dialog() const { return dialog_; }

 private:
  QFileDialog dialog_;
  QString confirmed_;
};

}  // namespace tolvenar::app
