// Programming, verifying and reading out the flash of the identified chip
// against an image file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "flash/image_file.h"
#include "link/programmer_link.h"

namespace tolvenar::flash {

// What a transfer run needs from the window.
class TransferUi : public link::Notifier {
 public:
  virtual void SetStatus(std::string_view text) = 0;
  virtual void ShowError(std::string_view text) = 0;
  virtual void SetupProgress(std::uint32_t maximum, std::uint32_t step) = 0;
  virtual void StepProgress() = 0;
  virtual void ResetProgress() = 0;

 protected:
  ~TransferUi() = default;
};

inline constexpr std::string_view kWriteNameMissingText = "Input file name for Flash programming.";
inline constexpr std::string_view kVerifyNameMissingText = "Input file name to verify Flash.";
inline constexpr std::string_view kReadNameMissingText = "Input file name to save Flash.";
inline constexpr std::string_view kIncorrectNameText = "Incorrect file name.";
inline constexpr std::string_view kCantOpenFileText = "Can`t open file.";
inline constexpr std::string_view kCantReadFileText = "Can`t read file.";
inline constexpr std::string_view kCantWriteFileText = "Can`t write file.";
inline constexpr std::string_view kFileTooLargeText =
    "File size is greater than size of Flash for target device.\n"
    "Operation aborted. Please select correct file.";
inline constexpr std::string_view kIncorrectSizeText = "Incorrect file size.";
inline constexpr std::string_view kProgrammingText = "Programming Flash...";
inline constexpr std::string_view kProgrammedText = "Flash programming completed.";
inline constexpr std::string_view kVerifyingText = "Verifying Flash...";
inline constexpr std::string_view kVerifiedText = "Flash verifying completed. No errors.";
inline constexpr std::string_view kReadingText = "Reading Flash...";
inline constexpr std::string_view kReadText = "Flash reading completed.";

// "Flash verifying failed: N errors." (no singular form).
std::string VerifyFailedText(std::int32_t errors);

// Everything a run works with; the window owns all of it. The link carries
// the identified chip's sizes.
struct TransferContext {
  link::ProgrammerLink& link;
  TransferUi& ui;
  FileSystem& files;
};

void WriteFlash(TransferContext context, const std::string& fileName);
void VerifyFlash(TransferContext context, const std::string& fileName);
void ReadFlash(TransferContext context, const std::string& fileName);

}  // namespace tolvenar::flash
