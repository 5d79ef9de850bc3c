// Read Chip through the window against the simulated programmer.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <functional>
#include <ostream>
#include <set>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

using devices::BitByte;

// Lock breaks out of the switch so that every path reaches a return, with the lock byte as the
// value after the switch.
std::uint8_t ByteOf(const sim::ChipState& chip, BitByte byte) {
  switch (byte) {
    case BitByte::Low:
      return chip.lowFuse;
    case BitByte::High:
      return chip.highFuse;
    case BitByte::Extended:
      return chip.extendedFuse;
    case BitByte::Lock:
      break;
  }
  return chip.lock;
}

// The listed controls follow whether a chip was found. Button1 must stay enabled either way, so
// that the chip can always be read again.
void ExpectChipControlsEnabled(WindowRig& rig, bool enabled) {
  for (const char* name : kChipControls) {
    EXPECT_EQ(rig.Find<QWidget>(QString::fromLatin1(name)).isEnabled(), enabled) << name;
  }
  EXPECT_TRUE(rig.Button("Button1").isEnabled());
}

// Runs once for every catalogue display name, so each table entry gets its own test.
class ReadChipOfEachChip : public ::testing::TestWithParam<std::string_view> {};

TEST_P(ReadChipOfEachChip, ShowsTheChipWithItsBoxesAndUnlocksTheCommands) {
  const devices::DeviceInfo* entry = devices::DeviceCatalogue::FindByName(GetParam());
  ASSERT_NE(entry, nullptr);
  const sim::ChipState chip = Chip(GetParam());
  WindowRig rig(chip);

  // The second read clears and sets everything again and must give the same window.
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    // Button1 starts the read.
    rig.Click("Button1");
    const QLabel& name = rig.Find<QLabel>("DeviceName");
    EXPECT_EQ(name.text().toStdString(), entry->DisplayName);
    // The label must be wide enough for the whole name in its own font, at a fixed height.
    EXPECT_GE(name.width(), name.fontMetrics().horizontalAdvance(name.text()));
    EXPECT_EQ(name.height(), 29);
    EXPECT_EQ(rig.Status(), "Device found.");
    EXPECT_EQ(rig.window.DetectedDevice(), entry);
    EXPECT_EQ(rig.window.Sizes(), entry->Sizes());
    ExpectChipControlsEnabled(rig, true);
    // A box's caption comes from the entry's BoxCaptions at the box's index, and an empty caption
    // hides the box. The check state is the box's bit: for bit 3 of 0xF7, (0xF7 >> 3) & 1 is 0, so
    // the box is unchecked.
    ForEachBox([&](BitByte byte, int bit, std::size_t index) {
      const QCheckBox& box = rig.Box(byte, bit);
      SCOPED_TRACE(box.objectName().toStdString());
      const QString caption =
          QString::fromUtf8(entry->BoxCaptions[index].data(),
                            static_cast<qsizetype>(entry->BoxCaptions[index].size()));
      EXPECT_EQ(box.isVisible(), !caption.isEmpty());
      EXPECT_EQ(box.text(), caption);
      EXPECT_EQ(box.isChecked(), ((ByteOf(chip, byte) >> bit) & 1) != 0);
    });
  }
  // Neither read may raise a box.
  EXPECT_TRUE(rig.prompts.shown.empty());
  // Both reads send code 1 followed by seven zeros. The frame holds the reply after a read, so the
  // window clears those bytes again before the second request.
  const link::CommandFrame request{1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rig.simulator.Frames(), (std::vector<link::CommandFrame>{request, request}));
}

// Test names are the display names with their spaces removed.
INSTANTIATE_TEST_SUITE_P(Catalogue, ReadChipOfEachChip,
                         ::testing::ValuesIn(testing::CatalogueChipNames()), testing::ChipTestName);

struct FuseCase {
  const char* chip;
  std::uint8_t low, high, extended, lock;
  std::set<QString> unchecked;  // every other box is checked, shown or hidden
};

