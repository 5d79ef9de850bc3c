// Errors that no command handles: they end the command (or the start-up) and
// are shown to the user instead of ending the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/prompts.h"

namespace tolvenar::app {

// The message as the unexpected-error box shows it: a full stop is appended
// when the message is not empty and its last character has a code above that
// of "." (so "Boom" and "Boom!" gain one, "Boom." and "Boom " do not).
std::string UnexpectedErrorText(std::string_view message);

// Runs body; whatever it throws is shown in the unexpected-error box and goes
// no further. Errors other than std::exception carry no message.
void RunGuarded(Prompts& prompts, const std::function<void()>& body);

}  // namespace tolvenar::app
