// The tool's catalogue and the firmware's chip table against avr-libc's io
// headers: signature, page, flash, the name of every fuse bit in its box, the
// lock bits, and that the two tables hold the same chips. The expected values
// are read from the headers here, at test time, so that neither table can
// agree with a copy of itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chips.h"
#include "devices/device_catalogue.h"

namespace tolvenar::devices {
namespace {

namespace fs = std::filesystem;

// Where a header and the chip's datasheet disagree, the datasheet holds.
struct DatasheetOverride {
  std::optional<std::array<std::uint8_t, 3>> signature;
  bool noBootLockBits = false;
  std::string_view extendedBit0;  // a fuse the header leaves out
};

struct HeaderOf {
  std::string_view name;
  std::string_view header;
  // avr-libc 2.0 (Debian bookworm) has no header for this chip; a later one does.
  bool newerThanLibc = false;
  DatasheetOverride datasheet{};
};

// clang-format off
const HeaderOf kHeaders[] = {
    {"Tiny2313", "iotn2313.h"}, {"Mega48", "iom48.h"}, {"Mega88", "iom88.h"},
    {"Mega168", "iom168.h"}, {"Mega 8", "iom8.h"}, {"Mega16", "iom16.h"}, {"Mega32", "iom32.h"},
    {"Mega8535", "iom8535.h"}, {"Mega8515", "iom8515.h"},
    {"Mega328P", "iom328p.h"}, {"Mega328", "iom328.h"}, {"Mega168P", "iom168p.h"},
    {"Mega88P", "iom88p.h"},
    // The ATmega48P has no boot loader section; iom48p.h names the Mega88P's boot lock bits.
    {"Mega48P", "iom48p.h", false, {{}, true, {}}},
    {"Mega328PB", "iom328pb.h", true}, {"Mega168PB", "iom168pb.h"}, {"Mega88PB", "iom88pb.h"},
    {"Mega48PB", "iom48pb.h"},
    {"Tiny85", "iotn85.h"}, {"Tiny45", "iotn45.h"}, {"Tiny25", "iotn25.h"},
    {"Tiny84", "iotn84.h"}, {"Tiny44", "iotn44.h"}, {"Tiny24", "iotn24.h"},
    {"Tiny13", "iotn13.h"}, {"Tiny4313", "iotn4313.h"},
    {"Tiny861", "iotn861.h"}, {"Tiny461", "iotn461.h"}, {"Tiny261", "iotn261.h"},
    // iotn88.h leaves out extended bit 0, SELFPRGEN, which iotn48.h has.
    {"Tiny88", "iotn88.h", false, {{}, false, "SELFPRGEN"}},
    {"Tiny48", "iotn48.h"}, {"Tiny167", "iotn167.h"}, {"Tiny87", "iotn87.h"},
    {"Mega324P", "iom324p.h"}, {"Mega324PA", "iom324pa.h"}, {"Mega324A", "iom324a.h"},
    // The ATmega164P and 164PA share 1E 94 0A; avr-libc 2.0 gives iom164p.h and
    // iom164a.h each other's signature.
    {"Mega164P", "iom164pa.h"},
    {"Mega164A", "iom164a.h", false, {std::array<std::uint8_t, 3>{0x1E, 0x94, 0x0F}, false, {}}},
};
// clang-format on

// The chips the tool started with keep the captions they always had.
constexpr std::size_t kFirstChips = 9;

// --- A preprocessor for the io headers' own few directives ------------------

using Macros = std::map<std::string, std::string, std::less<>>;

// Integer expressions of #if lines and of the values read: numbers (with U or
// L suffixes), defined, !, &&, ||, +, -, parentheses, and casts it ignores.
class Expression {
 public:
  Expression(std::string_view text, const Macros& macros) : text_(text), macros_(macros) {}

