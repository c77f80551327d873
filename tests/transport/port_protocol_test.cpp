// The still-image port protocol: exact port sequences, bulk set-up blocks,
// the 61440-byte limit and what a failed call leaves behind.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "support/sim_fixture.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto {
namespace {

using simtest::AccessKind;
using simtest::PortAccess;
using simtest::R;
using simtest::W;

// Opens the scanner over the still-image handle for each test and reduces the trace to port
// requests, so that tests can compare whole sequences.
class PortProtocolTest : public simtest::SimTest {
 protected:
  // The stream holds 1 << 20 = 1048576 bytes, well above the largest single transfer of 61440, so
  // no bulk read in these tests runs dry.
  void SetUp() override {
    Start(AccessKind::StillImage);
    ASSERT_EQ(GetAccessMethod(g_library.transport), PortProtocol);
    // Image data for the bulk reads: a block that comes up short is a
    // failed transfer.
    scanner().controller().engine.SetStreamSource(sim::StreamFromBytes(std::vector<uint8_t>(1u << 20, 0x11)));
    // Comes last so that the wake-up writes of the open do not appear ahead of the sequences the
    // tests expect.
    trace().Clear();
  }
  // Flush, read and write calls are skipped, so tests that care about those look at the trace
  // directly.
  std::vector<PortAccess> Ports() { return simtest::PortAccesses(trace().Calls()); }
};

// The register number goes to port 0x83 and the value to port 0x85, each after a write of 0x14 to
// port 0x87. For register 7 and value 0x5A that gives 0x07, then 0x5A.
TEST_F(PortProtocolTest, RegisterWriteIsFourPortWrites) {
  WriteRegister(g_library.transport, 7, 0x5A);
  EXPECT_EQ(Ports(), (std::vector<PortAccess>{W(0x87, 0x14), W(0x83, 0x07), W(0x87, 0x14),
                                              W(0x85, 0x5A)}));
  EXPECT_EQ(scanner().controller().Stored(7), 0x5A);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

// The address phase matches that of a write. Then 0x34 goes to port 0x87 just before port 0x84 is
// read, and 0x14 is put back afterwards.
TEST_F(PortProtocolTest, RegisterReadIsFiveWritesAroundOneRead) {
  WriteRegister(g_library.transport, 40, 0xC3);
  // Removes the four port writes that stored 0xC3, leaving only the read's own six requests.
  trace().Clear();
  EXPECT_EQ(ReadRegister(g_library.transport, 40), 0xC3);
  EXPECT_EQ(Ports(), (std::vector<PortAccess>{W(0x87, 0x14), W(0x83, 40), W(0x87, 0x14),
                                              W(0x87, 0x34), R(0x84, 0xC3), W(0x87, 0x14)}));
}

// Just the first two writes of a register access: the number 36 reaches port 0x83 and no value
// follows.
TEST_F(PortProtocolTest, SelectRegisterIsAnAddressPhaseOnly) {
  SelectRegister(g_library.transport, 36);
  EXPECT_EQ(Ports(), (std::vector<PortAccess>{W(0x87, 0x14), W(0x83, 36)}));
}

// announced is the smaller of length and 61440, and the result is 1 only if that covers the whole
// request. For 61441 the announced length is 61440 and the result is 0, even though that much data
// was moved.
struct BulkCase {
  uint32_t length;
  uint32_t announced;
  uint32_t expectedResult;
};

class PortBulkTest : public PortProtocolTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(PortBulkTest, ReadAnnouncesItsLengthAndStopsAtTheLimit) {
  const BulkCase c = GetParam();
  // The 16 spare bytes and the 0xEE fill expose any write past the moved data; the stream delivers
  // 0x11, so the two cannot be confused.
  std::vector<uint8_t> buffer(c.length + 16, 0xEE);
  EXPECT_EQ(BulkRead(g_library.transport, buffer.data(), c.length, 0), c.expectedResult);

  // The length is sent low byte first. 61440 is 0xF000, giving 0x00, 0xF0, 0x00; 96 gives 0x60,
  // 0x00, 0x00.
  const uint8_t a = static_cast<uint8_t>(c.announced);
  const uint8_t b = static_cast<uint8_t>(c.announced >> 8);
  const uint8_t u = static_cast<uint8_t>(c.announced >> 16);
  EXPECT_EQ(Ports(), (std::vector<PortAccess>{W(0x82, 0), W(0x82, 0), W(0x82, 0), W(0x82, 0),
                                              W(0x82, a), W(0x82, b), W(0x82, u), W(0x82, 0)}));
  const auto reads = trace().CallsOf(sim::kOpRead);
  // One read only: a request over the limit is cut short, not split into several transfers, so the
  // caller has to ask for the rest.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].capacity, c.announced);
  // Nothing past what was moved is touched.
  for (size_t i = c.announced; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
}

// The set-up block differs from a read's in its first two bytes, which are 1 instead of 0.
TEST_P(PortBulkTest, WriteAnnouncesFlushesAndStopsAtTheLimit) {
  const BulkCase c = GetParam();
  std::vector<uint8_t> data(c.length, 0x3C);
  EXPECT_EQ(BulkWrite(g_library.transport, data.data(), c.length), c.expectedResult);

  const uint8_t a = static_cast<uint8_t>(c.announced);
  const uint8_t b = static_cast<uint8_t>(c.announced >> 8);
  const uint8_t u = static_cast<uint8_t>(c.announced >> 16);
  EXPECT_EQ(Ports(), (std::vector<PortAccess>{W(0x82, 1), W(0x82, 1), W(0x82, 0), W(0x82, 0),
                                              W(0x82, a), W(0x82, b), W(0x82, u), W(0x82, 0)}));
  const auto calls = trace().Calls();
  // All eight set-up bytes travel in one driver call, calls[0]. The flush must come between it and
  // the data.
  ASSERT_EQ(calls.size(), 3u) << trace().Dump();
  EXPECT_EQ(calls[1].op, sim::kOpFlush);
  EXPECT_EQ(calls[2].op, sim::kOpWrite);
  EXPECT_EQ(calls[2].requestLength, c.announced);
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
}

// 61440 is the last length that fits and 61441 the first that does not. With 100000, 38560 bytes
// are left unmoved.
INSTANTIATE_TEST_SUITE_P(Lengths, PortBulkTest,
                         ::testing::Values(BulkCase{96, 96, 1}, BulkCase{61440, 61440, 1},
                                           BulkCase{61441, 61440, 0},
                                           BulkCase{100000, 61440, 0}),
                         [](const ::testing::TestParamInfo<BulkCase>& info) {
                           return "Length" + std::to_string(info.param.length);
                         });

// The mode is the third byte of the set-up block, here 3. The length 16 fits in the low length
// byte, so the other two stay 0.
TEST_F(PortProtocolTest, BulkReadPassesItsTransferMode) {
  uint8_t buffer[16];
  EXPECT_EQ(BulkRead(g_library.transport, buffer, sizeof buffer, 3), 1u);
  EXPECT_EQ(Ports(), (std::vector<PortAccess>{W(0x82, 0), W(0x82, 0), W(0x82, 3), W(0x82, 0),
                                              W(0x82, 16), W(0x82, 0), W(0x82, 0), W(0x82, 0)}));
}

// A failed driver call: 0xFF from the read, the pending error raised, the
// handle invalid (still registered), and no further driver call.
TEST_F(PortProtocolTest, FailedCallInvalidatesTheHandle) {
  faults().FailCall(NextCallIndex() + 1);  // the address write of the read
  EXPECT_EQ(ReadRegister(g_library.transport, 7), 0xFF);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_library.transport.channel.handleRegistered, 1u);
  // Counts the first port write, which succeeded, and the address write that failed. The other
  // four requests of the read stop at the invalid handle.
  EXPECT_EQ(trace().CallCount(), 2u) << "the rest of the read must not reach the driver";

  trace().Clear();
  // Later calls are harmless no-ops for the driver: the bulk calls return 0 and nothing is traced
  // until a new handle is lent.
  WriteRegister(g_library.transport, 7, 1);
  uint8_t buffer[8];
  EXPECT_EQ(BulkRead(g_library.transport, buffer, sizeof buffer, 0), 0u);
  EXPECT_EQ(BulkWrite(g_library.transport, buffer, sizeof buffer), 0u);
  EXPECT_EQ(trace().CallCount(), 0u);
}

// The result of a failed bulk transfer follows the system's error code: every
// real code gives 0, a failure reported with code 0 gives 1; either way the
// pending error is raised.
struct FailureCase {
  uint8_t failingOp;
  uint32_t error;
  uint32_t expectedResult;
};

class PortBulkFailureTest : public PortProtocolTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// The 32 bytes are far below the length limit, so only the injected error decides the result. A
// result of 1 therefore does not prove success; pendingError must be checked too.
TEST_P(PortBulkFailureTest, ResultFollowsTheErrorCode) {
  const FailureCase c = GetParam();
  // Only the data call fails. The set-up block before it is a different operation and still goes
  // through.
  faults().FailOp(c.failingOp, c.error);
  uint8_t buffer[32] = {};
  const uint32_t result =
      c.failingOp == sim::kOpRead ? BulkRead(g_library.transport, buffer, sizeof buffer, 0) : BulkWrite(g_library.transport, buffer, sizeof buffer);
  EXPECT_EQ(result, c.expectedResult);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
}

// The names join operation and code, for example ReadError65535 for 0xFFFF, so each pair may
// appear only once.
INSTANTIATE_TEST_SUITE_P(Codes, PortBulkFailureTest,
                         ::testing::Values(FailureCase{sim::kOpRead, 31, 0},
                                           FailureCase{sim::kOpRead, 0xFFFF, 0},
                                           FailureCase{sim::kOpRead, 0, 1},
                                           FailureCase{sim::kOpWrite, 1167, 0},
                                           FailureCase{sim::kOpWrite, 0, 1}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.failingOp == sim::kOpRead ? "Read" : "Write") +
                                  "Error" + std::to_string(info.param.error);
                         });

// A failed flush fails the write and nothing else.
TEST_F(PortProtocolTest, FailedFlushFailsOnlyTheWrite) {
  faults().FailOp(sim::kOpFlush);
  uint8_t data[96] = {};
  // The flush sits between set-up and data, so its failure returns 0 before any data is sent. With
  // no pending error raised, the return value is the caller's only sign of it.
  EXPECT_EQ(BulkWrite(g_library.transport, data, sizeof data), 0u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
  EXPECT_NE(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  EXPECT_TRUE(trace().CallsOf(sim::kOpWrite).empty());
}

// The wake-up bytes of every open, and a failure among them: the pending
// error is raised and the remaining bytes are still attempted (they fail at
// once on the invalidated handle, without a driver call).
TEST(PortProtocolOpen, WakeUpSequenceFailureRaisesThePendingError) {
  simtest::SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::StillImage, options);
  fixture.trace().Clear();
  // Two calls past the next one is the third wake-up byte, so exactly two succeed before the
  // failure.
  fixture.faults().FailCall(fixture.NextCallIndex() + 2);
  EXPECT_EQ(LD_OpenScanner(), 0);
  EXPECT_EQ(simtest::SimFixture::Status(), 1u);
  // The open returned 0, yet the scanner counts as open, so a caller cannot take a failed
  // LD_OpenScanner to mean that it is closed.
  EXPECT_TRUE(ScannerIsOpen());
  const auto calls = fixture.trace().Calls();
  ASSERT_EQ(calls.size(), 3u) << fixture.trace().Dump();
  // Only the two calls that succeeded are compared as port writes; the third is checked on its own
  // as the injected failure of a register write.
  EXPECT_EQ(simtest::PortAccesses({calls[0], calls[1]}),
            (std::vector<PortAccess>{W(0x88, 0xA0), W(0x88, 0xA8)}));
  EXPECT_TRUE(calls[2].injected);
  EXPECT_EQ(calls[2].code, platform::kIoctlWriteRegisters);
}

}  // namespace
}  // namespace zelto
