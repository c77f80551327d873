// The simulated scanner's EEPROM, memory and panel on their own, register by
// register, as a controller would serve them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/eeprom.h"
#include "sim/memory.h"
#include "sim/panel.h"

namespace {

// Polls register 59 as a host would, giving up after a generous count.
uint8_t PollStatus(sim::Eeprom& eeprom, uint8_t mask) {
  // Returns the whole status byte, not just the masked bits, so callers test the bit they need.
  // Zero means that none of the wanted bits appeared in 100 reads.
  for (int i = 0; i < 100; ++i) {
    const uint8_t status = eeprom.ReadRegister(59);
    if ((status & mask) != 0) return status;
  }
  return 0;
}

// Prepare must be seen as accepted before the write command, or the write is refused. The word
// goes out in halves: 0x1234 puts 0x34 in register 57 and 0x12 in 58. A failed ASSERT leaves only
// this helper, and the calling test carries on.
void HostWrite(sim::Eeprom& eeprom, uint8_t address, uint16_t word) {
  eeprom.WriteRegister(59, 3);
  ASSERT_NE(PollStatus(eeprom, 0xFF), 0);
  eeprom.WriteRegister(56, address);
  eeprom.WriteRegister(57, static_cast<uint8_t>(word & 0xFF));
  eeprom.WriteRegister(58, static_cast<uint8_t>(word >> 8));
  eeprom.WriteRegister(59, 2);
  // Waits for done (0x02) or refused (0x08), so a refusal ends the polling at once, then accepts
  // only done.
  ASSERT_NE(PollStatus(eeprom, 0x02 | 0x08) & 0x02, 0);
}

// Uses EXPECT because ASSERT cannot return from a function with a value. After a timeout it still
// reads the data registers and returns what they hold.
uint16_t HostRead(sim::Eeprom& eeprom, uint8_t address) {
  eeprom.WriteRegister(56, address);
  eeprom.WriteRegister(59, 1);
  EXPECT_NE(PollStatus(eeprom, 0xFF), 0);
  const uint8_t high = eeprom.ReadRegister(58);
  const uint8_t low = eeprom.ReadRegister(57);
  return static_cast<uint16_t>(high * 256 + low);
}

// Call only from a running test, since the path includes the current test's name. Any leftover
// file is removed first, so that a test starts from an erased EEPROM.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "-" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::remove(path.c_str());
  return path;
}

TEST(SimEeprom, NewScannerIsErasedAndWordsRoundTrip) {
  sim::Eeprom eeprom;
  EXPECT_EQ(HostRead(eeprom, 46), 0xFFFF);
  EXPECT_EQ(HostRead(eeprom, 47), 0xFFFF);
  HostWrite(eeprom, 46, 0x1234);
  EXPECT_EQ(HostRead(eeprom, 46), 0x1234);
  // Word looks at the store directly, without the register protocol, and the neighbour at 45 shows
  // that only one word changed.
  EXPECT_EQ(eeprom.Word(46), 0x1234);
  EXPECT_EQ(eeprom.Word(45), 0xFFFF);
}

TEST(SimEeprom, StatusIsBusyBeforeItAnswers) {
  sim::Eeprom eeprom;
  // Three status reads return 0 and the fourth answers.
  eeprom.SetBusyReads(3);
  eeprom.WriteRegister(59, 3);
  EXPECT_EQ(eeprom.ReadRegister(59), 0);
  EXPECT_EQ(eeprom.ReadRegister(59), 0);
  EXPECT_EQ(eeprom.ReadRegister(59), 0);
  EXPECT_NE(eeprom.ReadRegister(59), 0);
}

TEST(SimEeprom, WriteWithoutAcceptedPrepareIsRefused) {
  sim::Eeprom eeprom;
  // No prepare at all, and a prepare whose acceptance was never waited for.
  eeprom.WriteRegister(56, 20);
  eeprom.WriteRegister(57, 0x11);
  eeprom.WriteRegister(58, 0x22);
  eeprom.WriteRegister(59, 2);
  EXPECT_EQ(PollStatus(eeprom, 0x0A), 0x08);
  eeprom.WriteRegister(59, 3);
  // Sent straight after the prepare with no status read between them, so the prepare does not
  // count as accepted.
  eeprom.WriteRegister(59, 2);
  EXPECT_EQ(PollStatus(eeprom, 0x0A), 0x08);
  EXPECT_EQ(eeprom.RefusedWrites(), 2u);
  EXPECT_EQ(eeprom.Word(20), 0xFFFF);
}

TEST(SimEeprom, UnresponsiveStatusNeverAnswers) {
  sim::Eeprom eeprom;
  eeprom.SetUnresponsive(true);
  eeprom.WriteRegister(59, 3);
  EXPECT_EQ(PollStatus(eeprom, 0xFF), 0);
}

