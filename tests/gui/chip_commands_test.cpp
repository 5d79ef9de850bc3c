// Chip Erase, Write Fuses and Write Lock Bits through the window.
#include <gtest/gtest.h>

#include <QLabel>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "window_rig.h"

namespace tolvenar::gui_test {
namespace {

using app::BoxKind;
using devices::BitByte;

// What the user can see of the chip; none of the three commands may change it.
struct WindowSnapshot {
  QString deviceName;
  std::vector<bool> enabled;
  std::vector<std::tuple<bool, bool, QString>> boxes;  // visible, checked, caption
  bool operator==(const WindowSnapshot&) const = default;
};

WindowSnapshot Snapshot(WindowRig& rig) {
  WindowSnapshot snapshot{rig.Find<QLabel>("DeviceName").text(), {}, {}};
  for (const char* name : kChipControls) {
    snapshot.enabled.push_back(rig.Find<QWidget>(QString::fromLatin1(name)).isEnabled());
  }
  ForEachBox([&](BitByte byte, int bit, std::size_t) {
    const QCheckBox& box = rig.Box(byte, bit);
    snapshot.boxes.emplace_back(box.isVisible(), box.isChecked(), box.text());
  });
  return snapshot;
}

ShownBox Confirmation(const char* text) { return {BoxKind::Confirmation, text}; }

struct ChipCommand {
  const char* button;
  std::deque<bool> answers;
  const char* status;
  // The frame the command composes from the one the chip read left, with the
  // boxes as that read set them.
  std::function<link::CommandFrame(link::CommandFrame)> expectedFrame;
};

const ChipCommand kErase{"Button2", {true, true}, "Device erased.", [](link::CommandFrame f) {
                           f[0] = 4;
                           return f;
                         }};
const ChipCommand kWriteFuses{
    "Button3", {true}, "Fuses programming completed.", [](link::CommandFrame f) {
      f[0] = 2;  // every fuse bit goes back as read, with a box or without
      return f;
    }};
const ChipCommand kWriteLock{
    "Button4", {true}, "Lock Bits programming completed.", [](link::CommandFrame f) {
      f[0] = 3;
      f[7] |= 0xC0;  // lock bits 6-7 have no box
      return f;
    }};

struct CancelCase {
  const ChipCommand& command;
  std::deque<bool> answers;
  std::vector<ShownBox> boxes;
  const char* status;
};

TEST(ChipCommandCancelled, NothingIsSentAndTheFrameKeepsItsBytes) {
  const CancelCase cases[] = {
      {kErase,
       {false},
       {Confirmation("Are you sure want to erase chip ?")},
       "Device erasing is canceled."},
      // A No at the second question leaves the status line alone.
      {kErase,
       {true, false},
       {Confirmation("Are you sure want to erase chip ?"), Confirmation("Really ?")},
       "Device found."},
      {kWriteFuses,
       {false},
       {Confirmation("Are you sure want to write Fuses ?")},
       "Fuses programming is canceled."},
      {kWriteLock,
       {false},
       {Confirmation("Are you sure want to write Lock Bits ?")},
       "Lock Bits programming is canceled."},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.boxes.back().text.toStdString());
    sim::ChipState chip = Chip("Mega88");
    chip.lock = 0x3C;          // bits 6-7 clear: they come back as 1 when composed
    chip.extendedFuse = 0x01;  // bits 3-7 have no box and go back as read
    WindowRig rig(chip);
    rig.ReadChip();
    const link::CommandFrame read = rig.window.Frame();
    const WindowSnapshot before = Snapshot(rig);

    rig.prompts.answers = c.answers;
    rig.Click(c.command.button);

    EXPECT_EQ(rig.prompts.shown, c.boxes);
    EXPECT_EQ(rig.Status(), c.status);
    EXPECT_TRUE(rig.simulator.Frames().empty());
    EXPECT_EQ(Snapshot(rig), before);
    // The frame was filled before asking and stays so.
    EXPECT_EQ(rig.window.Frame(), c.command.expectedFrame(read));
  }
}

TEST(ChipCommandConfirmed, SendsTheComposedFrameOnce) {
  for (const ChipCommand& c : {kErase, kWriteFuses, kWriteLock}) {
    SCOPED_TRACE(c.status);
    sim::ChipState chip = Chip("Tiny2313");  // several boxes hidden
    chip.lowFuse = 0xE4;
    chip.highFuse = 0xDF;
    chip.extendedFuse = 0x00;  // bits 3-7 have no box and go back as read
    chip.lock = 0x3C;          // bits 6-7 likewise; the hidden lock boxes go back as read
    WindowRig rig(chip);
    rig.ReadChip();
    const link::CommandFrame read = rig.window.Frame();
    const WindowSnapshot before = Snapshot(rig);

    rig.prompts.answers = c.answers;
    rig.Click(c.button);

    EXPECT_EQ(rig.Status(), c.status);
    EXPECT_EQ(Snapshot(rig), before);
    EXPECT_EQ(rig.simulator.Frames(), std::vector<link::CommandFrame>{c.expectedFrame(read)});
  }
}

TEST(ChipCommandConfirmed, CancelledFuseBytesTravelWithTheNextErase) {
  WindowRig rig(Chip("Mega32"));
  rig.ReadChip();
  const link::CommandFrame read = rig.window.Frame();
  QCheckBox& lowBit0 = rig.Box(BitByte::Low, 0);
  QCheckBox& highBit7 = rig.Box(BitByte::High, 7);
  lowBit0.setChecked(!lowBit0.isChecked());
  highBit7.setChecked(!highBit7.isChecked());

  rig.prompts.answers = {false, true, true};
  rig.Click("Button3");
  rig.Click("Button2");

  EXPECT_EQ(rig.Status(), "Device erased.");
  const std::vector<link::CommandFrame> sent = rig.simulator.Frames();
  ASSERT_EQ(sent.size(), 1u);
  const link::CommandFrame expected{4,
                                    read[1],
                                    read[2],
                                    read[3],
                                    static_cast<std::uint8_t>(read[4] ^ 0x01),
                                    static_cast<std::uint8_t>(read[5] ^ 0x80),
                                    static_cast<std::uint8_t>(read[6] | 0xF8),
                                    read[7]};
  EXPECT_EQ(sent.front(), expected);
}

TEST(ChipCommandConfirmed, NoAnswerAbortsTheCommand) {
  for (const bool portMissing : {true, false}) {
    for (const ChipCommand& c : {kErase, kWriteFuses, kWriteLock}) {
      SCOPED_TRACE(std::string(c.status) + (portMissing ? ", COM1 missing" : ", device silent"));
      WindowRig rig(Chip("Mega16"));
      rig.ReadChip();
      const WindowSnapshot before = Snapshot(rig);
      if (portMissing) {
        rig.opener.Unplug();
      } else {
        rig.simulator.SetFaults({.silent = true});
      }
      rig.prompts.answers = c.answers;
      rig.Click(c.button);

      EXPECT_EQ(rig.Status(), "Operation aborted.");
      const std::vector<ShownBox>& shown = rig.prompts.shown;
      EXPECT_EQ(shown.size(), c.answers.size() + 1);
      EXPECT_EQ(shown.empty() ? ShownBox{} : shown.back(),
                (ShownBox{BoxKind::Information,
                          portMissing ? "Can`t open COM1 port." : "Programmer does not answer."}));
      EXPECT_EQ(Snapshot(rig), before);
    }
  }
}

// Untick a visible fuse and lock bit, write them, read the chip again: the
// chip now holds them; an erase sets the lock bits back.
TEST(ChipCommandEndToEnd, WrittenBitsShowAfterTheNextReadAndEraseClearsTheLock) {
  WindowRig rig(Chip("Mega168"));
  rig.ReadChip();
  const std::uint8_t factoryLock = rig.window.Frame()[7];
  QCheckBox& fuse = rig.Box(BitByte::High, 3);  // EESAVE: unprogrammed (1) at the factory
  QCheckBox& lock = rig.Box(BitByte::Lock, 1);  // LB2
  ASSERT_TRUE(fuse.isChecked());
  ASSERT_TRUE(lock.isChecked());
  fuse.setChecked(false);
  lock.setChecked(false);

  rig.prompts.answers = {true, true};
  rig.Click("Button3");
  EXPECT_EQ(rig.Status(), "Fuses programming completed.");
  rig.Click("Button4");
  EXPECT_EQ(rig.Status(), "Lock Bits programming completed.");
  const std::optional<sim::ChipState> written = rig.simulator.Chip();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->highFuse & 0x08, 0);
  EXPECT_EQ(written->lock & 0x02, 0);

