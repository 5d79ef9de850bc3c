#include "link/programmer_link.h"

#include <algorithm>
#include <iostream>
#include <span>

namespace tolvenar::link {

void Notifier::LogDetail(std::string_view detail) {
  std::cerr << "avr-tolvenar: " << detail << std::endl;
}

ExchangeResult ProgrammerLink::Exchange(Reporting reporting) {
  ExchangeResult result;
  const auto fail = [&](PortFailure failure, std::string_view text) {
    if (reporting == Reporting::Shown) notifier_.ShowInformation(text);
    result.port = failure;
    return result;
  };

  // The port is held for this exchange only; it closes when `port` goes out
  // of scope, after any box below has been dismissed.
  OpenedPort opened = opener_.Open();
  const std::unique_ptr<SerialPort>& port = opened.port;
  if (!port) {
    notifier_.LogDetail(opened.failure);
    return fail(PortFailure::Open, kCantOpenPortText);
  }
  if (!port->ReadSettings()) return fail(PortFailure::ReadStatus, kCantReadPortText);
  if (!port->ApplySettings()) return fail(PortFailure::Setup, kCantSetupPortText);
  port->Prepare();
  // Nothing left over from an earlier exchange may count toward this one.
  port->Purge();

  const std::uint8_t code = frame_[kCodeByte];
  if (port->Write(frame_) != frame_.size()) return result;

  if (SendsBlock(code)) {
    result.firstAck = port->WaitForByte();
    if (!result.firstAck || frame_[kPageLengthByte] == 0) return result;
    // A page: the chip's page, not frame byte 1, decides the count; the block
    // can hold no more. A chunk of EEPROM: frame byte 1.
    const std::size_t length = code == ToByte(CommandCode::WritePage)
                                   ? sizes_.ExchangePageSize()
                                   : std::min<std::size_t>(frame_[kPageLengthByte], kBlockSize);
    if (port->Write(std::span(block_).first(length)) != length) return result;
    result.secondAck = port->WaitForByte();
    return result;
  }
  const std::size_t size = ReplySize(code);
  result.replyBytes =
      port->Read(ReplyFillsBlock(code) ? std::span(block_).first(size) : std::span(frame_));
  return result;
}

}  // namespace tolvenar::link
