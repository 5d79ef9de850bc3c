#include "app/unexpected_error.h"

#include <exception>

namespace tolvenar::app {

std::string UnexpectedErrorText(std::string_view message) {
  std::string text(message);
  // Compared unsigned: the last byte of any multi-byte UTF-8 character is above ".".
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

void RunGuarded(Prompts& prompts, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    prompts.ShowUnexpectedError(QString::fromStdString(UnexpectedErrorText(error.what())));
  } catch (...) {
    prompts.ShowUnexpectedError(QString());
  }
}

}  // namespace tolvenar::app
