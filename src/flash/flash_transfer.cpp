#include "flash/flash_transfer.h"

#include <algorithm>
#include <array>
#include <cstdio>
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

// How a run ended: what its caller gets, and the error box's text where the
// image file says what is wrong.
struct Ended {
  TransferResult result;
  std::string problem{};  // BadImage
};

Ended Ending(Outcome outcome, std::string detail = {}) {
  Ended ended;
  ended.result.outcome = outcome;
  ended.result.detail = std::move(detail);
  return ended;
}

void Report(TransferUi& ui, const Ended& ending, std::string_view nameMissingText,
            std::string_view completedText) {
  switch (ending.result.outcome) {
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

std::string Hex(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
  return text;
}

// What a reply that came short of `wanted` bytes was to: "no reply to the
// read of the block at 0x0400", "3 of the 128 bytes of the block at 0x0400".
std::string ShortReply(std::size_t got, std::size_t wanted, const std::string& what) {
  if (got == 0) return "no reply to the read of the " + what;
  return std::to_string(got) + " of the " + std::to_string(wanted) + " bytes of the " + what;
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

// A FinishTransfer that must be answered: the end of a run whose exchanges
// all succeeded, or the one that closes a run left open.
Ended Finished(const ExchangeResult& finish) {
  if (!finish.PortFailed() && finish.replyBytes > 0) return Ending(Outcome::Completed);
  return Ending(finish.PortFailed() ? Outcome::PortFailed : Outcome::NoAnswer,
                link::FailureText(finish, "no reply to the FinishTransfer that ends the run"));
}

// A run whose closing FinishTransfer may not have reached the device is
// closed before the next run's first exchange: the device would otherwise
// take that exchange for the old run's next one and go on at the old
// address. The run's frame is left as it was.
Ended CloseRunLeftOpen(link::ProgrammerLink& link) {
  if (!link.RunMayBeOpen()) return Ending(Outcome::Completed);
  const link::CommandFrame run = link.Frame();
  const ExchangeResult finish = FinishTransfer(link, LengthByte::Cleared);
  link.Frame() = run;
  return Finished(finish);
}

// An exchange of the run brought less than the run needs. The device may still
// count the run's addresses on, so the run is closed: a retry must start at
// address 0. The user hears of the first failure only; `unanswered` says what
// the device did not answer.
Ended Failed(link::ProgrammerLink& link, LengthByte lengthByte, const ExchangeResult& result,
             std::string_view unanswered) {
  FinishTransfer(link, lengthByte, link::Reporting::Quiet, FinishReply::Dropped);
  return Ending(result.PortFailed() ? Outcome::PortFailed : Outcome::NoAnswer,
                link::FailureText(result, unanswered));
}

// Closes a run whose exchanges all succeeded; the device must answer.
Ended FinishRun(link::ProgrammerLink& link, LengthByte lengthByte) {
  return Finished(FinishTransfer(link, lengthByte));
}

// The device is fine when the run ends for another reason (a stop, a file
// that cannot be written): what was sent so far is closed as a run first.
Ended AbandonRun(link::ProgrammerLink& link, LengthByte lengthByte, Outcome outcome,
                 std::string detail = {}) {
  FinishTransfer(link, lengthByte);
  return Ending(outcome, std::move(detail));
}

// Sizes of 0 mean that no chip is identified: a page of 0 bytes would never
// end a write, and no run makes sense then.
bool ChipIdentified(const TransferContext& c) {
  return c.link.Sizes().pageSize != 0 && c.link.Sizes().flashSize != 0;
}

// The image a file gave, or why it gave none.
Ended Taken(LoadedImage loaded, FlashImage& image) {
  switch (loaded.refusal) {
    case ImageRefusal::None:
      break;
    case ImageRefusal::CantOpen:
      return Ending(Outcome::CantOpen, std::move(loaded.detail));
    case ImageRefusal::CantRead:
      return Ending(Outcome::CantRead, std::move(loaded.detail));
    case ImageRefusal::TooLarge:
      return Ending(Outcome::TooLarge, std::move(loaded.detail));
    case ImageRefusal::BadImage: {
      Ended ended = Ending(Outcome::BadImage, std::move(loaded.detail));
      ended.problem = std::move(loaded.problem);
      return ended;
    }
  }
  image = std::move(loaded.image);
  return Ending(Outcome::Completed);
}

// The opening sequence shared by Write FLASH and Verify FLASH: a chip and a
// name, the run's code in the frame, then the image, in whatever format the
// file holds it, no larger than the flash, or why there is none.
template <typename SetFrame>
Ended OpenImage(TransferContext& c, const std::string& fileName, FlashImage& image,
                SetFrame setFrame) {
  if (!ChipIdentified(c)) return Ending(Outcome::NoChip);
  if (fileName.empty()) return Ending(Outcome::NoName);
  setFrame();
  LoadedImage loaded = LoadFlashImage(c.files, fileName, c.link.Sizes().flashSize);
  return Taken(std::move(loaded), image);
}

void SetWritePage(link::ProgrammerLink& link) {
  SetCode(link, CommandCode::WritePage);
  link.Frame()[link::kPageLengthByte] = link.Sizes().ExchangePageSize();
}

void LeaveFrame() {}

// A caller's image is held to the same rule as a file's: no larger than the flash.
Ended CheckSize(TransferContext& c, const FlashImage& image) {
  if (!ChipIdentified(c)) return Ending(Outcome::NoChip);
  if (image.bytes.size() > c.link.Sizes().flashSize) {
    return Ending(Outcome::TooLarge, std::to_string(image.bytes.size()) + " bytes, more than the " +
                                         std::to_string(c.link.Sizes().flashSize) +
                                         " bytes of flash");
  }
  return Ending(Outcome::Completed);
}

// One WritePage exchange per page (per half of a 256-byte page), then
// FinishTransfer. Every page that the image fills completely is followed by
// another, so a size that is a whole number of pages ends with a page of 0xFF.
// Pages of 0xFF go out as any other: the frames carry no address, and
// programming 0xFF leaves the flash as it was.
Ended RunWriteFlash(TransferContext& c, const FlashImage& image) {
  if (Ended checked = CheckSize(c, image); checked.result.outcome != Outcome::Completed) {
    return checked;
  }
  const std::uint8_t pageSize = c.link.Sizes().ExchangePageSize();
  const std::uint32_t exchangesPerPage = c.link.Sizes().pageSize / pageSize;
  SetWritePage(c.link);
  if (Ended closed = CloseRunLeftOpen(c.link); closed.result.outcome != Outcome::Completed) {
    return closed;
  }
  const auto size = static_cast<std::uint32_t>(image.bytes.size());
  const std::uint32_t exchanges = size / pageSize + 1;
  std::uint32_t acknowledged = 0;
  const auto counted = [&](Ended ended) {
    ended.result.pagesWritten = acknowledged / exchangesPerPage;
    ended.result.pages = (exchanges + exchangesPerPage - 1) / exchangesPerPage;
    return ended;
  };
  c.ui.SetStatus(kProgrammingText);
  c.ui.SetupProgress(size + pageSize / 2U, pageSize);

  const std::span<std::uint8_t> page = std::span(c.link.Block()).first(pageSize);
  for (std::uint32_t address = 0; acknowledged < exchanges; address += pageSize) {
    std::fill(page.begin(), page.end(), 0xFF);
    const std::size_t filled = std::min<std::uint32_t>(size - std::min(size, address), pageSize);
    std::copy_n(image.bytes.begin() + address, filled, page.begin());
    if (c.ui.StopRequested()) {
      return counted(AbandonRun(c.link, LengthByte::Cleared, Outcome::Stopped));
    }
    const ExchangeResult result = c.link.Exchange();
    if (result.PortFailed() || !result.firstAck || !result.secondAck) {
      const std::string unanswered =
          result.firstAck ? "no acknowledgement of the page at " + Hex(address)
                          : "no acknowledgement of the frame of the page at " + Hex(address);
      return counted(Failed(c.link, LengthByte::Cleared, result, unanswered));
    }
    ++acknowledged;
    c.ui.StepProgress();
  }
  return counted(FinishRun(c.link, LengthByte::Cleared));
}

// How a verify ended, and how many bytes differed until then.
struct Verified {
  Ended ended;
  std::int32_t errors = 0;
  std::vector<Difference> differences{};  // block verify only

  TransferResult Result() && {
    TransferResult result = std::move(ended.result);
    result.errors = errors;
    result.differences = std::move(differences);
    return result;
  }
};

void ReportVerify(TransferUi& ui, const Verified& verified) {
  Report(ui, verified.ended, kVerifyNameMissingText,
         verified.errors == 0 ? std::string(kVerifiedText) : VerifyFailedText(verified.errors));
}

// One ReadWord exchange per word; the pass that the image's end falls in is
// the last. Its word is fetched anyway, so an odd image's last byte is
// compared with the word's first byte at no extra cost. Bytes that the file
// does not hold (a HEX file's gaps) are not compared.
Verified CompareWords(TransferContext& c, const FlashImage& image) {
  Verified verified;
  const link::DataBlock& block = c.link.Block();
  const auto size = static_cast<std::uint32_t>(image.bytes.size());
  for (std::uint32_t address = 0;; address += link::kWordSize) {
    if (c.ui.StopRequested()) {
      verified.ended = AbandonRun(c.link, LengthByte::Cleared, Outcome::Stopped);
      return verified;
    }
    c.link.Block()[0] = 0;
    c.link.Block()[1] = 0;
    const ExchangeResult result = c.link.Exchange();
    const std::size_t wanted = std::min<std::uint32_t>(size - address, link::kWordSize);
    // Past the end of the flash the device may stay silent: a word with
    // nothing to compare is not checked.
    if (result.PortFailed() || result.replyBytes < wanted) {
      verified.ended =
          Failed(c.link, LengthByte::Cleared, result,
                 ShortReply(result.replyBytes, link::kWordSize, "word at " + Hex(address)));
      return verified;
    }
    for (std::size_t i = 0; i < wanted; ++i) {
      if (image.Holds(address + i) && block[i] != image.bytes[address + i]) ++verified.errors;
    }
    if (wanted < link::kWordSize) break;
    c.ui.StepProgress();
  }
  verified.ended = FinishRun(c.link, LengthByte::Cleared);
  return verified;
}

Verified RunVerifyFlash(TransferContext& c, const std::string& fileName) {
  FlashImage image;
  Verified verified;
  verified.ended = OpenImage(c, fileName, image, [&] { SetCode(c.link, CommandCode::ReadWord); });
  if (verified.ended.result.outcome != Outcome::Completed) return verified;
  verified.ended = CloseRunLeftOpen(c.link);
  if (verified.ended.result.outcome != Outcome::Completed) return verified;
  c.ui.SetStatus(kVerifyingText);
  c.ui.SetupProgress(static_cast<std::uint32_t>(image.bytes.size()) + 2, 2);
  return CompareWords(c, image);
}

// One ReadBlock exchange per 128 bytes of flash, up to `blocks`, each handed
// to `take`; then FinishTransfer. take returns false when it cannot keep the
// block (a file that cannot be written), which abandons the run with
// `refused()`'s words.
template <typename Take, typename Refused>
Ended ReceiveBlocks(TransferContext& c, std::uint32_t blocks, Take take, Refused refused) {
  for (std::uint32_t k = 0; k < blocks; ++k) {
    if (c.ui.StopRequested()) return AbandonRun(c.link, LengthByte::AsItStands, Outcome::Stopped);
    const ExchangeResult result = c.link.Exchange();
    if (result.PortFailed() || result.replyBytes < link::kBlockSize) {
      return Failed(
          c.link, LengthByte::AsItStands, result,
          ShortReply(result.replyBytes, link::kBlockSize, "block at " + Hex(k * link::kBlockSize)));
    }
    if (!take(k, std::span<const std::uint8_t>(c.link.Block()))) {
      return AbandonRun(c.link, LengthByte::AsItStands, Outcome::CantWrite, refused());
    }
    c.ui.StepProgress();
  }
  return FinishRun(c.link, LengthByte::AsItStands);
}

// The file a read-out goes to: a temporary file beside it, which replaces it
// only once the whole memory has arrived; dropping it uncommitted discards it.
Ended CreateOutput(TransferContext& c, const std::string& fileName,
                   std::unique_ptr<ImageWriter>& output) {
  if (!ChipIdentified(c)) return Ending(Outcome::NoChip);
  if (fileName.empty()) return Ending(Outcome::NoName);
  output = CreateFlashImage(c.files, fileName);
  if (!output) return Ending(Outcome::CantOpen, c.files.Failure());
  return Ending(Outcome::Completed);
}

// A read-out that arrived whole: its file takes the place of the one named.
Ended Committed(ImageWriter& output) {
  return output.Commit() ? Ending(Outcome::Completed)
                         : Ending(Outcome::CantWrite, output.Failure());
}

// Block k of memory read back against the image: the bytes that differ where
// the image holds any are counted, and the first few kept.
void CompareBlock(Verified& verified, const FlashImage& image, std::uint32_t k,
                  std::span<const std::uint8_t> block) {
  const std::uint32_t start = k * static_cast<std::uint32_t>(link::kBlockSize);
  const std::uint32_t end =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(image.bytes.size()),
                              start + static_cast<std::uint32_t>(block.size()));
  for (std::uint32_t address = start; address < end; ++address) {
    const std::uint8_t held = block[address - start];
    if (!image.Holds(address) || held == image.bytes[address]) continue;
    ++verified.errors;
    if (verified.differences.size() < kDifferencesKept) {
      verified.differences.push_back({address, image.bytes[address], held});
    }
  }
}

Ended RunReadFlash(TransferContext& c, const std::unique_ptr<ImageWriter>& output) {
  if (!ChipIdentified(c)) return Ending(Outcome::NoChip);
  SetCode(c.link, CommandCode::ReadBlock);
  c.ui.SetStatus(kReadingText);
  c.ui.SetupProgress(c.link.Sizes().flashSize, link::kBlockSize);
  if (Ended closed = CloseRunLeftOpen(c.link); closed.result.outcome != Outcome::Completed) {
    return closed;
  }
  Ended received = ReceiveBlocks(
      c, c.link.Sizes().flashSize / link::kBlockSize,
      [&](std::uint32_t, std::span<const std::uint8_t> block) { return output->Write(block); },
      [&] { return output->Failure(); });
  if (received.result.outcome != Outcome::Completed) return received;
  return Committed(*output);
}

Verified RunVerifyFlashByBlocks(TransferContext& c, const FlashImage& image) {
  Verified verified;
  verified.ended = CheckSize(c, image);
  if (verified.ended.result.outcome != Outcome::Completed) return verified;
  SetCode(c.link, CommandCode::ReadBlock);
  verified.ended = CloseRunLeftOpen(c.link);
  if (verified.ended.result.outcome != Outcome::Completed) return verified;
  const auto size = static_cast<std::uint32_t>(image.bytes.size());
  const std::uint32_t blocks = (size + link::kBlockSize - 1) / link::kBlockSize;
  c.ui.SetStatus(kVerifyingText);
  c.ui.SetupProgress(blocks * link::kBlockSize, link::kBlockSize);

  verified.ended = ReceiveBlocks(
      c, blocks,
      [&](std::uint32_t k, std::span<const std::uint8_t> block) {
        CompareBlock(verified, image, k, block);
        return true;
      },
      [] { return std::string(); });
  return verified;
}

// ---- the EEPROM ----

bool EepromKnown(const TransferContext& c) {
  return ChipIdentified(c) && c.link.Sizes().eepromSize != 0;
}

std::uint32_t BlocksOf(std::uint32_t size) {
  return (size + link::kBlockSize - 1) / link::kBlockSize;
}

Ended OpenEepromImage(TransferContext& c, const std::string& fileName, FlashImage& image) {
  if (!EepromKnown(c)) return Ending(Outcome::NoChip);
  if (fileName.empty()) return Ending(Outcome::NoName);
  LoadedImage loaded = LoadFlashImage(c.files, fileName, c.link.Sizes().eepromSize, "EEPROM");
  return Taken(std::move(loaded), image);
}

Ended CheckEepromSize(TransferContext& c, const FlashImage& image) {
  if (!EepromKnown(c)) return Ending(Outcome::NoChip);
  if (image.bytes.size() > c.link.Sizes().eepromSize) {
    return Ending(Outcome::TooLarge, std::to_string(image.bytes.size()) + " bytes, more than the " +
                                         std::to_string(c.link.Sizes().eepromSize) +
                                         " bytes of EEPROM");
  }
  return Ending(Outcome::Completed);
}

// A READ_EEPROM run over `blocks` blocks from address 0, each handed to take.
template <typename Take, typename Refused>
Ended ReceiveEepromBlocks(TransferContext& c, std::uint32_t blocks, Take take, Refused refused) {
  SetCode(c.link, CommandCode::ReadEeprom);
  if (Ended closed = CloseRunLeftOpen(c.link); closed.result.outcome != Outcome::Completed) {
    return closed;
  }
  return ReceiveBlocks(c, blocks, take, refused);
}

Ended RunReadEeprom(TransferContext& c, const std::unique_ptr<ImageWriter>& output) {
  if (!EepromKnown(c)) return Ending(Outcome::NoChip);
  const std::uint32_t size = c.link.Sizes().eepromSize;
  c.ui.SetStatus(kEepromReadingText);
  c.ui.SetupProgress(BlocksOf(size) * link::kBlockSize, link::kBlockSize);
  Ended received = ReceiveEepromBlocks(
      c, BlocksOf(size),
      [&](std::uint32_t k, std::span<const std::uint8_t> block) {
        // An EEPROM smaller than a block ends inside the first.
        return output->Write(block.first(std::min<std::uint32_t>(
            link::kBlockSize, size - k * static_cast<std::uint32_t>(link::kBlockSize))));
      },
      [&] { return output->Failure(); });
  if (received.result.outcome != Outcome::Completed) return received;
  return Committed(*output);
}

// The image's bytes as the run sends them: where it holds none, what the
// EEPROM holds now, read first.
Ended EepromBytesToSend(TransferContext& c, const FlashImage& image,
                        std::vector<std::uint8_t>& bytes) {
  bytes = image.bytes;
  const bool gaps = std::any_of(image.held.begin(), image.held.end(), [](bool h) { return !h; });
  if (!gaps) return Ending(Outcome::Completed);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  return ReceiveEepromBlocks(
      c, BlocksOf(size),
      [&](std::uint32_t k, std::span<const std::uint8_t> block) {
        const std::uint32_t start = k * static_cast<std::uint32_t>(link::kBlockSize);
        for (std::uint32_t a = start; a < std::min(size, start + std::uint32_t{link::kBlockSize});
             ++a) {
          if (!image.Holds(a)) bytes[a] = block[a - start];
        }
        return true;
      },
      [] { return std::string(); });
}

Ended RunWriteEeprom(TransferContext& c, const FlashImage& image) {
  if (Ended checked = CheckEepromSize(c, image); checked.result.outcome != Outcome::Completed) {
    return checked;
  }
  std::vector<std::uint8_t> bytes;
  if (Ended read = EepromBytesToSend(c, image, bytes); read.result.outcome != Outcome::Completed) {
    return read;
  }
  SetCode(c.link, CommandCode::WriteEeprom);
  if (Ended closed = CloseRunLeftOpen(c.link); closed.result.outcome != Outcome::Completed) {
    return closed;
  }
  const auto size = static_cast<std::uint32_t>(bytes.size());
  c.ui.SetStatus(kEepromProgrammingText);
  c.ui.SetupProgress(size, link::kEepromChunkSize);
  for (std::uint32_t address = 0; address < size; address += link::kEepromChunkSize) {
    if (c.ui.StopRequested()) return AbandonRun(c.link, LengthByte::Cleared, Outcome::Stopped);
    // The last chunk is as long as what is left: a byte past the image's end
    // is not the image's to write.
    const auto count =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(size - address, link::kEepromChunkSize));
    SetCode(c.link, CommandCode::WriteEeprom);
    c.link.Frame()[link::kPageLengthByte] = count;
    std::copy_n(bytes.begin() + address, count, c.link.Block().begin());
    const ExchangeResult result = c.link.Exchange();
    if (result.PortFailed() || !result.firstAck || !result.secondAck) {
      return Failed(c.link, LengthByte::Cleared, result,
                    "no acknowledgement of the EEPROM bytes at " + Hex(address));
    }
    c.ui.StepProgress();
  }
  return FinishRun(c.link, LengthByte::Cleared);
}

Verified RunVerifyEeprom(TransferContext& c, const FlashImage& image) {
  Verified verified;
  verified.ended = CheckEepromSize(c, image);
  if (verified.ended.result.outcome != Outcome::Completed) return verified;
  const auto size = static_cast<std::uint32_t>(image.bytes.size());
  c.ui.SetStatus(kEepromVerifyingText);
  c.ui.SetupProgress(BlocksOf(size) * link::kBlockSize, link::kBlockSize);
  verified.ended = ReceiveEepromBlocks(
      c, BlocksOf(size),
      [&](std::uint32_t k, std::span<const std::uint8_t> block) {
        CompareBlock(verified, image, k, block);
        return true;
      },
      [] { return std::string(); });
  return verified;
}

}  // namespace

