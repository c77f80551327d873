// The wrapper patterns and the fold, on the driver state alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/library.h"
#include "api/export_patterns.h"
#include "zeltold.h"

namespace zelto {
namespace {

// Stands in for the work of an export. The tests read the call count afterwards, so a pattern has
// to run this very object and not a copy.
struct Counted {
  int calls = 0;
  int32_t result = 1;
  int32_t operator()() {
    ++calls;
    return result;
  }
};

// A pending transport error overrides the result: 1 becomes 0, the code becomes 1 and the pending
// error is consumed. With none pending, both the result and the code pass through.
TEST(Fold, MovesThePendingErrorIntoTheCode) {
  g_library.driver.lastErrorCode = 4;
  EXPECT_EQ(Fold(1), 1);
  EXPECT_EQ(g_library.driver.lastErrorCode, 4u) << "no pending error: the code stays";
  g_library.transport.pendingError = 1;
  EXPECT_EQ(Fold(1), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

// The first read expects 0 without setting it, so it needs library state that nothing has changed
// yet. Asking for the status must neither consume a pending error nor clear the code, or the query
// would alter what it reports.
TEST(GetScannerStatus, FreshLoadReportsZeroAndNeverFolds) {
  uint32_t code = 99;
  EXPECT_EQ(LD_GetScannerStatus(&code), 1);
  EXPECT_EQ(code, 0u);
  g_library.driver.lastErrorCode = 5;
  g_library.transport.pendingError = 1;
  EXPECT_EQ(LD_GetScannerStatus(&code), 1);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  EXPECT_EQ(g_library.driver.lastErrorCode, 5u);
}

// The library starts closed, so no state is set here. The pending error is planted to tell the
// variants apart: two leave it for a later export, the third consumes it.
TEST(GuardedPatterns, ClosedScannerSetsCodeOneWithoutWorkOrFold) {
  g_library.transport.pendingError = 1;
  g_library.driver.lastErrorCode = 7;
  Counted work;
  EXPECT_EQ(Guarded(work), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
  EXPECT_EQ(g_library.transport.pendingError, 1u) << "no fold on the closed path";
  EXPECT_EQ(GuardedEarlyReturns([] { return uint32_t{0}; }), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
  EXPECT_EQ(work.calls, 0);
  EXPECT_EQ(g_library.transport.pendingError, 1u);

  EXPECT_EQ(GuardedFoldWhenClosed(work), 0);
  EXPECT_EQ(work.calls, 0);
  EXPECT_EQ(g_library.transport.pendingError, 0u) << "this variant folds when closed";
}

TEST(GuardedPatterns, OpenScannerClearsTheCodeAndFolds) {
  // Setting the state is enough for the patterns to see an open scanner, so no device is needed.
  g_library.driver.openState = 2;
  g_library.driver.lastErrorCode = 7;
  Counted work;
  EXPECT_EQ(Guarded(work), 1);
  EXPECT_EQ(g_library.driver.lastErrorCode, 0u);
  // A result of 0 without a pending error is passed on with the code still 0, so a failing export
  // does not always carry a code.
  work.result = 0;
  EXPECT_EQ(Guarded(work), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 0u);

  work.result = 1;
  Counted raising{0, 1};
  auto failing = [&] {
    // Raised during the work, after the code was cleared, so the code of 1 can only come from the
    // fold.
    g_library.transport.pendingError = 1;
    return raising();
  };
  EXPECT_EQ(Guarded(failing), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
  EXPECT_EQ(work.calls, 2);
}

// An error of the work itself sets its own code and leaves a pending
// transport failure for the next export that folds.
TEST(GuardedPatterns, EarlyReturnKeepsThePendingError) {
  // State 1 counts as open just as state 2 does in the test above.
  g_library.driver.openState = 1;
  // Here the work returns an error code and not a result: 0 means success, and anything else
  // becomes the last error code while the export returns 0.
  EXPECT_EQ(GuardedEarlyReturns([] {
              g_library.transport.pendingError = 1;
              return uint32_t{4};
            }),
            0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 4u);
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  // The work succeeds, but the error left by the previous call is folded now, so this call returns
  // 0 with code 1. The call after it finds nothing pending and succeeds.
  EXPECT_EQ(GuardedEarlyReturns([] { return uint32_t{0}; }), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
  EXPECT_EQ(GuardedEarlyReturns([] { return uint32_t{0}; }), 1);
  EXPECT_EQ(g_library.driver.lastErrorCode, 0u);
}

// Both variants run the work on a closed scanner and keep the earlier code. They differ in the
// fold: the same pending error passes through the plain one unnoticed and makes the other return
// 0.
TEST(UnguardedPatterns, NoClearNoOpenCheck) {
  g_library.driver.lastErrorCode = 3;
  Counted work;
  EXPECT_EQ(Unguarded(work), 1);
  EXPECT_EQ(work.calls, 1);
  EXPECT_EQ(g_library.driver.lastErrorCode, 3u);
  g_library.transport.pendingError = 1;
  EXPECT_EQ(Plain(work), 1);
  EXPECT_EQ(g_library.transport.pendingError, 1u) << "plain never folds";
  EXPECT_EQ(Unguarded(work), 0);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
}

// The fold runs after the lock is released, and the lock is held for the work.
TEST(LockedPattern, WorkRunsInsideTheLockAndTheFoldAfterIt) {
  // Set before the call, so the work can tell whether it was folded too early.
  g_library.transport.pendingError = 1;
  bool foldedInside = false;
  EXPECT_EQ(Locked([&] {
              foldedInside = g_library.transport.pendingError == 0;
              return int32_t{1};
            }),
            0);
  EXPECT_FALSE(foldedInside);
  EXPECT_EQ(g_library.driver.lastErrorCode, 1u);
}

TEST(LockedPattern, ExcludesAnotherHolderOfThePanelLock) {
  // 0 means the work has not started, 1 that it is running under the lock, 2 that it is finished.
  std::atomic<int> stage{0};
  std::atomic<bool> otherSawWorkRunning{false};
  // Waits for the work to hold the lock before trying to take it. Otherwise this thread could get
  // in first and prove nothing.
  std::thread other([&] {
    while (stage.load() == 0) std::this_thread::yield();
    EnterPanelLock();
    otherSawWorkRunning = stage.load() == 1;
    LeavePanelLock();
  });
  EXPECT_EQ(Locked([&] {
              stage = 1;
              // Give the other thread every chance to get in if it could.
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              // Set while the lock is still held, so a thread that was properly kept out can only
              // see 2.
              stage = 2;
              return int32_t{1};
            }),
            1);
  // The flag is final only once the other thread has ended.
  other.join();
  EXPECT_FALSE(otherSawWorkRunning.load());
}

}  // namespace
}  // namespace zelto