// Sets all four bytes of the simulated chip, reads it, and compares the set of unchecked boxes by
// name. For Tiny2313, low 0xE4 is 1110 0100, with bits 0, 1, 3 and 4 clear, which are its four
// LowByte names.
TEST(ReadChipBits, EachBoxFollowsItsOwnBit) {
  const FuseCase cases[] = {
      {"Tiny2313",
       0xE4,
       0xDF,
       0xFF,
       0xFE,
       {"LowByte_Bit0", "LowByte_Bit1", "LowByte_Bit3", "LowByte_Bit4", "HighByte_Bit5",
        "LockByte_Bit0"}},
      // Extended bits 3-7 and lock bits 6-7 have no box; their zeros show nowhere.
      {"Mega48",
       0x7F,
       0xFE,
       0x07,
       0x3C,
       {"LowByte_Bit7", "HighByte_Bit0", "LockByte_Bit0", "LockByte_Bit1"}},
  };
  for (const FuseCase& c : cases) {
    SCOPED_TRACE(c.chip);
    sim::ChipState chip = Chip(c.chip);
    chip.lowFuse = c.low;
    chip.highFuse = c.high;
    chip.extendedFuse = c.extended;
    chip.lock = c.lock;
    WindowRig rig(chip);
    rig.Click("Button1");
    EXPECT_EQ(rig.Status(), "Device found.");
    std::set<QString> unchecked;
    ForEachBox([&](BitByte byte, int bit, std::size_t) {
      if (!rig.Box(byte, bit).isChecked()) unchecked.insert(BoxName(byte, bit));
    });
    EXPECT_EQ(unchecked, c.unchecked);
    // Byte 0 is the command code. The seven bytes after it are the reply: three signature bytes,
    // then low, high, extended and lock.
    const auto& frame = rig.window.Frame();
    EXPECT_EQ(std::vector<int>(frame.begin() + 1, frame.end()),
              (std::vector<int>{chip.signature[0], chip.signature[1], chip.signature[2], c.low,
                                c.high, c.extended, c.lock}));
  }
}

struct NoChipCase {
  const char* what;
  std::function<void(WindowRig&)> breakIt;
  std::vector<ShownBox> boxes;
  bool replied;  // without a reply the frame keeps the request's zeros
};

// After a chip was found, a read that finds none puts the window back into the
// no-chip state, whatever the reason.
TEST(ReadChipNotFound, ForgetsThePreviousChip) {
  // Three ways a read finds no chip. The port cannot open, which shows an Information box naming
  // COM1. The device stays silent, with no box. Or a reply arrives whose signature matches no
  // entry, also with no box.
  const NoChipCase cases[] = {
      {"COM1 missing",
       [](WindowRig& rig) { rig.opener.Unplug(); },
       {{app::BoxKind::Information, "Can`t open COM1 port."}},
       false},
      {"device silent",
       [](WindowRig& rig) { rig.simulator.SetFaults({.silent = true}); },
       {},
       false},
      {"unknown signature",
       [](WindowRig& rig) {
         sim::ChipState chip = Chip("Mega88");
         chip.signature = {0x1F, 0x93, 0x0A};  // a catalogue entry's but for the first byte
         rig.simulator.SetChip(chip);
       },
       {},
       true},
  };
  for (const NoChipCase& c : cases) {
    SCOPED_TRACE(c.what);
    WindowRig rig(Chip("Mega88"));  // factory fuses: most boxes checked
    // ReadChip clears the records, so c.boxes is compared only with what the failing read showed.
    rig.ReadChip();
    EXPECT_EQ(rig.Status(), "Device found.");
    // The file names are set here to check that losing the chip keeps them.
    rig.Edit("Edit1").setText("image.bin");
    rig.Edit("Edit2").setText("readout.bin");
    // The fault is applied between the two reads; Unplug is allowed only between exchanges.
    c.breakIt(rig);

    rig.Click("Button1");

    EXPECT_EQ(rig.prompts.shown, c.boxes);
    EXPECT_EQ(rig.Find<QLabel>("DeviceName").text(), "Not Found");
    EXPECT_EQ(rig.Status(), "Can`t find target device.");
    ExpectChipControlsEnabled(rig, false);
    ForEachBox([&](BitByte byte, int bit, std::size_t) {
      const QCheckBox& box = rig.Box(byte, bit);
      EXPECT_TRUE(box.isHidden()) << box.objectName().toStdString();
      EXPECT_TRUE(box.text().isEmpty()) << box.objectName().toStdString();
      // After a reply, the check states are not asserted. Without a reply, every box must be
      // cleared.
      if (!c.replied) {
        EXPECT_FALSE(box.isChecked()) << box.objectName().toStdString();
      }
    });
    // The detected entry and both sizes are reset, not left from the Mega88.
    EXPECT_EQ(rig.window.DetectedDevice(), nullptr);
    EXPECT_EQ(rig.window.Sizes().pageSize, 0);
    EXPECT_EQ(rig.window.Sizes().flashSize, 0u);
    EXPECT_EQ(rig.Edit("Edit1").text(), "image.bin");
    EXPECT_EQ(rig.Edit("Edit2").text(), "readout.bin");
  }
}

}  // namespace
}  // namespace tolvenar::gui_test
