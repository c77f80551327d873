// Shadowed register bits, the run bit and the three kinds of block transfer,
// as the controller sees them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/library.h"
#include "chip/register_helpers.h"
#include "support/sim_fixture.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto {
namespace {

using simtest::AccessKind;
using simtest::PortAccess;
using simtest::W;
using Write = std::pair<uint8_t, uint8_t>;

class RegisterHelpersTest : public simtest::SimAccessTest {
 protected:
  std::vector<Write> Writes() { return trace().RegisterWrites(); }
  bool Port() const { return GetParam() == AccessKind::StillImage; }
};

TEST_P(RegisterHelpersTest, FreshShadowsAndOneWritePerCall) {
  EXPECT_EQ(g_library.chip.shadow.reg1, 0x03);
  EXPECT_EQ(g_library.chip.shadow.reg2, 0xA0);
  EXPECT_EQ(g_library.chip.shadow.reg3, 0x05);
  EXPECT_EQ(g_library.chip.shadow.reg6, 0x01);
  SetRegisterBits(g_library.chip, 1, 0x08, 1);
  SetRegisterBits(g_library.chip, 6, 0x04, 1);
  SetRegisterBits(g_library.chip, 6, 0x01, 0);
  SetRegisterBits(g_library.chip, 1, 0x08, 1);  // no change, written all the same
  EXPECT_EQ(Writes(), (std::vector<Write>{{1, 0x0B}, {6, 0x05}, {6, 0x04}, {1, 0x0B}}));
  EXPECT_TRUE(trace().RegisterReads().empty()) << "only register 3 is read back";
}

// Any `set` other than 1 clears.
TEST_P(RegisterHelpersTest, SetValuesOtherThanOneClear) {
  for (uint8_t set : {uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
    g_library.chip.shadow.reg1 = 0xFF;
    trace().Clear();
    SetRegisterBits(g_library.chip, 1, 0x90, set);
    EXPECT_EQ(Writes(), (std::vector<Write>{{1, 0x6F}})) << "set " << int{set};
  }
}

struct Register3Case {
  uint8_t shadow;
  uint8_t hardware;
  uint8_t mask;
  uint8_t set;
  uint8_t written;
};

// Register 3: bits 0x01, 0x02, 0x04, 0x10 follow the hardware, the others
// keep the shadow's values.
TEST_P(RegisterHelpersTest, RegisterThreeTakesItsHardwareBits) {
  const Register3Case cases[] = {
      {0x05, 0x12, 0x01, 0, 0x12},  // hardware bits replace the shadow's
      {0x08, 0x00, 0x04, 1, 0x0C},  // 0x08 kept from the shadow, not the hardware
      {0x00, 0xFF, 0x00, 1, 0x17},  // 0x08, 0x20, 0x40, 0x80 never come from the hardware
      {0xE8, 0x00, 0x10, 1, 0xF8},
  };
  for (const Register3Case& c : cases) {
    g_library.chip.shadow.reg3 = c.shadow;
    faults().StickRegister(3, c.hardware);
    trace().Clear();
    SetRegisterBits(g_library.chip, 3, c.mask, c.set);
    EXPECT_EQ(Writes(), (std::vector<Write>{{3, c.written}}))
        << "shadow " << int{c.shadow} << " hardware " << int{c.hardware};
    EXPECT_EQ(trace().RegisterReads().size(), 1u);
    EXPECT_EQ(g_library.chip.shadow.reg3, c.written);
  }
}

TEST_P(RegisterHelpersTest, ModeRegisterTakesCodeOrChannel) {
  WriteModeRegister(g_library.chip, 8, 0x40);
  WriteModeRegister(g_library.chip, 1, 0);
  EXPECT_EQ(Writes(), (std::vector<Write>{{5, 0x48}, {5, 0x01}}));
}

// The run bit, with the register select on the port protocol after setting
// only; and the run bit survives a start-bit change, the start bits a memory
// transfer.
TEST_P(RegisterHelpersTest, RunBitAndStartBitsShareRegisterTwo) {
  SetRunBit(g_library.chip);
  EXPECT_EQ(g_library.chip.shadow.reg2, 0xA8);
  const auto ports = simtest::PortAccesses(trace().Calls());
  if (Port()) {
    ASSERT_GE(ports.size(), 2u);
    EXPECT_EQ(std::vector<PortAccess>(ports.end() - 2, ports.end()),
              (std::vector<PortAccess>{W(0x87, 0x14), W(0x83, 36)}));
  }
  SetRegisterBits(g_library.chip, 2, 0x80, 0);
  uint8_t data[4] = {1, 2, 3, 4};
  TransferBlock(g_library.chip, data, sizeof data, 0, HostToDevice, MemoryTransfer);
  trace().Clear();
  ClearRunBit(g_library.chip);
  EXPECT_EQ(Writes(), (std::vector<Write>{{2, 0x20}}));
  if (Port()) {
    EXPECT_EQ(simtest::PortAccesses(trace().Calls()).size(), 4u) << "no select after clearing";
  }
}

// A memory write: register 2 with 0x04 set, (the select on the port
// protocol), the data, register 2 as before.
TEST_P(RegisterHelpersTest, MemoryTransferWrapsTheDataInRegisterTwo) {
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_NE(TransferBlock(g_library.chip, data.data(), 256, 0, HostToDevice, MemoryTransfer), 0u);
  EXPECT_EQ(g_library.chip.shadow.reg2, 0xA0);

  const auto events = trace().Events();
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (e.kind == sim::ControllerEventKind::RegisterWrite && e.reg == 2) {
      seen.push_back("reg2=" + std::to_string(e.value));
    } else if (e.kind == sim::ControllerEventKind::MemoryWrite) {
      seen.push_back("memory " + std::to_string(e.length));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"reg2=164", "memory 256", "reg2=160"}));

