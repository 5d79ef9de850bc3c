#include "link/programmer_link.h"

#include <algorithm>
#include <memory>
#include <span>

namespace tolvenar::link {

ExchangeResult ProgrammerLink::Exchange() {
  ExchangeResult result;

  // The port is held for this exchange only; it closes when `port` goes out
  // of scope, after any box below has been dismissed.
  const std::unique_ptr<SerialPort> port = opener_.Open();
  if (!port) {
    notifier_.ShowInformation(kCantOpenPortText);
    result.port = PortFailure::Open;
    return result;
  }
  if (!port->ReadSettings()) {
    notifier_.ShowInformation(kCantReadPortText);
    result.port = PortFailure::ReadStatus;
    return result;
  }
  if (!port->ApplySettings()) {
    notifier_.ShowInformation(kCantSetupPortText);
    result.port = PortFailure::Setup;
    return result;
  }
  port->Prepare();
  // Nothing left over from an earlier exchange may count toward this one.
  port->Purge();

  const std::uint8_t code = frame_[kCodeByte];
  if (port->Write(frame_) != frame_.size()) return result;

  switch (code) {
    case ToByte(CommandCode::WritePage): {
      result.firstAck = port->WaitForByte();
      if (!result.firstAck || frame_[kPageLengthByte] == 0) break;
      // The page size, not frame byte 1, is the count; the block can hold no more.
      const std::size_t length = std::min<std::size_t>(memory_.PageSize(), block_.size());
      const std::span<const std::uint8_t> page(block_.data(), length);
      if (port->Write(page) != length) break;
      result.secondAck = port->WaitForByte();
      break;
    }
    case ToByte(CommandCode::ReadBlock):
      result.replyBytes = port->Read(block_);
      break;
    case ToByte(CommandCode::ReadWord):
      result.replyBytes = port->Read(std::span(block_).first(kWordSize));
      break;
    default:
      result.replyBytes = port->Read(frame_);
      break;
  }
  return result;
}

}  // namespace tolvenar::link
