#include "app/file_browser.h"

#include <QLineEdit>
#include <utility>

namespace tolvenar::app {

FileBrowser::FileBrowser(Purpose purpose, QWidget* parent, QString objectName)
    : purpose_(purpose), parent_(parent), objectName_(std::move(objectName)) {}

QFileDialog& FileBrowser::Dialog() {
  if (dialog_) return *dialog_;
  dialog_ = std::make_unique<QFileDialog>(parent_);
  dialog_->setObjectName(objectName_);
  // Qt's own dialog behaves the same on every platform and can be driven in tests.
  dialog_->setOption(QFileDialog::DontUseNativeDialog);
  // Raw binary first and chosen; the formats are read by content, so the
  // filters only decide what the dialog lists.
  dialog_->setNameFilters(
      {QStringLiteral("*.bin"), QStringLiteral("*.hex"), QStringLiteral("All files (*)")});
  dialog_->selectNameFilter(QStringLiteral("*.bin"));
  // Any name is accepted: whether the file exists is for the command to find out.
  dialog_->setFileMode(QFileDialog::AnyFile);
  if (purpose_ == Purpose::Save) {
    dialog_->setAcceptMode(QFileDialog::AcceptSave);
    dialog_->setDefaultSuffix(QStringLiteral("bin"));
    // A name typed without an extension under "*.hex" is meant as a HEX file.
    QObject::connect(dialog_.get(), &QFileDialog::filterSelected, dialog_.get(),
                     [dialog = dialog_.get()](const QString& filter) {
                       dialog->setDefaultSuffix(filter == QLatin1String("*.hex")
                                                    ? QStringLiteral("hex")
                                                    : QStringLiteral("bin"));
                     });
    // Read FLASH replaces an existing file without asking.
    dialog_->setOption(QFileDialog::DontConfirmOverwrite);
  } else {
    dialog_->setAcceptMode(QFileDialog::AcceptOpen);
  }
  return *dialog_;
}

QString FileBrowser::Browse(Prompts& prompts) {
  QFileDialog& dialog = Dialog();
  // Whatever was typed into the dialog and then cancelled must not reappear;
  // selectFile ignores an empty name, so the name field is cleared by hand.
  if (confirmed_.isEmpty()) {
    if (auto* nameEdit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
      nameEdit->clear();
    }
  } else {
    dialog.selectFile(confirmed_);
  }
  if (prompts.RunDialog(dialog)) {
    const QStringList chosen = dialog.selectedFiles();
    if (!chosen.isEmpty()) confirmed_ = chosen.first();
  }
  return confirmed_;
}

}  // namespace tolvenar::app