  std::optional<long> Value() {
    const long value = Or();
    Skip();
    if (!ok_ || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool Take(std::string_view token) {
    Skip();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  std::string Identifier() {
    Skip();
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  long Or() {
    long value = And();
    while (Take("||")) value = (And() != 0) || value != 0;
    return value;
  }
  long And() {
    long value = Sum();
    while (Take("&&")) value = (Sum() != 0) && value != 0;
    return value;
  }
  long Sum() {
    long value = Unary();
    for (;;) {
      if (Take("+")) {
        value += Unary();
      } else if (Take("-")) {
        value -= Unary();
      } else {
        return value;
      }
    }
  }
  long Unary() {
    if (Take("!")) return Unary() == 0 ? 1 : 0;
    if (Take("(")) {
      if (Take("unsigned char)") || Take("uint8_t)")) return Unary();
      const long value = Or();
      if (!Take(")")) ok_ = false;
      return value;
    }
    Skip();
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      std::size_t used = 0;
      const long value = std::stol(std::string(text_.substr(pos_)), &used, 0);
      pos_ += used;
      while (pos_ < text_.size() && (text_[pos_] == 'U' || text_[pos_] == 'L')) ++pos_;
      return value;
    }
    const std::string name = Identifier();
    if (name.empty()) {
      ok_ = false;
      return 0;
    }
    if (name == "defined") {
      const bool parenthesised = Take("(");
      const std::string macro = Identifier();
      if (parenthesised && !Take(")")) ok_ = false;
      return macros_.contains(macro) ? 1 : 0;
    }
    const auto it = macros_.find(name);
    if (it == macros_.end()) return 0;
    return Expression(it->second, macros_).Value().value_or(0);
  }

  std::string_view text_;
  const Macros& macros_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Definition {
  std::string name;
  std::string value;
};

// The #defines in the order the preprocessor meets them, with the chip's own
// macro defined as avr/io.h would.
class HeaderReader {
 public:
  HeaderReader(fs::path avrDir, const std::string& chipMacro) : avrDir_(std::move(avrDir)) {
    macros_[chipMacro] = "1";
    macros_["_AVR_IO_H_"] = "1";
  }

  void Read(const fs::path& file) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    struct Branch {
      bool active;
      bool taken;
    };
    std::vector<Branch> branches;
    const auto active = [&] {
      return std::all_of(branches.begin(), branches.end(),
                         [](const Branch& b) { return b.active; });
    };
    bool inComment = false;
    std::string line;
    std::string joined;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.back() == '\\') {
        joined += line.substr(0, line.size() - 1);
        continue;
      }
      line = StripComments(joined + line, inComment);
      joined.clear();
      std::smatch m;
      static const std::regex directive(R"(^\s*#\s*(\w+)\s*(.*?)\s*$)");
      if (!std::regex_match(line, m, directive)) continue;
      const std::string word = m[1];
      const std::string rest = m[2];
      const bool outer = branches.empty() || std::all_of(branches.begin(), branches.end() - 1,
                                                         [](const Branch& b) { return b.active; });
      if (word == "if" || word == "ifdef" || word == "ifndef") {
        const bool enclosing = active();
        bool value = false;
        if (word == "if") value = Evaluate(rest);
        if (word == "ifdef") value = macros_.contains(rest);
        if (word == "ifndef") value = !macros_.contains(rest);
        branches.push_back({enclosing && value, value});
      } else if (word == "elif") {
        Branch& b = branches.back();
        const bool value = !b.taken && Evaluate(rest);
        b.active = outer && value;
        b.taken = b.taken || value;
      } else if (word == "else") {
        Branch& b = branches.back();
        b.active = outer && !b.taken;
        b.taken = true;
      } else if (word == "endif") {
        branches.pop_back();
      } else if (!active()) {
        continue;
      } else if (word == "define") {
        static const std::regex define(R"(^(\w+)(\(.*?\))?\s*(.*)$)");
        std::smatch d;
        if (!std::regex_match(rest, d, define)) continue;
        macros_[d[1]] = d[3];
        definitions_.push_back({d[1], d[3]});
      } else if (word == "undef") {
        macros_.erase(rest);
      } else if (word == "include") {
        static const std::regex local(R"(^[<"](?:avr/)?([\w.]+)[>"]$)");
        std::smatch i;
        if (std::regex_match(rest, i, local) && fs::exists(avrDir_ / std::string(i[1]))) {
          Read(avrDir_ / std::string(i[1]));
        }
      }
    }
  }

  const Macros& macros() const { return macros_; }
  const std::vector<Definition>& definitions() const { return definitions_; }

 private:
  static std::string StripComments(const std::string& line, bool& inComment) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (inComment) {
        if (line.compare(i, 2, "*/") == 0) {
          inComment = false;
          ++i;
        }
      } else if (line.compare(i, 2, "/*") == 0) {
        inComment = true;
        ++i;
      } else if (line.compare(i, 2, "//") == 0) {
        break;
      } else {
        out += line[i];
      }
    }
    return out;
  }