std::string EepromVerifyFailedText(std::int32_t errors) {
  return "EEPROM verifying failed: " + std::to_string(errors) + " errors.";
}

TransferResult LoadEepromImage(TransferContext c, const std::string& fileName, FlashImage& image) {
  Ended ended = OpenEepromImage(c, fileName, image);
  if (ended.result.outcome != Outcome::Completed) {
    Report(c.ui, ended, kWriteNameMissingText, kEepromProgrammedText);
  }
  return std::move(ended.result);
}

TransferResult CreateReadOut(TransferContext c, const std::string& fileName,
                             std::unique_ptr<ImageWriter>& output) {
  Ended ended = CreateOutput(c, fileName, output);
  if (ended.result.outcome != Outcome::Completed) {
    Report(c.ui, ended, kReadNameMissingText, kReadText);
  }
  return std::move(ended.result);
}

TransferResult ReadEeprom(TransferContext c, std::unique_ptr<ImageWriter> output) {
  Ended ended = RunReadEeprom(c, output);
  Report(c.ui, ended, kReadNameMissingText, kEepromReadText);
  return std::move(ended.result);
}

TransferResult ReadFlash(TransferContext c, std::unique_ptr<ImageWriter> output) {
  Ended ended = RunReadFlash(c, output);
  Report(c.ui, ended, kReadNameMissingText, kReadText);
  return std::move(ended.result);
}

