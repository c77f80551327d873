// Choosing the access method from the OS class and the lent handle, the
// channel's initialisation sequence, and lending and withdrawing the handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/library.h"
#include "support/sim_fixture.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto {
namespace {

using simtest::AccessKind;
using simtest::PortAccess;
using simtest::W;

// One row of the table: the OS version and lending that go in, and what the open must leave
// behind. An expectedMethod of 0 is not an access method; it sends the test down its failed-open
// branch. handleType matters even when lend is false, because it also picks which simulated driver
// is started.
struct OsCase {
  const char* osVersion;
  bool lend;            // lend a handle before the open
  uint16_t handleType;  // its type word
  int32_t expectedOpen;
  uint32_t expectedMethod;  // 0: the open fails
  // 2 for an open on the lent handle, 1 for the library's own VxD, 0 when the open fails. It also
  // tells the test which of the two open counters to check.
  uint64_t expectedOpenState;
};

// Gives names such as win98_type0 or win2k_nohandle. The type word is dropped when nothing is
// lent, so two no-handle rows for the same OS version would get the same name, which GoogleTest
// rejects.
std::string OsCaseName(const ::testing::TestParamInfo<OsCase>& info) {
  const OsCase& c = info.param;
  return std::string(c.osVersion) + (c.lend ? "_type" + std::to_string(c.handleType) : "_nohandle");
}

class AccessMethodChoiceTest : public ::testing::TestWithParam<OsCase> {};

// Starts the scanner with nothing lent or opened, applies the row, then judges the open by its
// return value, the library state and the driver calls it made.
TEST_P(AccessMethodChoiceTest, OpenChoosesTheMethodAndSendsItsResetSequence) {
  const OsCase c = GetParam();
  simtest::SimFixture fixture;
  simtest::SimFixtureOptions options;
  // With both steps of Start switched off, the only handle lent is the one with the row's type
  // word, and the only open is the one under test.
  options.openScanner = false;
  options.lendHandle = false;
  // The VxD socket exists whatever the OS, so only the OS class decides.
  fixture.Start(c.handleType == 1 ? AccessKind::StillImage : AccessKind::PrivateIoctl, options);
  // This has to follow Start, which sets the OS version that belongs to the kind and would
  // overwrite the row's.
  fixture.environment().SetOsVersion(c.osVersion);
  if (c.lend) fixture.LendHandle(c.handleType);
  // Drops anything recorded so far, so that calls[0] below is the first driver call of the open
  // itself.
  fixture.trace().Clear();

  EXPECT_EQ(LD_OpenScanner(), c.expectedOpen);
  // A refused open must be decided before the driver is reached: no call is traced, no open is
  // counted, and the access method keeps the value it has in a fresh library.
  if (c.expectedMethod == 0) {
    EXPECT_EQ(simtest::SimFixture::Status(), 1u);
    EXPECT_EQ(g_library.driver.openState, 0u);
    EXPECT_EQ(g_library.driver.handleOpenCount, 0u);
    EXPECT_EQ(g_library.transport.channel.accessMethod, uint32_t{PortProtocol}) << "unchanged by a failed open";
    EXPECT_EQ(fixture.trace().CallCount(), 0u);
    return;
  }
  EXPECT_EQ(simtest::SimFixture::Status(), 0u);
  EXPECT_EQ(g_library.transport.channel.accessMethod, c.expectedMethod);
  EXPECT_EQ(g_library.driver.openState, c.expectedOpenState);
  // An open on a lent handle is counted in handleOpenCount and one on the VxD in vxdOpenCount. The
  // count is exactly 1 only because no earlier test shares this library state.
  EXPECT_EQ(c.expectedOpenState == 2 ? g_library.driver.handleOpenCount : g_library.driver.vxdOpenCount, 1u);

  const auto calls = fixture.trace().Calls();
  ASSERT_FALSE(calls.empty());
  switch (c.expectedMethod) {
    case PortProtocol: {
      const auto ports = simtest::PortAccesses(calls);
      // A lower bound, since the open may send more port requests after the wake-up bytes. It must
      // be an ASSERT, because the next line takes twelve elements.
      ASSERT_GE(ports.size(), 12u);
      const std::vector<PortAccess> wake(ports.begin(), ports.begin() + 12);
      EXPECT_EQ(wake, (std::vector<PortAccess>{W(0x88, 0xA0), W(0x88, 0xA8), W(0x88, 0x50),
                                               W(0x88, 0x58), W(0x88, 0x90), W(0x88, 0x98),
                                               W(0x88, 0xC0), W(0x88, 0xC8), W(0x88, 0x90),
                                               W(0x88, 0x98), W(0x88, 0xE0), W(0x88, 0xE8)}));
      break;
    }
    // The reset must come first and be sent just once, with no request data and no room for a
    // reply.
    case HandleIoctl:
      EXPECT_EQ(calls[0].code, kResetIoctl);
      EXPECT_EQ(fixture.trace().CallsOf(sim::kOpControl, kResetIoctl).size(), 1u);
      EXPECT_EQ(calls[0].requestLength, 0u);
      EXPECT_EQ(calls[0].capacity, 0u);
      break;
    // On the VxD a status request goes out before the reset, so the reset is the second call here
    // and not the first.
    case VxdIoctl:
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[0].code, kStatusIoctl);
      EXPECT_EQ(calls[1].code, kResetIoctl);
      break;
  }
  EXPECT_EQ(fixture.trace().ViolationCount(), 0u) << fixture.trace().Dump();
}

