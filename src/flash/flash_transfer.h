// Programming, verifying and reading out the flash of the identified chip
// against an image file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flash/image_file.h"
#include "flash/image_format.h"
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
  // Asked between two exchanges of a run: true ends the run there, closed by
  // its FinishTransfer, and a read-out leaves no file. The window never asks.
  virtual bool StopRequested() { return false; }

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

// How a run ended. Each run reports it through the context's ui, once, after
// its file is closed, and returns it for callers that act on it.
enum class TransferOutcome {
  Completed,
  NoChip,      // no chip identified: nothing happened
  NoName,      // refused before anything happened
  CantOpen,    // refused before any exchange
  TooLarge,    // refused before any exchange
  BadImage,    // refused before any exchange: malformed Intel HEX, or an ELF
  PortFailed,  // the link has shown its own box
  NoAnswer,    // the device stayed silent or answered short
  CantRead,    // refused before any exchange: the image could not be read as it was measured
  CantWrite,   // the read-out could not be written
  Stopped,     // the ui asked to stop; the run was closed
};

// A byte of the image that the flash does not hold.
struct Difference {
  std::uint32_t address;
  std::uint8_t image;
  std::uint8_t flash;
};

struct TransferResult {
  TransferOutcome outcome = TransferOutcome::Completed;
  std::int32_t errors = 0;                // a verify: the bytes that differ, up to where it ended
  std::vector<Difference> differences{};  // a block verify: the first kDifferencesKept of them
  // What the window's boxes leave unsaid, in one line for a terminal or a
  // log: the system's reason for a file or port failure ("No such file or
  // directory"), the image's problem and its line, or what the programmer
  // did not answer ("no acknowledgement of the page at 0x1F00").
  std::string detail{};
  // A write: the flash pages whose every exchange the programmer
  // acknowledged, of those the run sends.
  std::uint32_t pagesWritten = 0;
  std::uint32_t pages = 0;
};

inline constexpr std::size_t kDifferencesKept = 10;

// Each run on a file reads it whole, once, before its first exchange
// (LoadFlashImage), and sends or compares that copy. A verify compares the
// bytes the file holds: a HEX file's gaps are no part of it, so a boot
// loader's file verifies over a chip that holds an application too.
TransferResult WriteFlash(TransferContext context, const std::string& fileName);
// One ReadWord exchange a word, the window's Verify FLASH.
TransferResult VerifyFlash(TransferContext context, const std::string& fileName);
TransferResult ReadFlash(TransferContext context, const std::string& fileName);

// The same answer as VerifyFlash from a ReadBlock run over the blocks that
// the image covers, compared in memory: one exchange per 128 bytes rather than
// per 2, for callers that hold the port open for a whole run.
TransferResult VerifyFlashByBlocks(TransferContext context, const std::string& fileName);

// The file read and checked as WriteFlash and VerifyFlash do before any
// exchange (a name, a file that opens, a valid image no larger than the
// flash), failures reported as they report them; Completed, with no report
// and the image in `image`, when it would be sent. For a caller that writes
// and then verifies one file: both use the copy that was checked.
TransferResult LoadImage(TransferContext context, const std::string& fileName, FlashImage& image);
// The runs on an image that LoadImage gave.
TransferResult WriteFlash(TransferContext context, const FlashImage& image);
TransferResult VerifyFlashByBlocks(TransferContext context, const FlashImage& image);

// The chip's EEPROM, which only the project's own firmware reaches (the
// command line asks it first, link/firmware_probe.h); its size is the link's
// Sizes().eepromSize. The command line's words: no window shows them.
inline constexpr std::string_view kEepromReadingText = "Reading EEPROM...";
inline constexpr std::string_view kEepromReadText = "EEPROM reading completed.";
inline constexpr std::string_view kEepromProgrammingText = "Programming EEPROM...";
inline constexpr std::string_view kEepromProgrammedText = "EEPROM programming completed.";
inline constexpr std::string_view kEepromVerifyingText = "Verifying EEPROM...";
inline constexpr std::string_view kEepromVerifiedText = "EEPROM verifying completed. No errors.";
std::string EepromVerifyFailedText(std::int32_t errors);

// An EEPROM image, raw or Intel HEX as for the flash, no larger than the
// EEPROM; it may be shorter.
TransferResult LoadEepromImage(TransferContext context, const std::string& fileName,
                               FlashImage& image);
// The file a read-out goes to, made before anything is sent, for a caller
// that refuses a file it cannot write before it asks the programmer more:
// Intel HEX for a name ending in .hex, else raw, written beside the target and
// put in its place once the whole memory has arrived.
TransferResult CreateReadOut(TransferContext context, const std::string& fileName,
                             std::unique_ptr<ImageWriter>& output);
// The whole flash, or the whole EEPROM, into a file that CreateReadOut made.
TransferResult ReadFlash(TransferContext context, std::unique_ptr<ImageWriter> output);
TransferResult ReadEeprom(TransferContext context, std::unique_ptr<ImageWriter> output);
// The image's bytes into the EEPROM from address 0, in chunks that the
// firmware writes where the EEPROM does not already hold them. A byte the
// image does not hold (a HEX file's gap) is sent as the EEPROM holds it,
// read first, so that it stays: unlike the flash, an EEPROM byte written
// 0xFF is 0xFF.
TransferResult WriteEeprom(TransferContext context, const FlashImage& image);
// The bytes the image holds against the EEPROM, by blocks.
TransferResult VerifyEeprom(TransferContext context, const FlashImage& image);

}  // namespace tolvenar::flash