TransferResult WriteEeprom(TransferContext c, const FlashImage& image) {
  Ended ended = RunWriteEeprom(c, image);
  Report(c.ui, ended, kWriteNameMissingText, kEepromProgrammedText);
  return std::move(ended.result);
}

TransferResult VerifyEeprom(TransferContext c, const FlashImage& image) {
  Verified verified = RunVerifyEeprom(c, image);
  Report(c.ui, verified.ended, kVerifyNameMissingText,
         verified.errors == 0 ? std::string(kEepromVerifiedText)
                              : EepromVerifyFailedText(verified.errors));
  return std::move(verified).Result();
}

std::string VerifyFailedText(std::int32_t errors) {
  return "Flash verifying failed: " + std::to_string(errors) + " errors.";
}

TransferResult LoadImage(TransferContext c, const std::string& fileName, FlashImage& image) {
  Ended ended = OpenImage(c, fileName, image, LeaveFrame);
  if (ended.result.outcome != Outcome::Completed) {
    Report(c.ui, ended, kWriteNameMissingText, kProgrammedText);
  }
  return std::move(ended.result);
}

TransferResult WriteFlash(TransferContext c, const FlashImage& image) {
  Ended ended = RunWriteFlash(c, image);
  Report(c.ui, ended, kWriteNameMissingText, kProgrammedText);
  return std::move(ended.result);
}