  bool Evaluate(const std::string& condition) {
    return Expression(condition, macros_).Value().value_or(0) != 0;
  }

  fs::path avrDir_;
  Macros macros_;
  std::vector<Definition> definitions_;
};

// --- What a header says about its chip ---------------------------------------

struct ChipFacts {
  std::array<std::uint8_t, 3> signature{};
  unsigned page = 0;
  std::uint32_t flash = 0;
  int fuseBytes = 0;
  // Fuse bit names by byte (low, high, extended) and position; empty: no such bit.
  std::array<std::array<std::string, 8>, 3> fuses{};
  std::array<std::string, 6> lock{};

  // The bits that exist, as the firmware's table gives them.
  int Mask(int byte) const {
    int mask = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (!fuses[byte][bit].empty()) mask |= 1 << bit;
    return mask;
  }
  int LockMask() const {
    int mask = 0;
    for (int bit = 0; bit < 6; ++bit)
      if (!lock[bit].empty()) mask |= 1 << bit;
    return mask;
  }
};

fs::path AvrDir() { return fs::path(TOLVENAR_AVR_LIBC_INCLUDE) / "avr"; }

// The macro under which avr/io.h includes the header: "__AVR_ATmega328__".
std::string ChipMacro(std::string_view header) {
  std::ifstream in(AvrDir() / "io.h");
  static const std::regex chip(R"(__AVR_\w+__)");
  std::string previous;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("<avr/" + std::string(header) + ">") != std::string::npos) {
      std::smatch m;
      if (std::regex_search(previous, m, chip)) return m[0];
    }
    previous = line;
  }
  return {};
}

// Newer headers name the six low bits SUT_CKSEL0..5, where the datasheets
// (and the older headers) have CKSEL0..3 and SUT0..1.
std::string DatasheetName(const std::string& name) {
  static const std::regex combined(R"(SUT_CKSEL(\d))");
  std::smatch m;
  if (!std::regex_match(name, m, combined)) return name;
  const int n = std::stoi(m[1]);
  return n < 4 ? "CKSEL" + std::to_string(n) : "SUT" + std::to_string(n - 4);
}

