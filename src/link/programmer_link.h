// One exchange with the programmer device: open the port, configure it, send
// the command frame, carry out the transfer its code calls for, close the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/chip_sizes.h"
#include "link/serial_port.h"
#include "link/wire_format.h"

namespace tolvenar::link {

inline constexpr std::string_view kCantOpenPortText = "Can`t open COM1 port.";
inline constexpr std::string_view kCantReadPortText = "Can`t read status of COM1 port.";
inline constexpr std::string_view kCantSetupPortText = "Can`t setup COM1 port.";
inline constexpr std::string_view kNoAnswerText = "Programmer does not answer.";
inline constexpr std::string_view kOperationAbortedText = "Operation aborted.";

// Where the link reports a port failure: a modal information box in the window.
class Notifier {
 public:
  virtual void ShowInformation(std::string_view text) = 0;
  // What the box cannot say (which device, and the system's reason), for a
  // user who started the tool from a terminal. Goes to standard error.
  virtual void LogDetail(std::string_view detail);

 protected:
  ~Notifier() = default;
};

enum class PortFailure { None, Open, ReadStatus, Setup };

// What happened during one exchange, so that a command can stop on a failure.
struct ExchangeResult {
  PortFailure port = PortFailure::None;
  std::size_t replyBytes = 0;  // reply bytes that arrived within the read window
  bool firstAck = false;       // WritePage: the device took the frame
  bool secondAck = false;      // WritePage: the device took the page data
  // The system's words for a port failure, or for an error on the line that
  // cut the exchange short ("Input/output error"); empty when the device
  // was merely silent.
  std::string reason{};

  bool PortFailed() const { return port != PortFailure::None; }
};

// A failed exchange in words, for a terminal or a log where the window shows
// its boxes: the port's failure with the system's reason ("cannot open the
// port: No such file or directory"), or else `unanswered` ("no reply to Read
// Chip") with the reason for the line's error, if there was one.
std::string FailureText(const ExchangeResult& result, std::string_view unanswered);

// Whether an exchange shows its port failures in a box. Quiet is for the one
// exchange that tidies up after a failure the user has been told of already.
enum class Reporting { Shown, Quiet };

class ProgrammerLink {
 public:
  // opener and notifier must outlive the link.
  ProgrammerLink(PortOpener& opener, Notifier& notifier) : opener_(opener), notifier_(notifier) {}

  CommandFrame& Frame() { return frame_; }
  const CommandFrame& Frame() const { return frame_; }
  DataBlock& Block() { return block_; }
  const DataBlock& Block() const { return block_; }
  ChipSizes& Sizes() { return sizes_; }
  const ChipSizes& Sizes() const { return sizes_; }
  // Set when the FinishTransfer that closed a transfer run may not have
  // reached the device (the port would not open, or nothing answered): the
  // device may still count that run's addresses on, so the next run must
  // close it first.
  bool& RunMayBeOpen() { return runMayBeOpen_; }

  // Never throws; port failures are shown through the notifier (Quiet: only
  // logged as detail).
  ExchangeResult Exchange(Reporting reporting = Reporting::Shown);

 private:
  PortOpener& opener_;
  Notifier& notifier_;
  CommandFrame frame_{};
  DataBlock block_{};
  ChipSizes sizes_{};
  bool runMayBeOpen_ = false;
};

}  // namespace tolvenar::link
