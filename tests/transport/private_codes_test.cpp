// The private control codes on a lent handle and on the library's VxD.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "support/sim_fixture.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto {
namespace {

using simtest::AccessKind;

// The operations of one private-code call each, on the lent handle; on the
// VxD each is preceded by the status query.
class PrivateCodesTest : public ::testing::TestWithParam<AccessKind>, public simtest::SimFixture {
 protected:
  void SetUp() override {
    Start(GetParam());
    trace().Clear();
  }
  bool Vxd() const { return GetParam() == AccessKind::Vxd; }
  // The calls of the operations themselves, without the status queries,
  // checking that each VxD operation follows its own status query.
  std::vector<sim::DriverCall> Operations() {
    std::vector<sim::DriverCall> operations;
    const auto calls = trace().Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (Vxd()) {
        EXPECT_EQ(calls[i].code, kStatusIoctl) << "call " << i << "\n" << trace().Dump();
        EXPECT_EQ(calls[i].requestLength, 4u);
        EXPECT_EQ(calls[i].capacity, 4u);
        if (++i >= calls.size()) break;
      }
      operations.push_back(calls[i]);
    }
    return operations;
  }
};

TEST_P(PrivateCodesTest, RegisterWriteAndReadAreOneCallEach) {
  WriteRegister(g_library.transport, 40, 0x5A);
  EXPECT_EQ(ReadRegister(g_library.transport, 40), 0x5A);
  const auto operations = Operations();
  ASSERT_EQ(operations.size(), 2u);
  // The driver sees a register number and value as two 32-bit words, and a
  // read as one word in, one word out.
  EXPECT_EQ(operations[0].code, kWriteRegisterIoctl);
  EXPECT_EQ(operations[0].port, 40u);
  EXPECT_EQ(operations[0].data, std::vector<uint8_t>{0x5A});
  EXPECT_EQ(operations[0].requestLength, 8u);
  EXPECT_EQ(operations[0].capacity, 4u);
  EXPECT_EQ(operations[1].code, kReadRegisterIoctl);
  EXPECT_EQ(operations[1].port, 40u);
  EXPECT_EQ(operations[1].requestLength, 4u);
  EXPECT_EQ(operations[1].capacity, 4u);
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
}

// No 61440-byte limit: one call moves the whole block, both ways.
TEST_P(PrivateCodesTest, BulkTransfersHaveNoLengthLimit) {
  // Memory transfers (register 2 bit 0x04): the controller fills the whole
  // read, as the private bulk read requires.
  WriteRegister(g_library.transport, 2, 0x04);
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(BulkWrite(g_library.transport, data.data(), static_cast<uint32_t>(data.size())), 1u);
  std::vector<uint8_t> back(100000, 0);
  EXPECT_EQ(BulkRead(g_library.transport, back.data(), static_cast<uint32_t>(back.size()), 0), 1u);
  auto operations = Operations();
  ASSERT_EQ(operations.size(), 3u);
  operations.erase(operations.begin());  // the register write
  EXPECT_EQ(operations[0].code, kBulkWriteIoctl);
  EXPECT_EQ(operations[0].requestLength, 100000u);
  EXPECT_EQ(operations[1].code, kBulkReadIoctl);
  EXPECT_EQ(operations[1].requestLength, 100000u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

// SelectRegister belongs to the port protocol only.
TEST_P(PrivateCodesTest, SelectRegisterSendsNothing) {
  SelectRegister(g_library.transport, 36);
  EXPECT_EQ(trace().CallCount(), 0u);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS_EXCEPT_STILL_IMAGE(PrivateCodesTest);

// ---------------------------------------------------------------------------
// Failures on the lent handle.

class HandleIoctlTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    Start(AccessKind::PrivateIoctl);
    trace().Clear();
  }
};

TEST_F(HandleIoctlTest, FailedReadReturnsZeroAndInvalidatesTheHandle) {
  WriteRegister(g_library.transport, 40, 0x77);
  faults().FailControlCode(kReadRegisterIoctl);
  EXPECT_EQ(ReadRegister(g_library.transport, 40), 0);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  faults().Clear();
  trace().Clear();
  EXPECT_EQ(ReadRegister(g_library.transport, 40), 0);
  EXPECT_EQ(trace().CallCount(), 0u) << "no driver call on an invalid handle";
}

TEST_F(HandleIoctlTest, FailedBulkWriteReturnsOneWithThePendingError) {
  faults().FailControlCode(kBulkWriteIoctl);
  uint8_t data[64] = {};
  EXPECT_EQ(BulkWrite(g_library.transport, data, sizeof data), 1u);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
}

TEST_F(HandleIoctlTest, FailedBulkReadReturnsZero) {
  faults().FailControlCode(kBulkReadIoctl);
  uint8_t data[64] = {};
  EXPECT_EQ(BulkRead(g_library.transport, data, sizeof data, 0), 0u);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
}

TEST(HandleIoctlOpen, FailedResetRaisesThePendingErrorButOpens) {
  simtest::SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::PrivateIoctl, options);
  fixture.faults().FailControlCode(kResetIoctl);
  EXPECT_EQ(LD_OpenScanner(), 0);
  EXPECT_EQ(simtest::SimFixture::Status(), 1u);
  EXPECT_EQ(g_library.driver.openState, 2u);
  EXPECT_EQ(g_library.driver.handleOpenCount, 1u);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  // The stop at close fails on the invalid handle, which is still
  // registered: the close reports it, and closes all the same.
  EXPECT_EQ(LD_CloseScanner(), 0);
  EXPECT_EQ(simtest::SimFixture::Status(), 1u);
  EXPECT_EQ(g_library.driver.openState, 0u);
}

