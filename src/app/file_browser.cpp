#include "app/file_browser.h"

#include <QLineEdit>

namespace tolvenar::app {

FileBrowser::FileBrowser(Purpose purpose, QWidget* parent, const QString& objectName)
    : dialog_(parent) {
  dialog_.setObjectName(objectName);
  // Qt's own dialog behaves the same on every platform and can be driven in tests.
  dialog_.setOption(QFileDialog::DontUseNativeDialog);
  dialog_.setNameFilter(QStringLiteral("*.bin"));
  // Any name is accepted: whether the file exists is for the command to find out.
  dialog_.setFileMode(QFileDialog::AnyFile);
  if (purpose == Purpose::Save) {
    dialog_.setAcceptMode(QFileDialog::AcceptSave);
    dialog_.setDefaultSuffix(QStringLiteral("bin"));
    // Read FLASH replaces an existing file without asking.
    dialog_.setOption(QFileDialog::DontConfirmOverwrite);
  } else {
    dialog_.setAcceptMode(QFileDialog::AcceptOpen);
  }
}

QString FileBrowser::Browse(Prompts& prompts) {
  // Whatever was typed into the dialog and then cancelled must not reappear;
  // selectFile ignores an empty name, so the name field is cleared by hand.
  if (confirmed_.isEmpty()) {
    if (auto* nameEdit = dialog_.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
      nameEdit->clear();
    }
  } else {
    dialog_.selectFile(confirmed_);
  }
  if (prompts.RunDialog(dialog_)) {
    const QStringList chosen = dialog_.selectedFiles();
    if (!chosen.isEmpty()) confirmed_ = chosen.first();
  }
  return confirmed_;
}

}  // namespace tolvenar::app