// Type words 0 and 2 expect the same method, so of the values tried only 1 selects the port
// protocol. The win95 row with a lent handle expects open state 1, which shows that the handle is
// ignored there.
INSTANTIATE_TEST_SUITE_P(
    OsClasses, AccessMethodChoiceTest,
    ::testing::Values(
        // Windows 95: the library's own VxD, whatever the host lent.
        OsCase{"win95", false, 1, 1, VxdIoctl, 1}, OsCase{"win95", true, 1, 1, VxdIoctl, 1},
        // Windows 98 and NT 5 or later: the lent handle, by its type word.
        OsCase{"win98", true, 1, 1, PortProtocol, 2}, OsCase{"win98", true, 0, 1, HandleIoctl, 2},
        OsCase{"win98", true, 2, 1, HandleIoctl, 2}, OsCase{"win98", false, 1, 0, 0, 0},
        OsCase{"win2k", true, 1, 1, PortProtocol, 2}, OsCase{"win2k", true, 0, 1, HandleIoctl, 2},
        OsCase{"win2k", true, 2, 1, HandleIoctl, 2}, OsCase{"win2k", false, 2, 0, 0, 0},
        OsCase{"win10", true, 1, 1, PortProtocol, 2}, OsCase{"win10", true, 2, 1, HandleIoctl, 2},
        // NT 4: not supported, even with a handle.
        OsCase{"nt4", true, 1, 0, 0, 0}, OsCase{"nt4", false, 1, 0, 0, 0}),
    OsCaseName);

// Pins the values other tests start from, such as handle type 1 and the port protocol before any
// open.
TEST(HandleLending, FreshValues) {
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_library.transport.channel.vxdHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_library.transport.channel.channelMutex, platform::kNullHandle);
  EXPECT_EQ(g_library.transport.channel.handleType, 1u);
  EXPECT_EQ(g_library.transport.channel.handleRegistered, 0u);
  EXPECT_EQ(GetAccessMethod(g_library.transport), PortProtocol);
  // 77 is a marker: with no handle registered, CallerHandlePresent must return 0 and leave the
  // output alone. Had it stored the default type, out would read 1.
  uint64_t out = 77;
  EXPECT_EQ(CallerHandlePresent(g_library.transport, &out), 0u);
  EXPECT_EQ(out, 77u);
}

// 11 and 12 are plain numbers, not open devices. That is enough here, because lending stores the
// value without trying it.
TEST(HandleLending, SecondHandleRefusedUntilTheFirstIsCleared) {
  const auto first = reinterpret_cast<void*>(uintptr_t{11});
  const auto second = reinterpret_cast<void*>(uintptr_t{12});
  EXPECT_EQ(LD_SetIOHandle(first, 2), 1);
  // The refusal must leave both halves of the first lending in place: handle 11 with type 2, not a
  // mix of 11 and the new type 1.
  EXPECT_EQ(LD_SetIOHandle(second, 1), 0);
  EXPECT_EQ(g_library.transport.channel.callerHandle, 11u);
  EXPECT_EQ(g_library.transport.channel.handleType, 2u);
  uint64_t type = 0;
  EXPECT_EQ(CallerHandlePresent(g_library.transport, &type), 1u);
  EXPECT_EQ(type, 2u);

  EXPECT_EQ(LD_ClearIOHandle(), 1);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_library.transport.channel.handleRegistered, 0u);
  EXPECT_EQ(CallerHandlePresent(g_library.transport, &type), 0u);

  EXPECT_EQ(LD_SetIOHandle(second, 1), 1);
  EXPECT_EQ(g_library.transport.channel.callerHandle, 12u);
  EXPECT_EQ(g_library.transport.channel.handleType, 1u);
}

