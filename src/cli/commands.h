// One run of the command-line program: a Read Chip, then the command, each
// step through the core library as the window takes it, with the port held
// open for the whole run.
#pragma once

#include "cli/command_line.h"
#include "cli/console.h"
#include "flash/image_file.h"
#include "link/serial_port.h"

namespace tolvenar::cli {

// Carries out the request on the port that opener opens, and returns the
// run's exit status (exit_status.h). Everything the run says goes through console.
int Run(const Request& request, link::PortOpener& opener, flash::FileSystem& files,
        Console& console);

}  // namespace tolvenar::cli
