#include "link/firmware_probe.h"

#include <algorithm>

namespace tolvenar::link {
namespace {

// The rate's number in SET_RATE's frame.
std::optional<std::uint8_t> RateNumber(std::uint32_t baud) {
  const auto* it = std::find(kLineRates.begin(), kLineRates.end(), baud);
  if (it == kLineRates.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kLineRates.begin());
}

// An 8-byte exchange whose reply must come whole with status 0; otherwise the
// frame is put back as it was, so that a reply cut short or garbled on a line
// at the wrong rate never leaves its bytes where the next frames carry the
// Read Chip's signature bytes back.
bool Answered(ProgrammerLink& link) {
  const CommandFrame sent = link.Frame();
  const ExchangeResult result = link.Exchange(Reporting::Quiet);
  if (!result.PortFailed() && result.replyBytes == kFrameSize && link.Frame()[kCodeByte] == 0) {
    return true;
  }
  link.Frame() = sent;
  return false;
}

// Whether the firmware answers a Read Chip at the rate the port is at now. A
// frame at the wrong rate reached it as noise: it returned to the base rate,
// dropped the rest of that burst, and takes no write until the next Read
// Chip, which this is. The first one may be lost to that fault, so two are
// tried. The reply lands over the frame as ever; its signature bytes are those
// the frames carry back, the chip being the same.
bool Resynchronised(ProgrammerLink& link) {
  const CommandFrame before = link.Frame();
  for (int attempt = 0; attempt < 2; ++attempt) {
    link.Frame() = {CODE_READ_CHIP, 0, 0, 0, 0, 0, 0, 0};
    const ExchangeResult result = link.Exchange(Reporting::Quiet);
    if (!result.PortFailed() && result.replyBytes == kFrameSize &&
        link.Frame()[kSignatureByte + 1] == before[kSignatureByte + 1] &&
        link.Frame()[kSignatureByte + 2] == before[kSignatureByte + 2]) {
      return true;
    }
  }
  link.Frame() = before;
  return false;
}

}  // namespace

bool FirmwareOffer::OffersRate(std::uint32_t baud) const {
  const std::optional<std::uint8_t> number = RateNumber(baud);
  return number && (rates & (1U << *number)) != 0;
}

std::vector<std::uint32_t> FirmwareOffer::Rates() const {
  std::vector<std::uint32_t> offered;
  for (auto it = kLineRates.rbegin(); it != kLineRates.rend(); ++it) {
    if (OffersRate(*it)) offered.push_back(*it);
  }
  return offered;
}

std::optional<FirmwareOffer> Identify(ProgrammerLink& link) {
  CommandFrame& frame = link.Frame();
  const CommandFrame sent = frame;
  frame[kCodeByte] = CODE_IDENTIFY;
  if (!Answered(link) || frame[IDENTIFY_AT_MARK] != IDENTIFY_MARK ||
      frame[IDENTIFY_AT_MARK2] != IDENTIFY_MARK2) {
    // An echo of the frame, or noise: not the firmware's answer.
    frame = sent;
    return std::nullopt;
  }
  FirmwareOffer offer;
  offer.version = frame[IDENTIFY_AT_VERSION];
  offer.eeprom = (frame[IDENTIFY_AT_FEATURES] & FEATURE_EEPROM) != 0;
  offer.rates = static_cast<std::uint8_t>(frame[IDENTIFY_AT_RATES] | 1U);
  return offer;
}

LineSwitch SwitchLine(ProgrammerLink& link, HeldPortOpener& port, const FirmwareOffer& offer,
                      const std::vector<std::uint32_t>& rates) {
  LineSwitch line;
  for (const std::uint32_t baud : rates) {
    if (baud == line.baud) break;
    const std::optional<std::uint8_t> number = RateNumber(baud);
    if (!number || !offer.OffersRate(baud)) continue;
    CommandFrame& frame = link.Frame();
    frame[kCodeByte] = CODE_SET_RATE;
    frame[kPageLengthByte] = *number;
    const bool asked = Answered(link);
    // Once it has answered, the firmware is at the new rate, waiting for a
    // good frame there; without that frame it returns to the old one.
    if (asked && port.SetRate(baud) && Identify(link)) {
      line.baud = baud;
      return line;
    }
    line.failed.push_back(baud);
    port.SetRate(line.baud);
    if (!Resynchronised(link)) {
      line.lost = true;
      line.reason = "no reply at " + std::to_string(line.baud) + " baud after trying " +
                    std::to_string(baud) + " baud";
      return line;
    }
  }
  return line;
}

void ReturnToBaseRate(ProgrammerLink& link, HeldPortOpener& port, std::uint32_t current) {
  if (current == kLineRates[0]) return;
  CommandFrame& frame = link.Frame();
  frame[kCodeByte] = CODE_SET_RATE;
  frame[kPageLengthByte] = 0;
  Answered(link);
  port.SetRate(kLineRates[0]);
}

}  // namespace tolvenar::link
