// A browse button's file dialog, as the two file-name edits use it: it opens
// on the name last confirmed in it and gives back the name it holds after.
#pragma once

#include <QFileDialog>
#include <QString>
#include <memory>

#include "app/prompts.h"

namespace tolvenar::app {

class FileBrowser {
 public:
  enum class Purpose { Open, Save };

  // The dialog will be a child of parent, named objectName. It is made on the
  // first browse only: building a file dialog costs more than the rest of the
  // window together, and many runs never browse.
  FileBrowser(Purpose purpose, QWidget* parent, QString objectName);

  // Runs the dialog on the name last confirmed in it and returns the name it
  // holds afterwards: the chosen one after OK, the previous one after Cancel
  // (empty when none was ever confirmed).
  QString Browse(Prompts& prompts);

 private:
  QFileDialog& Dialog();

  Purpose purpose_;
  QWidget* parent_;
  QString objectName_;
  std::unique_ptr<QFileDialog> dialog_;
  QString confirmed_;
};

}  // namespace tolvenar::app
