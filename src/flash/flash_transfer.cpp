#include "flash/flash_transfer.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "flash/image_format.h"

namespace tolvenar::flash {
namespace {

using link::CommandCode;
using link::ExchangeResult;

using Outcome = TransferOutcome;

// How a command ended, with the error box's text where the image file says what is wrong.
struct Ending {
  Ending(Outcome outcome, std::string problem = {})
      : outcome(outcome), problem(std::move(problem)) {}
  Outcome outcome;
  std::string problem;  // BadImage
};

void Report(TransferUi& ui, const Ending& ending, std::string_view nameMissingText,
            std::string_view completedText) {
  switch (ending.outcome) {
    case Outcome::NoChip:
      ui.SetStatus(link::kNoChipText);  // the window never offers a run then
      return;
    case Outcome::NoName:
      ui.ShowError(nameMissingText);
      ui.SetStatus(kIncorrectNameText);
      return;
    case Outcome::CantOpen:
      ui.ShowError(kCantOpenFileText);
      ui.SetStatus(link::kOperationAbortedText);
      return;
    case Outcome::TooLarge:
      ui.ShowError(kFileTooLargeText);
      ui.SetStatus(kIncorrectSizeText);
      return;
    case Outcome::BadImage:
      ui.ShowError(ending.problem);
      ui.SetStatus(link::kOperationAbortedText);
      return;
    case Outcome::Completed:
      ui.ResetProgress();
      ui.SetStatus(completedText);
      return;
    case Outcome::PortFailed:
    case Outcome::Stopped:
      break;
    case Outcome::NoAnswer:
      ui.ShowInformation(link::kNoAnswerText);
      break;
    case Outcome::CantRead:
      ui.ShowError(kCantReadFileText);
      break;
    case Outcome::CantWrite:
      ui.ShowError(kCantWriteFileText);
      break;
  }
  ui.ResetProgress();
  ui.SetStatus(link::kOperationAbortedText);
}

void SetCode(link::ProgrammerLink& link, CommandCode code) {
  link.Frame()[link::kCodeByte] = link::ToByte(code);
}

// Frame byte 1 of the closing FinishTransfer: cleared after a write or a
// verify, sent as it stands after a read-out.
enum class LengthByte { Cleared, AsItStands };

// Where the FinishTransfer's reply goes: over the frame, as every 8-byte
// reply does; or nowhere, after an exchange that failed. The reply then may
// begin with what was left of the answer given up on, and read over the
// frame it would shift the bytes that every later frame must carry back.
enum class FinishReply { OverTheFrame, Dropped };

ExchangeResult FinishTransfer(link::ProgrammerLink& link, LengthByte lengthByte,
                              link::Reporting reporting = link::Reporting::Shown,
                              FinishReply reply = FinishReply::OverTheFrame) {
  SetCode(link, CommandCode::FinishTransfer);
  if (lengthByte == LengthByte::Cleared) link.Frame()[link::kPageLengthByte] = 0;
  const link::CommandFrame sent = link.Frame();
  const ExchangeResult result = link.Exchange(reporting);
  if (reply == FinishReply::Dropped) link.Frame() = sent;
  // Less than a whole reply: the frame may never have reached the device.
  link.RunMayBeOpen() = result.PortFailed() || result.replyBytes < link::kFrameSize;
  return result;
}

// A run whose closing FinishTransfer may not have reached the device is
// closed before the next run's first exchange: the device would otherwise
// take that exchange for the old run's next one and go on at the old
// address. The run's frame is left as it was.
Outcome CloseRunLeftOpen(link::ProgrammerLink& link) {
  if (!link.RunMayBeOpen()) return Outcome::Completed;
  const link::CommandFrame run = link.Frame();
  const ExchangeResult finish = FinishTransfer(link, LengthByte::Cleared);
  link.Frame() = run;
  if (finish.PortFailed()) return Outcome::PortFailed;
  return finish.replyBytes > 0 ? Outcome::Completed : Outcome::NoAnswer;
}

// An exchange of the run brought less than the run needs. The device may still
// count the run's addresses on, so the run is closed: a retry must start at
// address 0. The user hears of the first failure only.
Outcome Failed(link::ProgrammerLink& link, LengthByte lengthByte, const ExchangeResult& result) {
  FinishTransfer(link, lengthByte, link::Reporting::Quiet, FinishReply::Dropped);
  return result.PortFailed() ? Outcome::PortFailed : Outcome::NoAnswer;
}

// Closes a run whose exchanges all succeeded; the device must answer.
Outcome FinishRun(link::ProgrammerLink& link, LengthByte lengthByte) {
  const ExchangeResult finish = FinishTransfer(link, lengthByte);
  if (finish.PortFailed()) return Outcome::PortFailed;
  return finish.replyBytes > 0 ? Outcome::Completed : Outcome::NoAnswer;
}

// The device is fine when the file fails: what was sent so far is closed as a
// run before the file's failure is reported.
Outcome AbandonRun(link::ProgrammerLink& link, LengthByte lengthByte, Outcome fileFailure) {
  FinishTransfer(link, lengthByte);
  return fileFailure;
}

// Sizes of 0 mean that no chip is identified: a page of 0 bytes would never
// end a write, and no run makes sense then.
bool ChipIdentified(const TransferContext& c) {
  return c.link.Sizes().pageSize != 0 && c.link.Sizes().flashSize != 0;
}

// The opening sequence shared by Write FLASH and Verify FLASH: an image, in
// whatever format the file holds it, no larger than the flash, or why there is none.
Ending OpenImage(TransferContext& c, const std::string& fileName,
                 std::unique_ptr<ImageReader>& image) {
  OpenedImage opened = OpenFlashImage(c.files, fileName, c.link.Sizes().flashSize);
  switch (opened.refusal) {
    case ImageRefusal::None:
      break;
    case ImageRefusal::CantOpen:
      return Outcome::CantOpen;
    case ImageRefusal::CantRead:
      return Outcome::CantRead;
    case ImageRefusal::BadImage:
      return {Outcome::BadImage, std::move(opened.problem)};
  }
  image = std::move(opened.image);
  if (image->Size() > c.link.Sizes().flashSize) return Outcome::TooLarge;
  return Outcome::Completed;
}

// One WritePage exchange per page (per half of a 256-byte page), then FinishTransfer. Only the
// bytes measured at opening are read, so a file that grows meanwhile adds nothing. Every page that
// the file fills completely is followed by another, so a size that is a whole number of pages ends
// with a page of 0xFF.
Outcome SendPages(TransferContext& c, ImageReader& image, std::uint32_t size) {
  const std::uint8_t pageSize = c.link.Sizes().ExchangePageSize();
  const std::span<std::uint8_t> page = std::span(c.link.Block()).first(pageSize);
  std::uint32_t remaining = size;
  for (;;) {
    const std::size_t wanted = std::min<std::uint32_t>(remaining, pageSize);
    std::fill(page.begin(), page.end(), 0xFF);
    if (c.ui.StopRequested()) return AbandonRun(c.link, LengthByte::Cleared, Outcome::Stopped);
    if (image.Read(page.first(wanted)) != wanted) {
      return AbandonRun(c.link, LengthByte::Cleared, Outcome::CantRead);
    }
    const ExchangeResult result = c.link.Exchange();
    if (result.PortFailed() || !result.firstAck || !result.secondAck) {
      return Failed(c.link, LengthByte::Cleared, result);
    }
    c.ui.StepProgress();
    remaining -= static_cast<std::uint32_t>(wanted);
    if (wanted < pageSize) break;
  }
  return FinishRun(c.link, LengthByte::Cleared);
}

Ending RunWriteFlash(TransferContext& c, const std::string& fileName) {
  if (!ChipIdentified(c)) return Outcome::NoChip;
  if (fileName.empty()) return Outcome::NoName;
  const std::uint8_t pageSize = c.link.Sizes().ExchangePageSize();
  SetCode(c.link, CommandCode::WritePage);
  c.link.Frame()[link::kPageLengthByte] = pageSize;

  std::unique_ptr<ImageReader> image;
  if (Ending opened = OpenImage(c, fileName, image); opened.outcome != Outcome::Completed) {
    return opened;
  }
  if (const Outcome closed = CloseRunLeftOpen(c.link); closed != Outcome::Completed) return closed;
  const auto size = static_cast<std::uint32_t>(image->Size());
  c.ui.SetStatus(kProgrammingText);
  c.ui.SetupProgress(size + pageSize / 2U, pageSize);
  return SendPages(c, *image, size);
}

// One ReadWord exchange per word; the pass whose file read comes up short is
// the last. Its word is fetched anyway, so an odd file's last byte is compared
// with the word's first byte at no extra cost.
// How a verify ended, and how many bytes differed until then.
struct VerifyResult {
  Ending outcome = Outcome::Completed;
  std::int32_t errors = 0;
  std::vector<Difference> differences{};  // block verify only
};

void ReportVerify(TransferUi& ui, const VerifyResult& result) {
  Report(ui, result.outcome, kVerifyNameMissingText,
         result.errors == 0 ? std::string(kVerifiedText) : VerifyFailedText(result.errors));
}

VerifyResult CompareWords(TransferContext& c, ImageReader& image, std::uint32_t size) {
  std::int32_t errors = 0;
  link::DataBlock& block = c.link.Block();
  std::uint32_t remaining = size;
  for (;;) {
    if (c.ui.StopRequested()) {
      return {AbandonRun(c.link, LengthByte::Cleared, Outcome::Stopped), errors};
    }
    block[0] = 0;
    block[1] = 0;
    const ExchangeResult result = c.link.Exchange();

    std::array<std::uint8_t, link::kWordSize> expected{};
    const std::size_t wanted = std::min<std::uint32_t>(remaining, link::kWordSize);
    if (image.Read(std::span(expected).first(wanted)) != wanted) {
      return {AbandonRun(c.link, LengthByte::Cleared, Outcome::CantRead), errors};
    }
    // Past the end of the flash the device may stay silent: a word with
    // nothing to compare is not checked.
    if (result.PortFailed() || result.replyBytes < wanted) {
      return {Failed(c.link, LengthByte::Cleared, result), errors};
    }
    for (std::size_t i = 0; i < wanted; ++i) {
      if (block[i] != expected[i]) ++errors;
    }
    remaining -= static_cast<std::uint32_t>(wanted);
    if (wanted < link::kWordSize) break;
    c.ui.StepProgress();
  }
  return {FinishRun(c.link, LengthByte::Cleared), errors};
}

VerifyResult RunVerifyFlash(TransferContext& c, const std::string& fileName) {
  if (!ChipIdentified(c)) return {Outcome::NoChip};
  if (fileName.empty()) return {Outcome::NoName};
  SetCode(c.link, CommandCode::ReadWord);

  std::unique_ptr<ImageReader> image;
  if (Ending opened = OpenImage(c, fileName, image); opened.outcome != Outcome::Completed) {
    return {std::move(opened)};
  }
  if (const Outcome closed = CloseRunLeftOpen(c.link); closed != Outcome::Completed) {
    return {closed};
  }
  const auto size = static_cast<std::uint32_t>(image->Size());
  c.ui.SetStatus(kVerifyingText);
  c.ui.SetupProgress(size + 2, 2);
  return CompareWords(c, *image, size);
}

// One ReadBlock exchange per 128 bytes of flash, up to `blocks`, each handed
// to `take`; then FinishTransfer. take returns false when it cannot keep the
// block (a file that cannot be written), which abandons the run.
template <typename Take>
Outcome ReceiveBlocks(TransferContext& c, std::uint32_t blocks, Take take) {
  for (std::uint32_t k = 0; k < blocks; ++k) {
    if (c.ui.StopRequested()) return AbandonRun(c.link, LengthByte::AsItStands, Outcome::Stopped);
    const ExchangeResult result = c.link.Exchange();
    if (result.PortFailed() || result.replyBytes < link::kBlockSize) {
      return Failed(c.link, LengthByte::AsItStands, result);
    }
    if (!take(k, std::span<const std::uint8_t>(c.link.Block()))) {
      return AbandonRun(c.link, LengthByte::AsItStands, Outcome::CantWrite);
    }
    c.ui.StepProgress();
  }
  return FinishRun(c.link, LengthByte::AsItStands);
}

Outcome RunReadFlash(TransferContext& c, const std::string& fileName) {
  if (!ChipIdentified(c)) return Outcome::NoChip;
  if (fileName.empty()) return Outcome::NoName;
  SetCode(c.link, CommandCode::ReadBlock);
  c.ui.SetStatus(kReadingText);
  c.ui.SetupProgress(c.link.Sizes().flashSize, link::kBlockSize);

  // The blocks go to a temporary file that replaces the target only once the
  // whole flash has arrived; dropping `output` uncommitted discards it.
  const std::unique_ptr<ImageWriter> output = CreateFlashImage(c.files, fileName);
  if (!output) return Outcome::CantOpen;
  if (const Outcome closed = CloseRunLeftOpen(c.link); closed != Outcome::Completed) return closed;
  const Outcome received = ReceiveBlocks(
      c, c.link.Sizes().flashSize / link::kBlockSize,
      [&](std::uint32_t, std::span<const std::uint8_t> block) { return output->Write(block); });
  if (received != Outcome::Completed) return received;
  return output->Commit() ? Outcome::Completed : Outcome::CantWrite;
}

// The whole image in memory, read as it was measured.
std::optional<std::vector<std::uint8_t>> ReadWhole(ImageReader& image) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(image.Size()));
  if (image.Read(bytes) != bytes.size()) return std::nullopt;
  return bytes;
}

