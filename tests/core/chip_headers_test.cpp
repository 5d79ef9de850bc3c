// The chip table (chips/chips.def) against avr-libc's io headers, chip by
// chip: every chip avr/io.h knows is in the table or in
// chips/not_supported.def, and each chip of the table has the signature,
// page, flash, EEPROM, fuse bytes, fuse bit names and lock bits its header
// gives, but where the datasheet corrects the header: kCorrections lists each
// such fact, so that a correction is made on purpose. avr-gcc's own
// preprocessor reads the headers, at test time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/device_catalogue.h"

namespace tolvenar::devices {
namespace {

namespace fs = std::filesystem;

// A fact of a chip where its datasheet and its avr-libc header differ. The
// fact is named as Facts() names it.
struct Correction {
  // Space-separated avr-gcc names, matched word by word by Lists.
  std::string_view mcus;  // space-separated
  // A key of Facts, such as "signature", "eeprom page" or "extended bit 0".
  std::string_view fact;
  // The value the header must still give. If a newer header changes it, the test fails so the
  // correction can be revisited.
  std::string_view avrLibc;
  // The value the table must hold instead of the header's.
  std::string_view datasheet;
  // Only for the reader; no check reads it.
  std::string_view source;
};

// clang-format off
constexpr Correction kCorrections[] = {
    {"atmega164a", "signature", "1E 94 0A", "1E 94 0F", "ATmega164A/PA datasheet: avr-libc swaps the 164A's and the 164P's"},
    {"atmega164p", "signature", "1E 94 0F", "1E 94 0A", "ATmega164A/PA datasheet; the 164P reads as the 164PA"},
    {"atmega165", "signature", "1E 94 05", "1E 94 10", "ATmega165 datasheet; 1E 94 05 is the ATmega169's"},
    {"atmega169a", "signature", "1E 94 05", "1E 94 11", "ATmega169A/PA datasheet"},
    {"atmega325p", "signature", "1E 95 05", "1E 95 0D", "ATmega325P datasheet; 1E 95 05 is the ATmega325's"},
    {"atmega3250p", "signature", "1E 95 06", "1E 95 0E", "ATmega3250P datasheet"},
    {"atmega329pa", "signature", "1E 95 03", "1E 95 0B", "ATmega329P/PA datasheet; 1E 95 03 is the ATmega329's"},
    {"atmega3290p", "signature", "1E 95 04", "1E 95 0C", "ATmega3290P datasheet"},
    {"atmega645p", "signature", "1E 96 05", "1E 96 0D", "ATmega645P datasheet"},
    {"atmega6450p", "signature", "1E 96 06", "1E 96 0E", "ATmega6450P datasheet"},
    {"atmega6490p", "signature", "1E 96 04", "1E 96 0C", "ATmega6490P datasheet"},
    {"at90pwm2 at90pwm3", "signature", "none", "1E 93 81", "AT90PWM2/3 datasheet"},
    {"at90pwm1", "signature", "none", "1E 93 83", "AT90PWM1/2B/3B datasheet"},
    {"at90usb82", "signature", "none", "1E 93 82", "AT90USB82/162 datasheet"},
    {"atmega8hva", "signature", "none", "1E 93 10", "ATmega8HVA/16HVA datasheet"},
    {"atmega32hvbrevb", "signature", "none", "1E 95 10", "ATmega16HVB/32HVB datasheet: revision B reads as the first"},
    {"attiny26", "page", "none", "32", "ATtiny26 datasheet: 16 words"},
    {"atmega32hvbrevb", "page", "64", "128", "ATmega16HVB/32HVB datasheet: 64 words"},
    {"atmega8 atmega8a atmega16 atmega16a atmega32 atmega32a atmega8515 atmega8535 attiny26", "eeprom page", "4", "0",
     "their datasheets' serial programming: EEPROM a byte at a time, no Load EEPROM Memory Page"},
    {"atmega64 atmega64a atmega128 atmega128a", "eeprom page", "8", "0",
     "their datasheets' serial programming: EEPROM a byte at a time, no Load EEPROM Memory Page"},
    {"atmega48p", "lock bits", "LB1 LB2 BLB01 BLB02 BLB11 BLB12", "LB1 LB2", "ATmega48P datasheet: no boot loader section"},
    {"atmega32hvbrevb", "lock bits", "LB1 LB2", "LB1 LB2 BLB01 BLB02 BLB11 BLB12", "ATmega16HVB/32HVB datasheet: it has a boot loader section"},
    {"atmega128rfa1", "fuse bit names", "none", "named", "ATmega128RFA1 datasheet, \"Fuse Bits\""},
    {"atmega165a", "fuse byte markers", "none", "marked",
     "iom165a.h has no xFUSE_DEFAULT; its names are read in order, a byte starting where the bit numbers start again"},
    {"atmega165 atmega165p atmega169 atmega169a atmega169p", "extended bit 0", "", "RSTDISBL",
     "ATmega165P and 169P/A/PA datasheets, \"Extended Fuse Byte\""},
    {"atmega649p", "extended bit 0", "RESERVED", "RSTDISBL", "ATmega649P datasheet, \"Extended Fuse Byte\""},
    {"at90usb82 at90usb162", "high bit 6", "RSTDSBL", "RSTDISBL", "AT90USB82/162 datasheet, \"Fuse High Byte\""},
    {"attiny88", "extended bit 0", "", "SELFPRGEN", "ATtiny48/88 datasheet, \"Extended Fuse Byte\""},
    {"at90can32 at90can64 at90can128", "extended bit 0", "", "TA0SEL", "AT90CAN32/64/128 datasheet: reserved for factory tests"},
    {"at90pwm1", "extended bit 6", "", "PSC1RB", "AT90PWM1/2B/3B datasheet: one extended fuse byte for the three"},
    {"attiny13a", "high bit 4", "SELFPRGEN", "SPMEN", "one bit, named as in the ATtiny13's datasheet"},
    {"atmega16hvb atmega32hvb", "high bit 4", "CKDIV", "DUVRDINIT", "ATmega16HVB/32HVB datasheet, revision B: the parts sold"},
};
// clang-format on

// In the table but not in this avr-libc (2.0): later releases have them.
constexpr std::array<std::string_view, 1> kNewerThanThisAvrLibc{"atmega328pb"};

// Reasons given in chips/not_supported.def. These tests check only each entry's chip name.
enum class Why { Pdi, Tpi, Updi, NoPageMode, NoIsp, UnconfirmedIsp };
struct NotSupported {
  std::string_view mcu;
  Why why;
};
// Each NOT_SUPPORTED(mcu, reason) line of the .def expands to an initializer {mcu, Why::reason}
// with a trailing comma, filling the array below.
#define NOT_SUPPORTED(mcu, reason) {mcu, Why::reason},
constexpr NotSupported kNotSupported[] = {
#include "chips/not_supported.def"
};
#undef NOT_SUPPORTED

using Facts = std::map<std::string, std::string>;

// Index 0, 1 and 2 follow the order used by static_cast<BitByte>(byte) in TableFacts. These names
// form fact keys such as "high bit 6".
constexpr std::array<std::string_view, 3> kByteNames{"low", "high", "extended"};
// Taken in pairs: lock group g contributes names 2g and 2g+1.
constexpr std::array<std::string_view, 6> kLockNames{"LB1",   "LB2",   "BLB01",
                                                     "BLB02", "BLB11", "BLB12"};

// Uppercase hex bytes separated by spaces, the form the corrections' signature values use.
std::string SignatureText(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X", a, b, c);
  return text;
}

// The integer expressions the preprocessor leaves of the header's sizes:
// numbers with U or L, parentheses, + - *. Nothing for anything else, such
// as a macro the header does not define.
class Expression {
 public:
  // Parsing only happens in Value; the object is meant for one call.
  explicit Expression(std::string_view text) : text_(text) {}
  // Parses the whole text as one sum. It fails if any factor failed, or if anything but trailing
  // spaces is left, such as an unexpanded name after a number.
  std::optional<long> Value() {
    const long value = Sum();
    Skip();
    if (!ok_ || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Skips spaces only, which is all the preprocessed probe lines put between tokens.
  void Skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool Take(char c) {
    Skip();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Left to right, so "10 - 2 + 1" gives 9. Lower precedence than Product, so "2 + 3 * 4" gives
  // 14.
  long Sum() {
    long value = Product();
    for (;;) {
      if (Take('+')) {
        value += Product();
      } else if (Take('-')) {
        value -= Product();
      } else {
        return value;
      }
    }
  }
  long Product() {
    long value = Factor();
    while (Take('*')) value *= Factor();
    return value;
  }
  // Either a parenthesised sum or a number. There is no unary minus, so "-1" fails.
  long Factor() {
    if (Take('(')) {
      const long value = Sum();
      // An unclosed parenthesis marks the parse as failed but still returns the inner value; Value
      // then discards it.
      ok_ = ok_ && Take(')');
      return value;
    }
    Skip();
    // A name left by the preprocessor, such as SPM_PAGESIZE when the header does not define it,
    // fails here. That failure becomes the "none" facts.
    if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      ok_ = false;
      return 0;
    }
    std::size_t used = 0;
    // Base 0 takes decimal, 0x hex and leading-0 octal, as C writes them: "0x7FF" gives 2047.
    const long value = std::stol(std::string(text_.substr(pos_)), &used, 0);
    pos_ += used;
    while (pos_ < text_.size() && (text_[pos_] == 'U' || text_[pos_] == 'L')) ++pos_;
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The chips avr/io.h chooses a header for, by their avr-gcc names, each with
// the macro that chooses it.
std::map<std::string, std::string> AvrLibcChips() {
  // Reads io.h whole. A missing file gives empty text and so an empty map, which the first test's
  // size check catches.
  std::ifstream in(fs::path(TOLVENAR_AVR_LIBC_INCLUDE) / "avr" / "io.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string io = text.str();
  // Matches both "defined(__AVR_X__)" and "defined __AVR_X__". Group 1 is the macro to define and
  // group 2 the chip name.
  static const std::regex chip(R"(defined\s*\(?\s*(__AVR_(\w+)__))");
  std::map<std::string, std::string> chips;
  for (auto it = std::sregex_iterator(io.begin(), io.end(), chip); it != std::sregex_iterator();
       ++it) {
    std::string mcu = (*it)[2];
    if (mcu == "DEV_LIB_NAME") continue;  // the fallback for chips it does not list
    // The map key is lowercased to the avr-gcc name: __AVR_ATmega328P__ gives "atmega328p".
    // Repeated mentions collapse into one key.
    for (char& c : mcu) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    chips[mcu] = (*it)[1];
  }
  return chips;
}

// The preprocessor's output for one chip: its definitions in order, then a
// line per size with the macro expanded.
std::string Preprocessed(const std::string& chipMacro, const fs::path& probe) {
  // -D defines the chip macro, so io.h selects that chip's header; -mmcu names only a core
  // architecture. -E stops after preprocessing, -dD keeps the #define lines in the output, -P
  // drops line markers, and 2>&1 puts errors into the text that is parsed.
  const std::string command = std::string(TOLVENAR_AVR_GCC) + " -mmcu=avr6 -D" + chipMacro +
                              " -E -dD -P -x c " + probe.string() + " 2>&1";
  // pclose as deleter closes the pipe on every return.
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  // If popen fails the output is empty, so the header side has no probe facts and the comparison
  // reports them all.
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
    output.append(buffer.data(), n);
  return output;
}

// Newer headers name the low bits SUT_CKSEL0..5 or CKSEL_SUT0..5 where the
// datasheets have CKSEL bits in bits 0 to 3 and SUT (one bit) or SUT0 and
// SUT1 above them.
void DatasheetLowBitNames(std::array<std::string, 8>& low) {
  // Only whole names of the combined form with a single digit are renamed; others are left alone.
  static const std::regex combined(R"((SUT_CKSEL|CKSEL_SUT)\d)");
  std::vector<int> combinedSut;
  // Counts the combined names in bits 4 to 7, to decide between a single SUT and SUT0/SUT1.
  for (int bit = 4; bit < 8; ++bit)
    if (std::regex_match(low[bit], combined)) combinedSut.push_back(bit);
  for (int bit = 0; bit < 8; ++bit) {
    if (!std::regex_match(low[bit], combined)) continue;
    if (bit < 4) {
      low[bit] = "CKSEL" + std::to_string(bit);
    } else {
      // Example: SUT_CKSEL0..5 in bits 0 to 5 become CKSEL0..3 in bits 0 to 3, then SUT0 and SUT1.
      // A lone combined name in bit 4 becomes "SUT".
      low[bit] = combinedSut.size() == 1 ? "SUT" : "SUT" + std::to_string(bit - 4);
    }
  }
}

// What the header says of the chip, as facts to compare.
Facts AvrLibcFacts(const std::string& output) {
  // Probe lines give the size and signature facts. #define lines give the fuse bit names, in the
  // order the header defines them, and the lock groups.
  Facts facts;
  static const std::regex probeLine(R"(^tolvenar_(\w+) (.*)$)");
  static const std::regex define(R"(^#define (\w+) ?(.*)$)");
  static const std::regex fuseBit(R"(^\(unsigned char\)\s*~\s*_BV\s*\(\s*(\d)\s*\)$)");
  // pending holds the (bit, name) pairs since the last byte marker. bytes holds the closed fuse
  // bytes: low, high, extended.
  std::vector<std::pair<int, std::string>> pending;
  std::vector<std::vector<std::pair<int, std::string>>> bytes;
  std::array<bool, 3> lockGroups{};  // LB, BLB0x, BLB1x
  bool markers = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, probeLine)) {
      const std::string fact = m[1];
      if (fact == "signature") {
        std::array<std::optional<long>, 3> s;
        std::istringstream parts(m[2]);
        std::string part;
        for (auto& byte : s) {
          std::getline(parts, part, ',');
          // Each of the three comma-separated parts is parsed separately; one failure makes the
          // whole signature "none".
          byte = Expression(part).Value();
        }
        facts["signature"] = s[0] && s[1] && s[2] ? SignatureText(static_cast<std::uint8_t>(*s[0]),
                                                                  static_cast<std::uint8_t>(*s[1]),
                                                                  static_cast<std::uint8_t>(*s[2]))
                                                  : "none";
      } else {
        std::string name = fact;
        // "eeprom_page" becomes the key "eeprom page", and "fuse_bytes" becomes "fuse bytes".
        std::replace(name.begin(), name.end(), '_', ' ');
        std::optional<long> value = Expression(std::string(m[2])).Value();
        // FLASHEND and E2END are last addresses: an E2END of 0x1FF gives an EEPROM of 512.
        if (value && (fact == "flash" || fact == "eeprom")) ++*value;  // from the last address
        if (value) {
          facts[name] = std::to_string(*value);
        } else if (fact != "eeprom_page") {  // most headers have none
          facts[name] = "none";
        }
      }
      continue;
    }
    if (!std::regex_match(line, m, define)) continue;
    const std::string name = m[1];
    const std::string value = m[2];
    std::smatch bit;
    if (name.starts_with("FUSE_") && std::regex_match(value, bit, fuseBit)) {
      // A FUSE_ name whose value is one inverted bit: FUSE_CKSEL0 with _BV(0) gives the pair (0,
      // "CKSEL0").
      pending.emplace_back(std::stoi(bit[1]), name.substr(5));
    } else if (name == "FUSE_DEFAULT" || name == "LFUSE_DEFAULT" || name == "HFUSE_DEFAULT" ||
               name == "EFUSE_DEFAULT") {
      // A *_DEFAULT closes the byte whose bits came before it: the pending names move into bytes,
      // and pending starts empty.
      bytes.push_back(std::exchange(pending, {}));
      markers = true;
    } else if (name == "__LOCK_BITS_EXIST") {
      lockGroups[0] = true;
    } else if (name == "__BOOT_LOCK_BITS_0_EXIST") {
      lockGroups[1] = true;
    } else if (name == "__BOOT_LOCK_BITS_1_EXIST") {
      lockGroups[2] = true;
    }
  }
  // Without markers, a byte starts where the bit numbers start again.
  facts["fuse byte markers"] = markers || pending.empty() ? "marked" : "none";
  if (!pending.empty()) {
    for (const auto& named : pending) {
      // Without markers, a byte ends where the bit number stops rising. Bits 0..7, 0..7, 0..2 give
      // three bytes.
      if (bytes.empty() || bytes.back().empty() || named.first <= bytes.back().back().first)
        bytes.emplace_back();
      bytes.back().push_back(named);
    }
  }
  std::string lock;
  for (std::size_t group = 0; group < lockGroups.size(); ++group) {
    if (!lockGroups[group]) continue;
    // The groups always come out in the order LB, BLB0x, BLB1x; all three give "LB1 LB2 BLB01
    // BLB02 BLB11 BLB12".
    lock += " " + std::string(kLockNames[2 * group]) + " " + std::string(kLockNames[2 * group + 1]);
  }
  facts["lock bits"] = lock.empty() ? "" : lock.substr(1);
  bool anyName = false;
  // Only the first three bytes are kept. Positions the header does not name stay empty, and empty
  // is the value per-bit facts compare with.
  std::array<std::array<std::string, 8>, 3> names{};
  for (std::size_t byte = 0; byte < bytes.size() && byte < 3; ++byte) {
    for (const auto& [position, name] : bytes[byte]) names[byte][position] = name;
    anyName = anyName || !bytes[byte].empty();
  }
  facts["fuse bit names"] = anyName ? "named" : "none";
  // With no names, no per-bit facts are added; the caller then passes withBits false to
  // TableFacts.
  if (!anyName) return facts;
  DatasheetLowBitNames(names[0]);
  const int fuseBytes = facts.contains("fuse bytes") ? std::stoi(facts["fuse bytes"]) : 0;
  // Per-bit keys only for as many bytes as FUSE_MEMORY_SIZE gives, such as "extended bit 0" →
  // "RSTDISBL".
  for (int byte = 0; byte < fuseBytes && byte < 3; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      facts[std::string(kByteNames[byte]) + " bit " + std::to_string(bit)] = names[byte][bit];
    }
  }
  return facts;
}

// The same facts of a table entry.
Facts TableFacts(const DeviceInfo& entry, bool withEepromPage, bool withBits) {
  Facts facts;
  facts["signature"] = SignatureText(entry.Signature[0], entry.Signature[1], entry.Signature[2]);
  facts["page"] = std::to_string(entry.PageSize);
  facts["flash"] = std::to_string(entry.FlashSize);
  facts["eeprom"] = std::to_string(entry.EepromSize);
  if (withEepromPage) facts["eeprom page"] = std::to_string(entry.EepromPageSize);
  // The highest byte present gives the count: extended gives 3, only high gives 2, otherwise 1.
  const int fuseBytes = entry.HasByte(BitByte::Extended) ? 3 : entry.HasByte(BitByte::High) ? 2 : 1;
  facts["fuse bytes"] = std::to_string(fuseBytes);
  // Always "named" and "marked", so a header without names or markers must be listed in
  // kCorrections.
  facts["fuse bit names"] = "named";
  facts["fuse byte markers"] = "marked";
  if (withBits) {
    for (int byte = 0; byte < fuseBytes; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        facts[std::string(kByteNames[byte]) + " bit " + std::to_string(bit)] =
            std::string(entry.BitName(static_cast<BitByte>(byte), bit));
      }
    }
  }
  std::string lock;
  // The table's lock names are joined in bit order, skipping unnamed bits. To match the header's
  // string, they must run LB1, LB2, BLB01… from the lowest bit.
  for (int bit = 0; bit < 8; ++bit) {
    const std::string_view name = entry.BitName(BitByte::Lock, bit);
    if (!name.empty()) lock += " " + std::string(name);
  }
  facts["lock bits"] = lock.empty() ? "" : lock.substr(1);
  return facts;
}

// A whole-word match, so "atmega16" does not match within "atmega16a atmega16hvb".
bool Lists(std::string_view mcus, std::string_view mcu) {
  std::istringstream words{std::string(mcus)};
  for (std::string word; words >> word;)
    if (word == mcu) return true;
  return false;
}

// The table's entries by the avr-gcc names of their chips.
std::map<std::string, const DeviceInfo*> TableChips() {
  std::map<std::string, const DeviceInfo*> chips;
  for (const DeviceInfo& entry : DeviceCatalogue::Entries()) {
    std::istringstream words{std::string(entry.Mcus)};
    for (std::string mcu; words >> mcu;) {
      // emplace keeps the first entry for a name. The duplicate is reported by whichever test
      // calls this function.
      EXPECT_TRUE(chips.emplace(mcu, &entry).second) << mcu << " is in two entries";
    }
  }
  return chips;
}

TEST(ChipHeaders, EveryChipOfAvrLibcIsInTheTableOrNotSupported) {
  const std::map<std::string, std::string> avrLibc = AvrLibcChips();
  // A wrong include path would give an empty or short list, and the checks below would then pass
  // with nothing checked.
  ASSERT_GT(avrLibc.size(), 200u) << TOLVENAR_AVR_LIBC_INCLUDE;
  const std::map<std::string, const DeviceInfo*> table = TableChips();
  std::set<std::string_view> notSupported;
  // not_supported.def must list each chip once and must not also hold a chip the table has.
  for (const NotSupported& chip : kNotSupported) {
    EXPECT_TRUE(notSupported.insert(chip.mcu).second) << chip.mcu << " twice in not_supported.def";
    EXPECT_FALSE(table.contains(std::string(chip.mcu)))
        << chip.mcu << ": in the table and in not_supported.def";
  }
  for (const auto& [mcu, macro] : avrLibc) {
    EXPECT_TRUE(table.contains(mcu) || notSupported.contains(mcu))
        << mcu << ": neither in chips/chips.def nor in chips/not_supported.def";
  }
  for (const auto& [mcu, entry] : table) {
    // A table chip unknown to avr-libc passes only if it is named in kNewerThanThisAvrLibc.
    const bool newer = std::find(kNewerThanThisAvrLibc.begin(), kNewerThanThisAvrLibc.end(), mcu) !=
                       kNewerThanThisAvrLibc.end();
    EXPECT_TRUE(avrLibc.contains(mcu) || newer)
        << mcu << " (" << entry->DisplayName << "): avr-libc knows no such chip";
  }
}

// Each chip of every entry, so that the members sharing an entry agree with
// each other as well as with avr-libc.
TEST(ChipHeaders, EveryChipOfTheTableIsAsAvrLibcSaysButForTheCorrections) {
  const std::map<std::string, std::string> avrLibc = AvrLibcChips();
  // The process id in the probe's file name keeps concurrent runs from sharing one probe.
  const fs::path probe =
      fs::temp_directory_path() / ("tolvenar-header-probe-" + std::to_string(getpid()) + ".c");
  {
    // The inner scope closes the stream, so the probe is on disk before avr-gcc reads it.
    std::ofstream out(probe);
    // Each probe line is "tolvenar_<fact>" followed by a macro. After preprocessing it carries the
    // value, or the macro's bare name when the header lacks it.
    out << "#include <avr/io.h>\n"
           "tolvenar_signature SIGNATURE_0, SIGNATURE_1, SIGNATURE_2\n"
           "tolvenar_page SPM_PAGESIZE\n"
           "tolvenar_flash FLASHEND\n"
           "tolvenar_eeprom E2END\n"
           "tolvenar_eeprom_page E2PAGESIZE\n"
           "tolvenar_fuse_bytes FUSE_MEMORY_SIZE\n";
  }
  // Matched corrections; those never matched fail at the end.
  std::set<const Correction*> used;
  for (const auto& [mcu, entry] : TableChips()) {
    const auto known = avrLibc.find(mcu);
    if (known == avrLibc.end()) {
      std::cout << "[ NOTE     ] " << mcu << ": not in this avr-libc, not checked\n";
      continue;
    }
    SCOPED_TRACE(mcu + " (" + std::string(entry->DisplayName) + ")");
    const Facts header = AvrLibcFacts(Preprocessed(known->second, probe));
    const Facts table =
        TableFacts(*entry, header.contains("eeprom page"), header.at("fuse bit names") == "named");
    // The union of both sides' keys, so a fact present on only one side is compared with "(none)".
    std::set<std::string> facts;
    for (const auto& [fact, value] : header) facts.insert(fact);
    for (const auto& [fact, value] : table) facts.insert(fact);
    for (const std::string& fact : facts) {
      const std::string libcValue = header.contains(fact) ? header.at(fact) : "(none)";
      const std::string tableValue = table.contains(fact) ? table.at(fact) : "(none)";
      const Correction* correction = nullptr;
      // If several corrections name the same chip and fact, the last one listed applies.
      for (const Correction& c : kCorrections) {
        if (Lists(c.mcus, mcu) && c.fact == fact) correction = &c;
      }
      if (correction != nullptr) {
        used.insert(correction);
        // Both sides are held to the correction. A header that changes its value also fails, so a
        // stale correction cannot linger silently.
        EXPECT_EQ(libcValue, correction->avrLibc) << fact << ": the corrected header changed";
        EXPECT_EQ(tableValue, correction->datasheet) << fact << ": the table is not the correction";
      } else {
        EXPECT_EQ(tableValue, libcValue)
            << fact << ": where the datasheet corrects avr-libc, say so in kCorrections";
      }
    }
  }
  fs::remove(probe);
  // A correction that no chip's fact used fails here, just like a mismatch.
  for (const Correction& c : kCorrections) {
    EXPECT_TRUE(used.contains(&c)) << c.mcus << " " << c.fact << ": a correction nothing needs";
  }
}

}  // namespace
}  // namespace tolvenar::devices
