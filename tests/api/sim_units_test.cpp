// The simulated scanner's EEPROM, memory and panel on their own, register by
// register, as a controller would serve them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/eeprom.h"
#include "sim/panel.h"

namespace {

// Drives the simulated EEPROM and panel directly through OnRead and OnWrite, with no library or
// transport in between. Read and Write fail the test if a unit does not own the register. On top
// of them HostWrite and HostRead follow the EEPROM protocol: address in register 56, low byte in
// 57, high byte in 58, command in 59, then polling 59 until the unit answers. The tests compare
// what a host sees with the units' direct views, such as Word and DisplayLatch.
template <typename Unit>
uint8_t Read(Unit& unit, uint8_t reg) {
  uint8_t value = 0xEE;
  EXPECT_TRUE(unit.OnRead(reg, &value)) << int(reg);
  return value;
}
template <typename Unit>
void Write(Unit& unit, uint8_t reg, uint8_t value) {
  EXPECT_TRUE(unit.OnWrite(reg, value)) << int(reg);
}

// Polls register 59 as a host would, giving up after a generous count.
uint8_t PollStatus(sim::Eeprom& eeprom, uint8_t mask) {
  // The busy period is counted in reads of register 59, so polling itself moves the unit on. The
  // result is the whole status byte, not just the masked bits, and 0 if no masked bit appeared.
  for (int i = 0; i < 100; ++i) {
    const uint8_t status = Read(eeprom, 59);
    if ((status & mask) != 0) return status;
  }
  return 0;
}

// Command 3 prepares the write, and its answer must be read before command 2, or the word is
// refused. In the final status 0x02 means written and 0x08 refused. A failing ASSERT leaves only
// this helper; the calling test carries on.
void HostWrite(sim::Eeprom& eeprom, uint8_t address, uint16_t word) {
  Write(eeprom, 59, 3);
  ASSERT_NE(PollStatus(eeprom, 0xFF), 0);
  Write(eeprom, 56, address);
  Write(eeprom, 57, static_cast<uint8_t>(word & 0xFF));
  Write(eeprom, 58, static_cast<uint8_t>(word >> 8));
  Write(eeprom, 59, 2);
  ASSERT_NE(PollStatus(eeprom, 0x02 | 0x08) & 0x02, 0);
}

// ASSERT needs a void function, hence the EXPECT here. Bytes 0x12 and 0x34 give 0x12 * 256 + 0x34
// = 0x1234.
uint16_t HostRead(sim::Eeprom& eeprom, uint8_t address) {
  Write(eeprom, 56, address);
  Write(eeprom, 59, 1);
  EXPECT_NE(PollStatus(eeprom, 0xFF), 0);
  const uint8_t high = Read(eeprom, 58);
  const uint8_t low = Read(eeprom, 57);
  return static_cast<uint16_t>(high * 256 + low);
}

// Call this from inside a test, because current_test_info() is null outside one. A leftover file
// is removed so that the EEPROM starts erased.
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
  // The direct view catches a byte swap that HostWrite and HostRead would hide by both making it.
  EXPECT_EQ(eeprom.Word(46), 0x1234);
  EXPECT_EQ(eeprom.Word(45), 0xFFFF);
}

TEST(SimEeprom, StatusIsBusyBeforeItAnswers) {
  sim::Eeprom eeprom;
  eeprom.SetBusyReads(3);
  Write(eeprom, 59, 3);
  EXPECT_EQ(Read(eeprom, 59), 0);
  EXPECT_EQ(Read(eeprom, 59), 0);
  EXPECT_EQ(Read(eeprom, 59), 0);
  EXPECT_NE(Read(eeprom, 59), 0);
}

TEST(SimEeprom, WriteWithoutAcceptedPrepareIsRefused) {
  sim::Eeprom eeprom;
  // No prepare at all, and a prepare whose acceptance was never waited for.
  Write(eeprom, 56, 20);
  Write(eeprom, 57, 0x11);
  Write(eeprom, 58, 0x22);
  Write(eeprom, 59, 2);
  EXPECT_EQ(PollStatus(eeprom, 0x0A), 0x08);
  Write(eeprom, 59, 3);
  // No status read separates this from the prepare, so the second write is refused as well.
  Write(eeprom, 59, 2);
  EXPECT_EQ(PollStatus(eeprom, 0x0A), 0x08);
  EXPECT_EQ(eeprom.RefusedWrites(), 2u);
  EXPECT_EQ(eeprom.Word(20), 0xFFFF);
}