VerifyResult RunVerifyFlashByBlocks(TransferContext& c, const std::string& fileName) {
  if (!ChipIdentified(c)) return {Outcome::NoChip};
  if (fileName.empty()) return {Outcome::NoName};
  std::unique_ptr<ImageReader> image;
  if (Ending opened = OpenImage(c, fileName, image); opened.outcome != Outcome::Completed) {
    return {std::move(opened)};
  }
  const std::optional<std::vector<std::uint8_t>> expected = ReadWhole(*image);
  image.reset();
  if (!expected) return {Outcome::CantRead};
  if (const Outcome closed = CloseRunLeftOpen(c.link); closed != Outcome::Completed) {
    return {closed};
  }
  SetCode(c.link, CommandCode::ReadBlock);
  const auto size = static_cast<std::uint32_t>(expected->size());
  const std::uint32_t blocks = (size + link::kBlockSize - 1) / link::kBlockSize;
  c.ui.SetStatus(kVerifyingText);
  c.ui.SetupProgress(blocks * link::kBlockSize, link::kBlockSize);

  VerifyResult result;
  const Outcome received =
      ReceiveBlocks(c, blocks, [&](std::uint32_t k, std::span<const std::uint8_t> block) {
        const std::uint32_t start = k * link::kBlockSize;
        const std::uint32_t end = std::min<std::uint32_t>(size, start + link::kBlockSize);
        for (std::uint32_t address = start; address < end; ++address) {
          const std::uint8_t flash = block[address - start];
          if (flash == (*expected)[address]) continue;
          ++result.errors;
          if (result.differences.size() < kDifferencesKept) {
            result.differences.push_back({address, (*expected)[address], flash});
          }
        }
        return true;
      });
  result.outcome = received;
  return result;
}

}  // namespace