  fuse.setChecked(true);  // what the user sees must come from the chip, not the box
  lock.setChecked(true);
  rig.Click("Button1");
  EXPECT_FALSE(rig.Box(BitByte::High, 3).isChecked());
  EXPECT_FALSE(rig.Box(BitByte::Lock, 1).isChecked());

  rig.prompts.answers = {true, true};
  rig.Click("Button2");
  EXPECT_EQ(rig.Status(), "Device erased.");
  rig.Click("Button1");
  EXPECT_TRUE(rig.Box(BitByte::Lock, 1).isChecked());
  EXPECT_EQ(rig.window.Frame()[7], factoryLock);
  EXPECT_FALSE(rig.Box(BitByte::High, 3).isChecked());  // erasing leaves the fuses alone
  EXPECT_TRUE(rig.prompts.answers.empty());
}

TEST(UnexpectedErrorInCommand, IsShownAndTheWindowStaysUsable) {
  struct Case {
    std::exception_ptr error;
    const char* shown;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("Confirmation failed")), "Confirmation failed."},
      {std::make_exception_ptr(42), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    WindowRig rig(Chip("Mega8515"));
    rig.ReadChip();
    rig.prompts.throwOnConfirm = c.error;
    rig.Click("Button2");
    EXPECT_EQ(rig.prompts.shown.back(), (ShownBox{BoxKind::UnexpectedError, c.shown}));
    EXPECT_TRUE(rig.simulator.Frames().empty());

    // The command ended; the next one runs normally.
    rig.prompts.throwOnConfirm = nullptr;
    rig.prompts.shown.clear();
    rig.prompts.answers = {true};
    rig.Click("Button4");
    EXPECT_EQ(rig.Status(), "Lock Bits programming completed.");
    EXPECT_EQ(rig.prompts.shown,
              std::vector<ShownBox>{Confirmation("Are you sure want to write Lock Bits ?")});
    EXPECT_TRUE(rig.Button("Button1").isEnabled());
  }
}

}  // namespace
}  // namespace tolvenar::gui_test