TEST(SimEeprom, UnresponsiveStatusNeverAnswers) {
  sim::Eeprom eeprom;
  eeprom.SetUnresponsive(true);
  Write(eeprom, 59, 3);
  EXPECT_EQ(PollStatus(eeprom, 0xFF), 0);
}

// The first EEPROM is destroyed before the second opens the file, so the words can only come from
// there. 255 is the highest address an 8-bit register can name.
TEST(SimEeprom, WordsPersistInTheFile) {
  const std::string path = TempPath("zelto-eeprom");
  {
    sim::Eeprom eeprom;
    ASSERT_TRUE(eeprom.PersistIn(path));
    EXPECT_EQ(eeprom.Word(18), 0xFFFF);
    HostWrite(eeprom, 18, 0xBEEF);
    HostWrite(eeprom, 255, 0x0102);
  }
  {
    sim::Eeprom eeprom;
    ASSERT_TRUE(eeprom.PersistIn(path));
    EXPECT_EQ(HostRead(eeprom, 18), 0xBEEF);
    EXPECT_EQ(eeprom.Word(255), 0x0102);
    EXPECT_EQ(eeprom.Word(19), 0xFFFF);
  }
  std::remove(path.c_str());
}

// False means the register is not the unit's own. 55 and 60 lie just outside the EEPROM's 56 to
// 59; 47 and 59 lie next to the panel's 46 and 60.
TEST(SimUnits, OwnOnlyTheirRegisters) {
  sim::Eeprom eeprom;
  sim::Panel panel;
  uint8_t value = 0;
  EXPECT_FALSE(eeprom.OnRead(55, &value));
  EXPECT_FALSE(eeprom.OnWrite(60, 1));
  EXPECT_FALSE(panel.OnRead(59, &value));
  EXPECT_FALSE(panel.OnWrite(47, 1));
}

TEST(SimPanel, ButtonsLatchUntilReadAndHeldButtonsStay) {
  sim::Panel panel;
  panel.PressNumber(2);
  EXPECT_EQ(Read(panel, 46), 0x10);
  EXPECT_EQ(Read(panel, 46), 0x00);
  panel.HoldNumber(3);
  EXPECT_EQ(Read(panel, 46), 0x04);
  EXPECT_EQ(Read(panel, 46), 0x04);
  panel.ReleaseNumber(3);
  EXPECT_EQ(Read(panel, 46), 0x00);

  Write(panel, 61, 0x05);
  panel.PressUpDown(sim::Panel::UpDown::Down);
  // The latched down bit 0x40 is combined with the written 0x05. Reading clears the button bit and
  // keeps the written ones.
  EXPECT_EQ(Read(panel, 61), 0x45);
  EXPECT_EQ(Read(panel, 61), 0x05);
  EXPECT_TRUE(panel.Led(1));
  EXPECT_FALSE(panel.Led(2));
  EXPECT_TRUE(panel.UpDownSwitch());
}

// Steps count in decimal and wrap: 99 goes up to 00, and 0x19 becomes 0x20 rather than 0x1A.
TEST(SimPanel, UpDownStepsTheDisplayOnlyWithTheSwitchClear) {
  sim::Panel panel;
  Write(panel, 60, 0x99);
  panel.PressUpDown(sim::Panel::UpDown::Up);
  EXPECT_EQ(panel.DisplayLatch(), 0x00);
  panel.PressUpDown(sim::Panel::UpDown::Down);
  EXPECT_EQ(panel.DisplayLatch(), 0x99);
  Write(panel, 60, 0x19);
  panel.PressUpDown(sim::Panel::UpDown::Up);
  EXPECT_EQ(panel.DisplayText(), "20");
  Write(panel, 61, 0x04);
  panel.PressUpDown(sim::Panel::UpDown::Up);
  EXPECT_EQ(panel.DisplayText(), "20");
  Write(panel, 60, 0xA5);
  EXPECT_EQ(panel.DisplayText(), "A5");
}

}  // namespace
