// One run of the command-line program: a Read Chip, then the command, each
// step through the core library as the window takes it, with the port held
// open for the whole run.
#pragma once

#include <string_view>

#include "cli/command_line.h"
#include "cli/console.h"
#include "flash/image_file.h"
#include "link/serial_port.h"

namespace tolvenar::cli {

// Carries out the request on the port that opener opens, and returns the
// run's exit status (exit_status.h). Everything the run says goes through
// console; a failure of the port or the programmer is said once, after the
// device's name: the one the user gave, or the one "COM1" was chosen as
// (empty: --port's value, else "COM1").
int Run(const Request& request, link::PortOpener& opener, flash::FileSystem& files,
        Console& console, std::string_view device = {});

}  // namespace tolvenar::cli