std::optional<ChipFacts> ReadFacts(const HeaderOf& row) {
  const fs::path file = AvrDir() / std::string(row.header);
  const std::string macro = ChipMacro(row.header);
  EXPECT_FALSE(macro.empty()) << "avr/io.h includes no " << row.header;
  HeaderReader reader(AvrDir(), macro);
  reader.Read(file);
  const Macros& m = reader.macros();
  const auto number = [&](const char* name) -> long {
    const auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name << " in " << row.header;
    if (it == m.end()) return -1;
    const std::optional<long> value = Expression(it->second, m).Value();
    EXPECT_TRUE(value) << name << " " << it->second;
    return value.value_or(-1);
  };

  ChipFacts facts;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "SIGNATURE_" + std::to_string(i);
    facts.signature[i] = static_cast<std::uint8_t>(number(name.c_str()));
  }
  facts.page = static_cast<unsigned>(number("SPM_PAGESIZE"));
  facts.flash = static_cast<std::uint32_t>(number("FLASHEND") + 1);
  facts.fuseBytes = static_cast<int>(number("FUSE_MEMORY_SIZE"));

  // Each byte's FUSE_ bits come before its xFUSE_DEFAULT.
  static const std::regex fuseBit(R"(^\(unsigned char\)\s*~\s*_BV\s*\(\s*(\d)\s*\)$)");
  std::vector<std::pair<int, std::string>> pending;
  for (const Definition& d : reader.definitions()) {
    std::smatch bit;
    if (d.name.starts_with("FUSE_") && std::regex_match(d.value, bit, fuseBit)) {
      pending.emplace_back(std::stoi(bit[1]), DatasheetName(d.name.substr(5)));
      continue;
    }
    const int byte = d.name == "LFUSE_DEFAULT"   ? 0
                     : d.name == "HFUSE_DEFAULT" ? 1
                     : d.name == "EFUSE_DEFAULT" ? 2
                                                 : -1;
    if (byte < 0) continue;
    for (const auto& [position, name] : pending) facts.fuses[byte][position] = name;
    pending.clear();
  }
  EXPECT_TRUE(pending.empty()) << row.header << ": fuse bits after the last default";

  const std::array<const char*, 3> lockGroups{"__LOCK_BITS_EXIST", "__BOOT_LOCK_BITS_0_EXIST",
                                              "__BOOT_LOCK_BITS_1_EXIST"};
  const std::array<const char*, 6> lockNames{"LB1", "LB2", "BLB01", "BLB02", "BLB11", "BLB12"};
  for (std::size_t group = 0; group < lockGroups.size(); ++group) {
    if (!m.contains(lockGroups[group])) continue;
    facts.lock[2 * group] = lockNames[2 * group];
    facts.lock[2 * group + 1] = lockNames[2 * group + 1];
  }

  const DatasheetOverride& sheet = row.datasheet;
  if (sheet.signature) facts.signature = *sheet.signature;
  if (sheet.noBootLockBits) std::fill(facts.lock.begin() + 2, facts.lock.end(), "");
  if (!sheet.extendedBit0.empty()) facts.fuses[2][0] = sheet.extendedBit0;
  return facts;
}

// The first chips' captions that differ from their headers' names.
bool KeptCaption(std::string_view caption, std::string_view header) {
  return (caption == "BLB1" && header == "BLB11") || (caption == "SPMEN" && header == "SELFPRGEN");
}

void ExpectCatalogueEntry(const DeviceInfo& entry, std::size_t index, const ChipFacts& facts) {
  EXPECT_EQ(entry.Signature, facts.signature);
  EXPECT_EQ(unsigned{entry.PageSize}, facts.page);
  EXPECT_EQ(entry.FlashSize, facts.flash);
  const bool first = index < kFirstChips;
  for (std::size_t box = 0; box < kBoxCount; ++box) {
    const BoxBit place = BitOfBox(box);
    const std::string& name = place.byte == BitByte::Lock
                                  ? facts.lock[place.bit]
                                  : facts.fuses[static_cast<std::size_t>(place.byte)][place.bit];
    const std::string_view caption = entry.BoxCaptions[box];
    SCOPED_TRACE("box " + std::to_string(box) + " \"" + std::string(caption) + "\"");
    if (place.byte == BitByte::Extended && facts.fuseBytes < 3) {
      EXPECT_EQ(caption, "") << "the chip has no extended fuse byte";
    } else if (first && KeptCaption(caption, name)) {
      continue;
    } else if (first && place.byte == BitByte::Lock && name.empty()) {
      continue;  // the Mega48 has always shown the Mega88's boot lock bits
    } else {
      EXPECT_EQ(caption, name);
    }
  }
}

