// The exit statuses of the command-line program: scripts and production lines
// act on them, so they never change meaning.
#pragma once

namespace tolvenar::cli {

enum ExitStatus : int {
  kDone = 0,
  kDifferences = 1,  // verify found bytes that differ
  kRefused = 2,      // nothing but the opening Read Chip went to the chip: usage, file, chip
  kFailed = 3,       // the port or the programmer failed
};

// A run ended by signal N exits with 128 + N, as a shell reports it (130: Ctrl-C).
constexpr int InterruptedStatus(int signal) { return 128 + signal; }

}  // namespace tolvenar::cli