  if (Port()) {
    // The select of register 36 comes between the register-2 write and the
    // set-up block.
    const auto ports = simtest::PortAccesses(trace().Calls());
    ASSERT_GE(ports.size(), 7u);
    EXPECT_EQ(std::vector<PortAccess>(ports.begin() + 3, ports.begin() + 7),
              (std::vector<PortAccess>{W(0x85, 0xA4), W(0x87, 0x14), W(0x83, 36), W(0x82, 1)}));
  }
}

// A failed memory transfer still clears the memory-transfer bit.
TEST_P(RegisterHelpersTest, FailedMemoryReadStillClearsTheBit) {
  if (GetParam() == AccessKind::Vxd) {
    faults().FailControlCode(kBulkReadIoctl);
  } else if (Port()) {
    faults().FailOp(sim::kOpRead);
  } else {
    faults().FailControlCode(kBulkReadIoctl);
  }
  uint8_t data[64];
  TransferBlock(g_library.chip, data, sizeof data, 0, DeviceToHost, MemoryTransfer);
  EXPECT_EQ(g_library.chip.shadow.reg2, 0xA0);
  faults().Clear();
  if (GetParam() != AccessKind::Vxd) {
    EXPECT_EQ(g_library.transport.pendingError, 1u);
    LendHandle();
  }
  trace().Clear();
  SetRegisterBits(g_library.chip, 1, 0, 1);
  EXPECT_EQ(Writes(), (std::vector<Write>{{1, 0x03}}));
}

// A stream read waits for two buffered lines, except on the port protocol.
TEST_P(RegisterHelpersTest, StreamReadWaitsForRegisterThirtyTwo) {
  faults().StickRegister(32, 2);
  scanner().controller().engine.SetStreamSource(sim::StreamFromBytes(std::vector<uint8_t>(64, 0x11)));
  uint8_t data[64];
  EXPECT_EQ(TransferBlock(g_library.chip, data, sizeof data, 0, DeviceToHost, StreamRead), 1u);
  size_t reads32 = 0;
  for (const auto& read : trace().RegisterReads()) reads32 += read.first == 32;
  EXPECT_EQ(reads32, Port() ? 0u : 1u);
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
}

// A controller that never reports data: the wait ends after 30 seconds of
// the tick counter and the transfer fails without a bulk read.
class PolledStreamTest : public RegisterHelpersTest {};

TEST_P(PolledStreamTest, StuckStreamStatusEndsTheWait) {
  faults().StickRegister(32, 1);
  simtest::FastClock clock(1000);
  uint8_t data[64];
  EXPECT_EQ(TransferBlock(g_library.chip, data, sizeof data, 0, DeviceToHost, StreamRead), 0u);
  EXPECT_GE(simtest::FastClock::Readings(), 30u);
  EXPECT_LE(simtest::FastClock::Readings(), 33u);
  EXPECT_TRUE(trace().CallsOf(sim::kOpControl, kBulkReadIoctl).empty());
}

// A transport failure ends the wait at once.
TEST(RegisterHelpers, PendingFailureEndsTheStreamWaitAtOnce) {
  simtest::SimFixture fixture;
  fixture.Start(AccessKind::PrivateIoctl);
  fixture.faults().FailControlCode(kReadRegisterIoctl);
  simtest::FastClock clock(1);
  uint8_t data[64];
  EXPECT_EQ(TransferBlock(g_library.chip, data, sizeof data, 0, DeviceToHost, StreamRead), 0u);
  EXPECT_LE(simtest::FastClock::Readings(), 2u);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
}

// The shadows are never reset, not by a close and reopen either.
TEST_P(RegisterHelpersTest, ShadowsSurviveCloseAndOpen) {
  SetRegisterBits(g_library.chip, 1, 0x08, 1);
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(LD_OpenScanner(), 1);  // the lent handle stays registered
  trace().Clear();
  SetRegisterBits(g_library.chip, 1, 0x80, 1);
  EXPECT_EQ(Writes(), (std::vector<Write>{{1, 0x8B}}));
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(RegisterHelpersTest);
ZELTO_INSTANTIATE_OVER_ACCESS_METHODS_EXCEPT_STILL_IMAGE(PolledStreamTest);

}  // namespace
}  // namespace zelto