TEST(SimEeprom, WordsPersistInTheFile) {
  // The first EEPROM is destroyed at the end of its scope before the second opens the same file,
  // so the words can only come from there. Address 255 is the highest a uint8_t can hold.
  const std::string path = TempPath("zelto-eeprom");
  {
    sim::Eeprom eeprom(path);
    EXPECT_EQ(eeprom.Word(18), 0xFFFF);
    HostWrite(eeprom, 18, 0xBEEF);
    HostWrite(eeprom, 255, 0x0102);
  }
  {
    sim::Eeprom eeprom(path);
    EXPECT_EQ(HostRead(eeprom, 18), 0xBEEF);
    EXPECT_EQ(eeprom.Word(255), 0x0102);
    EXPECT_EQ(eeprom.Word(19), 0xFFFF);
  }
  std::remove(path.c_str());
}

TEST(SimMemory, AreasFollowTheSelectRegisters) {
  sim::Memory memory;
  const std::vector<uint8_t> table{1, 2, 3, 4};
  memory.WriteRegister(33, 255);
  memory.WriteRegister(34, 3);
  memory.WriteRegister(35, 0);
  memory.Write(table.data(), table.size());
  // Only register 34 changes; 33 and 35 keep their values, which selects area (255, 31, 0).
  memory.WriteRegister(34, 31);
  const std::vector<uint8_t> image{9, 8};
  memory.Write(image.data(), image.size());

  EXPECT_EQ(memory.Contents(sim::Memory::Area(255, 3, 0)), table);
  EXPECT_EQ(memory.Contents(sim::Memory::Area(255, 31, 0)), image);
  EXPECT_EQ(memory.ReadRegister(34), 31);

  // The 0xEE filler shows that the two bytes past the stored four are really written as zeros by
  // Read, not left alone.
  std::vector<uint8_t> back(6, 0xEE);
  memory.WriteRegister(34, 3);
  memory.Read(back.data(), back.size());
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));

  // Byte 2 now reads as 0x13 instead of 0x03. The second Read starts again at the first byte
  // without a new select.
  memory.SetFaultyByte(2, 0x10);
  memory.Read(back.data(), back.size());
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 0x13, 4, 0, 0}));
  EXPECT_EQ(memory.Contents(sim::Memory::Area(255, 3, 0)), table);  // the cell, not the store
}

TEST(SimPanel, ButtonsLatchUntilReadAndHeldButtonsStay) {
  sim::Panel panel;
  panel.PressNumber(2);
  // Reading the register clears a press, so the next read gives 0. A held button shows on every
  // read until it is released.
  EXPECT_EQ(panel.ReadRegister(46), 0x10);
  EXPECT_EQ(panel.ReadRegister(46), 0x00);
  panel.HoldNumber(3);
  EXPECT_EQ(panel.ReadRegister(46), 0x04);
  EXPECT_EQ(panel.ReadRegister(46), 0x04);
  panel.ReleaseNumber(3);
  EXPECT_EQ(panel.ReadRegister(46), 0x00);

  panel.WriteRegister(61, 0x05);
  panel.PressUpDown(sim::Panel::UpDown::Down);
  // The Down press adds 0x40 to the 0x05 written by the host. The read clears that bit alone,
  // leaving the written bits in place.
  EXPECT_EQ(panel.ReadRegister(61), 0x45);
  EXPECT_EQ(panel.ReadRegister(61), 0x05);
  EXPECT_TRUE(panel.Led(1));
  EXPECT_FALSE(panel.Led(2));
  EXPECT_TRUE(panel.UpDownSwitch());
}

TEST(SimPanel, UpDownStepsTheDisplayOnlyWithTheSwitchClear) {
  sim::Panel panel;
  // The display counts in decimal digits: 0x99 steps up to 0x00 and back down to 0x99, and 0x19
  // steps to 0x20, not 0x1A.
  panel.WriteRegister(60, 0x99);
  panel.PressUpDown(sim::Panel::UpDown::Up);
  EXPECT_EQ(panel.DisplayLatch(), 0x00);
  panel.PressUpDown(sim::Panel::UpDown::Down);
  EXPECT_EQ(panel.DisplayLatch(), 0x99);
  panel.WriteRegister(60, 0x19);
  panel.PressUpDown(sim::Panel::UpDown::Up);
  EXPECT_EQ(panel.DisplayText(), "20");
  // Bit 0x04 sets the switch, after which a press no longer moves the display. Host writes to
  // register 60 still show, including digits above 9 such as A5.
  panel.WriteRegister(61, 0x04);
  panel.PressUpDown(sim::Panel::UpDown::Up);
  EXPECT_EQ(panel.DisplayText(), "20");
  panel.WriteRegister(60, 0xA5);
  EXPECT_EQ(panel.DisplayText(), "A5");
}

}  // namespace