// ---------------------------------------------------------------------------
// The VxD: status 6 skips the operation, failures never show.

class VxdTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    Start(AccessKind::Vxd);
    trace().Clear();
  }
};

TEST_F(VxdTest, StatusSixSkipsEveryOperation) {
  WriteRegister(g_library.transport, 40, 0x21);
  faults().SetVxdStatus(6);
  trace().Clear();
  WriteRegister(g_library.transport, 40, 0x99);
  EXPECT_EQ(ReadRegister(g_library.transport, 40), 0);
  uint8_t data[32] = {};
  EXPECT_EQ(BulkRead(g_library.transport, data, sizeof data, 0), 0u);
  EXPECT_EQ(BulkWrite(g_library.transport, data, sizeof data), 0u);
  const auto calls = trace().Calls();
  ASSERT_EQ(calls.size(), 4u) << trace().Dump();
  for (const auto& call : calls) EXPECT_EQ(call.code, kStatusIoctl);
  EXPECT_EQ(scanner().controller().Stored(40), 0x21) << "the write was skipped";
  EXPECT_EQ(g_library.transport.pendingError, 0u);
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
}

// A failed VxD call raises the pending transport error, as on the other
// methods; the handle stays for the calls after it.
TEST_F(VxdTest, FailuresRaiseThePendingError) {
  Transport& transport = g_library.transport;
  WriteRegister(transport, 40, 0x21);
  faults().FailControlCode(kReadRegisterIoctl);
  faults().FailControlCode(kBulkReadIoctl);
  EXPECT_EQ(ReadRegister(transport, 40), 0);
  EXPECT_EQ(transport.pendingError, 1u);
  transport.pendingError = 0;
  uint8_t data[16] = {};
  EXPECT_EQ(BulkRead(transport, data, sizeof data, 0), 0u);
  EXPECT_EQ(transport.pendingError, 1u);
  transport.pendingError = 0;
  faults().FailControlCode(kStatusIoctl);
  EXPECT_EQ(ReadRegister(transport, 40), 0);  // a failed status query skips the operation
  EXPECT_EQ(transport.pendingError, 1u);
  EXPECT_NE(transport.channel.vxdHandle, platform::kInvalidHandle);
  transport.pendingError = 0;
  faults().Clear();
  EXPECT_EQ(ReadRegister(transport, 40), 0x21);
}

}  // namespace
}  // namespace zelto
