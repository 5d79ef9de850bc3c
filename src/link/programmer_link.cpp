#include "link/programmer_link.h"

#include <algorithm>
#include <iostream>
#include <span>

namespace tolvenar::link {

void Notifier::LogDetail(std::string_view detail) {
  std::cerr << "avr-tolvenar: " << detail << std::endl;
}

std::string FailureText(const ExchangeResult& result, std::string_view unanswered) {
  std::string text;
  switch (result.port) {
    case PortFailure::Open:
      text = "cannot open the port";
      break;
    case PortFailure::ReadStatus:
      text = "cannot read the port's settings";
      break;
    case PortFailure::Setup:
      text = "cannot set the port up as 115200 baud 8N1";
      break;
    case PortFailure::None:
      text = unanswered;
      break;
  }
  if (!result.reason.empty()) text += ": " + result.reason;
  return text;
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
    result.reason = opened.reason;
    return fail(PortFailure::Open, kCantOpenPortText);
  }
  // Whatever ends the exchange early, the port's last word says whether the
  // system had a reason.
  const auto ended = [&] {
    result.reason = port->LastFailure();
    return result;
  };
  if (!port->ReadSettings()) {
    ended();
    return fail(PortFailure::ReadStatus, kCantReadPortText);
  }
  if (!port->ApplySettings()) {
    ended();
    return fail(PortFailure::Setup, kCantSetupPortText);
  }
  port->Prepare();
  // Nothing left over from an earlier exchange may count toward this one.
  port->Purge();

  const std::uint8_t code = frame_[kCodeByte];
  if (port->Write(frame_) != frame_.size()) return ended();

  if (SendsBlock(code)) {
    result.firstAck = port->WaitForByte();
    if (!result.firstAck) return ended();
    if (frame_[kPageLengthByte] == 0) return result;
    // A page: the chip's page, not frame byte 1, decides the count; the block
    // can hold no more. A chunk of EEPROM: frame byte 1.
    const std::size_t length = code == ToByte(CommandCode::WritePage)
                                   ? sizes_.ExchangePageSize()
                                   : std::min<std::size_t>(frame_[kPageLengthByte], kBlockSize);
    if (port->Write(std::span(block_).first(length)) != length) return ended();
    result.secondAck = port->WaitForByte();
    return result.secondAck ? result : ended();
  }
  const std::size_t size = ReplySize(code);
  result.replyBytes =
      port->Read(ReplyFillsBlock(code) ? std::span(block_).first(size) : std::span(frame_));
  return result.replyBytes == size ? result : ended();
}

}  // namespace tolvenar::link