TransferResult WriteFlash(TransferContext c, const std::string& fileName) {
  FlashImage image;
  Ended ended = OpenImage(c, fileName, image, [&] { SetWritePage(c.link); });
  if (ended.result.outcome == Outcome::Completed) ended = RunWriteFlash(c, image);
  Report(c.ui, ended, kWriteNameMissingText, kProgrammedText);
  return std::move(ended.result);
}

TransferResult VerifyFlash(TransferContext c, const std::string& fileName) {
  Verified verified = RunVerifyFlash(c, fileName);
  ReportVerify(c.ui, verified);
  return std::move(verified).Result();
}

TransferResult VerifyFlashByBlocks(TransferContext c, const FlashImage& image) {
  Verified verified = RunVerifyFlashByBlocks(c, image);
  ReportVerify(c.ui, verified);
  return std::move(verified).Result();
}

TransferResult VerifyFlashByBlocks(TransferContext c, const std::string& fileName) {
  FlashImage image;
  Verified verified;
  verified.ended = OpenImage(c, fileName, image, LeaveFrame);
  if (verified.ended.result.outcome == Outcome::Completed) {
    verified = RunVerifyFlashByBlocks(c, image);
  }
  ReportVerify(c.ui, verified);
  return std::move(verified).Result();
}

TransferResult ReadFlash(TransferContext c, const std::string& fileName) {
  std::unique_ptr<ImageWriter> output;
  Ended ended = CreateOutput(c, fileName, output);
  if (ended.result.outcome == Outcome::Completed) ended = RunReadFlash(c, output);
  Report(c.ui, ended, kReadNameMissingText, kReadText);
  return std::move(ended.result);
}

}  // namespace tolvenar::flash
