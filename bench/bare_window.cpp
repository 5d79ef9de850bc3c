// The yardsticks for the tool's start-up: an empty Qt window of the main
// window's size, and (built with TOLVENAR_WITH_LABEL) the same window showing
// one line of text, which is what any window with text pays for fonts. Both
// are built with the same compiler, flags and Qt as the tool.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  window.setFixedSize(536, 347);
#ifdef TOLVENAR_WITH_LABEL
  QLabel label(QStringLiteral("Chip"), &window);
  label.move(40, 8);
#endif
  window.show();
  return QApplication::exec();
}