TEST(HandleLending, InvalidHandleIsAcceptedSilently) {
  // Raised by hand so that the last check can tell this path from a real lending, which would
  // reset the error to 0. Likewise type 2 is passed but the stored type stays 1.
  g_library.transport.pendingError = 1;
  EXPECT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(platform::kInvalidHandle), 2), 1);
  EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_library.transport.channel.handleRegistered, 0u);
  EXPECT_EQ(g_library.transport.channel.handleType, 1u);
  EXPECT_EQ(g_library.transport.pendingError, 1u) << "nothing changes";
}

TEST(HandleLending, LendingClearsThePendingError) {
  g_library.transport.pendingError = 1;
  EXPECT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(uintptr_t{5}), 1), 1);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

// Clearing goes by handleRegistered, not by the stored value, so the 9 survives although the call
// still returns 1.
TEST(HandleLending, ClearWithNothingRegisteredChangesNothing) {
  g_library.transport.channel.callerHandle = 9;  // as if stored but not registered
  EXPECT_EQ(LD_ClearIOHandle(), 1);
  EXPECT_EQ(g_library.transport.channel.callerHandle, 9u);
}

// A failure invalidates the handle but keeps it registered; a new handle is
// then accepted and the library carries on with it.
TEST(HandleLending, RelendingAfterAFailureResumesTheChannel) {
  for (const AccessKind kind : {AccessKind::StillImage, AccessKind::PrivateIoctl}) {
    SCOPED_TRACE(simtest::AccessKindName(kind));
    simtest::SimFixture fixture;
    fixture.Start(kind);
    // Control calls keep failing until Clear, so the write below cannot reach the register; it
    // serves only to raise the pending error.
    fixture.faults().FailOp(sim::kOpControl);
    WriteRegister(g_library.transport, 40, 1);
    fixture.faults().Clear();
    EXPECT_EQ(g_library.transport.pendingError, 1u);
    EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
    EXPECT_EQ(g_library.transport.channel.handleRegistered, 1u);

    // No new open follows. The scanner has stayed open since Start, so the write and read below
    // depend on the new handle alone.
    fixture.LendHandle();
    EXPECT_EQ(g_library.transport.pendingError, 0u);
    WriteRegister(g_library.transport, 40, 0x42);
    EXPECT_EQ(ReadRegister(g_library.transport, 40), 0x42);
    EXPECT_EQ(g_library.transport.pendingError, 0u);
    // Both kinds run in one process. Closing and clearing here lets the Start of the next pass
    // lend its own handle, which would be refused while this valid one is stored.
    EXPECT_EQ(LD_CloseScanner(), 1);
    EXPECT_EQ(LD_ClearIOHandle(), 1);
  }
}

// After a close, a withdrawn or failed handle makes the next open fail.
TEST(HandleLending, OpenAfterAFailureNeedsANewHandle) {
  simtest::SimFixture fixture;
  fixture.Start(AccessKind::PrivateIoctl);
  fixture.faults().FailOp(sim::kOpControl);
  ReadRegister(g_library.transport, 3);
  fixture.faults().Clear();
  EXPECT_EQ(LD_CloseScanner(), 0) << "the close reports the pending failure";
  EXPECT_EQ(simtest::SimFixture::Status(), 1u);
  // The failure invalidated the handle and the close does not bring it back, so this open fails
  // until LendHandle supplies another.
  EXPECT_EQ(LD_OpenScanner(), 0);
  EXPECT_EQ(g_library.driver.openState, 0u);
  fixture.LendHandle();
  EXPECT_EQ(LD_OpenScanner(), 1);
}

// Withdrawing the handle while open leaves the scanner open on an invalid
// channel; closing then discards the failure, as no handle is registered.
TEST(HandleLending, CloseAfterWithdrawalDiscardsThePendingFailure) {
  for (const AccessKind kind : {AccessKind::StillImage, AccessKind::PrivateIoctl}) {
    SCOPED_TRACE(simtest::AccessKindName(kind));
    simtest::SimFixture fixture;
    fixture.Start(kind);
    EXPECT_EQ(LD_ClearIOHandle(), 1);
    EXPECT_TRUE(ScannerIsOpen());
    // Emptied so that the count of 0 after the write proves it failed inside the library, without
    // a driver call.
    fixture.trace().Clear();
    WriteRegister(g_library.transport, 40, 1);
    EXPECT_EQ(g_library.transport.pendingError, 1u);
    EXPECT_EQ(fixture.trace().CallCount(), 0u);
    // Returns 1 with status 0 although the pending error was just seen as 1. In
    // OpenAfterAFailureNeedsANewHandle, where the handle was not withdrawn, the close returns 0
    // instead.
    EXPECT_EQ(LD_CloseScanner(), 1);
    EXPECT_EQ(simtest::SimFixture::Status(), 0u);
  }
}

