#include "flash/flash_transfer.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

namespace tolvenar::flash {
namespace {

using link::CommandCode;
using link::ExchangeResult;

void SetCode(link::ProgrammerLink& link, CommandCode code) {
  link.Frame()[link::kCodeByte] = link::ToByte(code);
}

// Ends a run that failed at an exchange. A port failure has shown its own box.
void AbortOnExchange(TransferUi& ui, const ExchangeResult& result) {
  if (!result.PortFailed()) ui.ShowInformation(link::kNoAnswerText);
  ui.ResetProgress();
  ui.SetStatus(link::kOperationAbortedText);
}

void AbortWithError(TransferUi& ui, std::string_view text) {
  ui.ShowError(text);
  ui.ResetProgress();
  ui.SetStatus(link::kOperationAbortedText);
}

bool Answered(const ExchangeResult& result, std::size_t needed) {
  return !result.PortFailed() && result.replyBytes >= needed;
}

// Closes the transfer run. clearLength: byte 1 goes out as 0 (after a write or
// a verify) instead of as it stands (after a read-out).
ExchangeResult FinishTransfer(link::ProgrammerLink& link, bool clearLength) {
  SetCode(link, CommandCode::FinishTransfer);
  if (clearLength) link.Frame()[link::kPageLengthByte] = 0;
  return link.Exchange();
}

// Closes the run and tells whether the device answered; if not, the run has
// been reported as aborted.
bool FinishRun(TransferContext& c, bool clearLength) {
  const ExchangeResult finish = FinishTransfer(c.link, clearLength);
  if (Answered(finish, 1)) return true;
  AbortOnExchange(c.ui, finish);
  return false;
}

// The device is fine when the file fails: the run sent so far is closed
// before the error is reported.
void AbortOnFileError(TransferContext& c, bool clearLength, std::string_view text) {
  FinishTransfer(c.link, clearLength);
  AbortWithError(c.ui, text);
}

// An empty name stops a command before anything else happens.
bool NameGiven(TransferUi& ui, const std::string& fileName, std::string_view missingText) {
  if (!fileName.empty()) return true;
  ui.ShowError(missingText);
  ui.SetStatus(kIncorrectNameText);
  return false;
}

// The opening sequence shared by Write FLASH and Verify FLASH: an open regular
// file no longer than the flash, or nullptr after the user has been told why.
std::unique_ptr<ImageReader> OpenImage(TransferContext& c, const std::string& fileName) {
  std::unique_ptr<ImageReader> image = c.files.OpenImage(fileName);
  if (!image) {
    c.ui.ShowError(kCantOpenFileText);
    c.ui.SetStatus(link::kOperationAbortedText);
    return nullptr;
  }
  if (image->Size() > c.memory.FlashSize()) {
    image.reset();
    c.ui.ShowError(kFileTooLargeText);
    c.ui.SetStatus(kIncorrectSizeText);
    return nullptr;
  }
  return image;
}

}  // namespace

std::string VerifyFailedText(std::int32_t errors) {
  return "Flash verifying failed: " + std::to_string(errors) + " errors.";
}

void WriteFlash(TransferContext c, const std::string& fileName) {
  if (!NameGiven(c.ui, fileName, kWriteNameMissingText)) return;
  const std::uint8_t pageSize = c.memory.PageSize();
  SetCode(c.link, CommandCode::WritePage);
  c.link.Frame()[link::kPageLengthByte] = pageSize;

  std::unique_ptr<ImageReader> image = OpenImage(c, fileName);
  if (!image) return;
  const auto size = static_cast<std::uint32_t>(image->Size());

  c.ui.SetStatus(kProgrammingText);
  c.ui.SetupProgress(size + pageSize / 2U, pageSize);

  // Every page that the file fills completely is followed by another, so a
  // size that is a whole number of pages ends with a page of 0xFF. The size
  // measured at opening bounds the run even if the file grows meanwhile.
  const std::uint32_t pages = size / pageSize + 1;
  const std::span<std::uint8_t> page(c.link.Block().data(), pageSize);
  for (std::uint32_t k = 0; k < pages; ++k) {
    std::fill(page.begin(), page.end(), 0xFF);
    const std::optional<std::size_t> got = image->Read(page);
    if (!got) {
      image.reset();
      return AbortOnFileError(c, true, kCantReadFileText);
    }
    const ExchangeResult result = c.link.Exchange();
    if (result.PortFailed() || !result.firstAck || !result.secondAck) {
      image.reset();
      AbortOnExchange(c.ui, result);
      return;
    }
    c.ui.StepProgress();
    if (*got < pageSize) break;
  }
  image.reset();

  if (!FinishRun(c, true)) return;
  c.ui.ResetProgress();
  c.ui.SetStatus(kProgrammedText);
}

void VerifyFlash(TransferContext c, const std::string& fileName) {
  if (!NameGiven(c.ui, fileName, kVerifyNameMissingText)) return;
  SetCode(c.link, CommandCode::ReadWord);

  std::unique_ptr<ImageReader> image = OpenImage(c, fileName);
  if (!image) return;
  const auto size = static_cast<std::uint32_t>(image->Size());

  c.ui.SetStatus(kVerifyingText);
  c.ui.SetupProgress(size + 2, 2);

  // One word per exchange; the pass whose file read comes up short is the
  // last. Its word is fetched anyway, so an odd file's last byte is compared
  // with the word's first byte at no extra cost.
  link::DataBlock& block = c.link.Block();
  std::int32_t errors = 0;
  std::uint32_t remaining = size;
  for (;;) {
    block[0] = 0;
    block[1] = 0;
    const ExchangeResult result = c.link.Exchange();

    std::array<std::uint8_t, link::kWordSize> expected{};
    const std::size_t wanted = std::min<std::uint32_t>(remaining, link::kWordSize);
    const std::optional<std::size_t> got = image->Read(std::span(expected).first(wanted));
    if (!got) {
      image.reset();
      return AbortOnFileError(c, true, kCantReadFileText);
    }
    // Past the end of the flash the device may stay silent: a word with
    // nothing to compare is not checked.
    if (!Answered(result, *got)) {
      image.reset();
      AbortOnExchange(c.ui, result);
      return;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      if (block[i] != expected[i]) ++errors;
    }
    remaining -= static_cast<std::uint32_t>(*got);
    if (*got < link::kWordSize) break;
    c.ui.StepProgress();
  }
  image.reset();

  if (!FinishRun(c, true)) return;
  c.ui.ResetProgress();
  c.ui.SetStatus(errors == 0 ? std::string(kVerifiedText) : VerifyFailedText(errors));
}

void ReadFlash(TransferContext c, const std::string& fileName) {
  if (!NameGiven(c.ui, fileName, kReadNameMissingText)) return;
  SetCode(c.link, CommandCode::ReadBlock);
  c.ui.SetStatus(kReadingText);
  const std::uint32_t flashSize = c.memory.FlashSize();
  c.ui.SetupProgress(flashSize, link::kBlockSize);

  std::unique_ptr<ImageWriter> output = c.files.CreateImage(fileName);
  if (!output) {
    c.ui.ShowError(kCantOpenFileText);
    c.ui.SetStatus(link::kOperationAbortedText);
    return;
  }

  // The blocks go to a temporary file that replaces the target only once the
  // whole flash has arrived; dropping `output` discards it.
  const std::uint32_t blocks = flashSize / link::kBlockSize;
  for (std::uint32_t k = 0; k < blocks; ++k) {
    const ExchangeResult result = c.link.Exchange();
    if (!Answered(result, link::kBlockSize)) {
      output.reset();
      AbortOnExchange(c.ui, result);
      return;
    }
    if (!output->Write(c.link.Block())) {
      output.reset();
      return AbortOnFileError(c, false, kCantWriteFileText);
    }
    c.ui.StepProgress();
  }

  if (!FinishRun(c, false)) return;  // dropping `output` discards the file
  if (!output->Commit()) {
    output.reset();
    return AbortWithError(c.ui, kCantWriteFileText);
  }
  c.ui.ResetProgress();
  c.ui.SetStatus(kReadText);
}

}  // namespace tolvenar::flash
