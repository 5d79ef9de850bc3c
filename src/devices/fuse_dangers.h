// The fuse writes after which the programmer can no longer reach the chip,
// found by comparing the bytes to be written with the last chip read, and
// how the tool names them before it writes.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {

enum class FuseDanger {
  ResetDisabled,              // RSTDISBL programmed
  DebugWireEnabled,           // DWEN programmed
  SerialProgrammingDisabled,  // SPIEN unprogrammed
  ClockNeedsAPart,            // a clock source that needs a part the chip did not run on
  ClockReserved,              // a clock selection the datasheet gives no meaning
  ClockUndecoded,             // a new clock selection on a chip whose table the tool does not know
  ClockTooSlow,               // a clock below what the programmer reaches
};

struct DangerousChange {
  FuseDanger danger;
  std::string setting;   // the bit or setting, as the user sees it
  std::string effect;    // what it does to the chip
  std::string recovery;  // what brings the chip back
};

// Only what the write changes counts: a fuse that the chip already had as it
// was read asks nothing.
std::vector<DangerousChange> FuseWriteDangers(const DeviceInfo& chip, const FuseBytes& read,
                                              const FuseBytes& written);

// The warning that names each danger before the write, and the window's
// confirmation: the warning and its question.
std::string DangerWarning(std::span<const DangerousChange> dangers);
std::string DangerQuestion(std::span<const DangerousChange> dangers);

}  // namespace tolvenar::devices