std::string VerifyFailedText(std::int32_t errors) {
  return "Flash verifying failed: " + std::to_string(errors) + " errors.";
}

TransferResult WriteFlash(TransferContext c, const std::string& fileName) {
  Ending ending = RunWriteFlash(c, fileName);
  Report(c.ui, ending, kWriteNameMissingText, kProgrammedText);
  return {ending.outcome};
}

TransferResult VerifyFlash(TransferContext c, const std::string& fileName) {
  VerifyResult result = RunVerifyFlash(c, fileName);
  ReportVerify(c.ui, result);
  return {result.outcome.outcome, result.errors, std::move(result.differences)};
}

TransferResult VerifyFlashByBlocks(TransferContext c, const std::string& fileName) {
  VerifyResult result = RunVerifyFlashByBlocks(c, fileName);
  ReportVerify(c.ui, result);
  return {result.outcome.outcome, result.errors, std::move(result.differences)};
}

TransferResult ReadFlash(TransferContext c, const std::string& fileName) {
  const Outcome outcome = RunReadFlash(c, fileName);
  Report(c.ui, outcome, kReadNameMissingText, kReadText);
  return {outcome};
}

TransferResult CheckImage(TransferContext c, const std::string& fileName) {
  Ending ending = Outcome::Completed;
  if (!ChipIdentified(c)) {
    ending = Outcome::NoChip;
  } else if (fileName.empty()) {
    ending = Outcome::NoName;
  } else {
    std::unique_ptr<ImageReader> image;
    ending = OpenImage(c, fileName, image);
  }
  if (ending.outcome != Outcome::Completed) {
    Report(c.ui, ending, kWriteNameMissingText, kProgrammedText);
  }
  return {ending.outcome};
}

}  // namespace tolvenar::flash