void ExpectFirmwareEntry(const chip_t& chip, std::size_t index, const ChipFacts& facts) {
  EXPECT_EQ(unsigned{chip.page_bytes}, facts.page);
  EXPECT_EQ(std::uint32_t{chip.page_bytes} * chip.flash_pages, facts.flash);
  EXPECT_EQ(int{chip.bits[FUSE_LOW]}, facts.Mask(0));
  EXPECT_EQ(int{chip.bits[FUSE_HIGH]}, facts.Mask(1));
  EXPECT_EQ(int{chip.bits[FUSE_EXTENDED]}, facts.fuseBytes < 3 ? 0 : facts.Mask(2));
  // The Mega48 has always been written with the six lock bits its boxes show,
  // which iom48.h does not have; the firmware reads back only what it wrote.
  if (index < kFirstChips && facts.LockMask() == 0x03 && chip.bits[LOCK_BITS] == 0x3F) return;
  EXPECT_EQ(int{chip.bits[LOCK_BITS]}, facts.LockMask());
}

std::vector<chip_t> FirmwareChipCopies() {
  std::vector<chip_t> chips;
  for (chip_t chip{}; chip_at(static_cast<std::uint16_t>(chips.size()), &chip);)
    chips.push_back(chip);
  return chips;
}

std::array<std::uint8_t, 3> SignatureOf(const chip_t& chip) {
  return {chip.signature[0], chip.signature[1], chip.signature[2]};
}

TEST(ChipHeaders, TheCatalogueAndTheFirmwareTableAgreeWithAvrLibc) {
  ASSERT_TRUE(fs::exists(AvrDir() / "io.h")) << AvrDir();
  const std::span<const DeviceInfo> entries = DeviceCatalogue::Entries();
  const std::vector<chip_t> copies = FirmwareChipCopies();
  std::vector<const chip_t*> firmware;
  for (const chip_t& chip : copies) firmware.push_back(&chip);

  std::set<std::string_view> mapped;
  for (const HeaderOf& row : kHeaders) mapped.insert(row.name);
  std::set<std::string_view> catalogued;
  for (const DeviceInfo& entry : entries) catalogued.insert(entry.DisplayName);
  EXPECT_EQ(mapped, catalogued) << "a header for every catalogue chip, and no other";

  for (std::size_t index = 0; index < entries.size(); ++index) {
    const DeviceInfo& entry = entries[index];
    SCOPED_TRACE(std::string(entry.DisplayName));
    const auto row = std::find_if(std::begin(kHeaders), std::end(kHeaders),
                                  [&](const HeaderOf& r) { return r.name == entry.DisplayName; });
    if (row == std::end(kHeaders)) continue;

    const auto inFirmware = std::find_if(firmware.begin(), firmware.end(), [&](const chip_t* c) {
      return SignatureOf(*c) == entry.Signature;
    });
    EXPECT_TRUE(inFirmware != firmware.end()) << "not in the firmware's chip table";
    if (inFirmware != firmware.end()) {
      EXPECT_EQ((*inFirmware)->page_bytes, entry.PageSize);
      EXPECT_EQ(std::uint32_t{(*inFirmware)->page_bytes} * (*inFirmware)->flash_pages,
                entry.FlashSize);
    }

    if (!fs::exists(AvrDir() / std::string(row->header))) {
      EXPECT_TRUE(row->newerThanLibc) << "no " << row->header;
      std::cout << "[ NOTE     ] " << entry.DisplayName << ": this avr-libc has no " << row->header
                << ", its bits are not checked\n";
      continue;
    }
    const std::optional<ChipFacts> facts = ReadFacts(*row);
    if (!facts) continue;
    {
      SCOPED_TRACE("catalogue");
      ExpectCatalogueEntry(entry, index, *facts);
    }
    if (inFirmware != firmware.end()) {
      SCOPED_TRACE("firmware");
      ExpectFirmwareEntry(**inFirmware, index, *facts);
    }
  }

  for (const chip_t* chip : firmware) {
    EXPECT_NE(DeviceCatalogue::FindBySignature(chip->signature[0], chip->signature[1],
                                               chip->signature[2]),
              nullptr)
        << "the firmware's chip " << std::hex << int{chip->signature[1]} << " "
        << int{chip->signature[2]} << " is not in the catalogue";
  }
}

}  // namespace
}  // namespace tolvenar::devices