// A lent value that is no device at all, and a device that goes away: the
// calls fail as transport failures, never as a crash or a hang.
TEST(BadChannel, HandleThatIsNoDeviceFailsTheFirstCall) {
  for (const uint16_t type : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(type);
    // Only the environment is set up, with no scanner. Its default OS version, win2k, makes the
    // open use the lent handle.
    simtest::SimEnvironment environment;
    // Lending succeeds even for this value; the fault shows only when the open makes its first
    // call.
    ASSERT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(uintptr_t{987654}), type), 1);
    EXPECT_EQ(LD_OpenScanner(), 0);
    EXPECT_EQ(simtest::SimFixture::Status(), 1u);
    EXPECT_EQ(g_library.transport.channel.callerHandle, platform::kInvalidHandle);
    // The close still reports the failure with 0, yet it does close the scanner, as the next check
    // shows.
    EXPECT_EQ(LD_CloseScanner(), 0);
    EXPECT_FALSE(ScannerIsOpen());
    EXPECT_EQ(LD_ClearIOHandle(), 1);
  }
}

TEST(BadChannel, DroppedConnectionFailsTransfers) {
  for (const AccessKind kind : {AccessKind::StillImage, AccessKind::PrivateIoctl}) {
    SCOPED_TRACE(simtest::AccessKindName(kind));
    simtest::SimFixture fixture;
    fixture.Start(kind);
    // The drop is tied to the next driver call, so it hits the first request of the register read
    // and not the open done by Start.
    fixture.faults().DropConnectionAtCall(fixture.NextCallIndex());
    // The failed read gives 0xFF over the port protocol but 0 over the private codes. Either could
    // be a real register value, so pendingError is what tells a caller of the failure.
    EXPECT_EQ(ReadRegister(g_library.transport, 40), kind == AccessKind::StillImage ? 0xFF : 0);
    EXPECT_EQ(g_library.transport.pendingError, 1u);
    uint8_t buffer[16];
    EXPECT_EQ(BulkRead(g_library.transport, buffer, sizeof buffer, 0), 0u);
    EXPECT_EQ(LD_CloseScanner(), 0);
    EXPECT_EQ(LD_ClearIOHandle(), 1);
  }
}

TEST(VxdChannel, SecondOpenReusesTheVxdAndCreatesTheMutexAnew) {
  simtest::SimFixture fixture;
  fixture.Start(AccessKind::Vxd);
  // Remembered to show that the later open uses this same handle rather than opening the VxD
  // again.
  const platform::Handle vxd = g_library.transport.channel.vxdHandle;
  ASSERT_NE(vxd, platform::kInvalidHandle);
  EXPECT_NE(g_library.transport.channel.channelMutex, platform::kNullHandle);
  EXPECT_EQ(LD_CloseScanner(), 1);
  // The mutex lives from open to close, while the VxD handle outlasts the close. Code running
  // between two opens can therefore find a valid vxdHandle with no mutex.
  EXPECT_EQ(g_library.transport.channel.channelMutex, platform::kNullHandle);
  EXPECT_EQ(g_library.transport.channel.vxdHandle, vxd) << "the VxD stays open";
  EXPECT_EQ(g_library.transport.channel.accessMethod, uint32_t{VxdIoctl}) << "kept after a close";

  fixture.trace().Clear();
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.transport.channel.vxdHandle, vxd);
  EXPECT_NE(g_library.transport.channel.channelMutex, platform::kNullHandle);
  // A round trip through register 40 shows that the kept handle still works, not just that its
  // number is unchanged.
  WriteRegister(g_library.transport, 40, 9);
  EXPECT_EQ(ReadRegister(g_library.transport, 40), 9);
}

// No scanner is started, so the private device directory holds no VxD to open. The version must be
// set to win95, because under the default win2k the open would not look for one.
TEST(VxdChannel, MissingVxdFailsTheOpen) {
  simtest::SimEnvironment environment;
  environment.SetOsVersion("win95");
  EXPECT_EQ(LD_OpenScanner(), 0);
  EXPECT_EQ(simtest::SimFixture::Status(), 1u);
  EXPECT_EQ(g_library.transport.channel.vxdHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_library.driver.openState, 0u);
}

}  // namespace
}  // namespace zelto
