// Page and movable memory, and the allocation seams tests rely on.
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_seams.h"

namespace {

// Checks page blocks and movable blocks together with the counters and the injected failure that
// span both kinds. The fixture disarms any failure, zeroes the allocation count and notes how many
// blocks are live before each test, then compares the live number afterwards. A test must
// therefore free what it allocates, and a free that should be refused is caught if it changes the
// count.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::FailAllocationAt(0);
    platform::test::ResetAllocationCount();
    live_ = platform::test::LiveAllocations();
  }
  void TearDown() override {
    // A failure armed but not yet fired would otherwise hit an allocation in a later test.
    platform::test::FailAllocationAt(0);
    EXPECT_EQ(platform::test::LiveAllocations(), live_);
  }
  int64_t live_ = 0;
};

TEST_F(Memory, PagesArePageAlignedZeroedAndWholePages) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One byte over a page takes two: with 4096-byte pages, 4097 rounds up to 8192, which is why the
  // checks below cover 2 * page bytes.
  auto* block = static_cast<uint8_t*>(platform::AllocatePages(page + 1));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % page, 0u);
  for (std::size_t i = 0; i < 2 * page; ++i) ASSERT_EQ(block[i], 0) << i;
  std::memset(block, 0xA5, 2 * page);  // the rounded-up tail is ours too
  EXPECT_EQ(platform::test::LiveAllocations(), live_ + 1);
  platform::FreePages(block);
  platform::FreePages(nullptr);
  EXPECT_EQ(platform::AllocatePages(0), nullptr);
}

TEST_F(Memory, FreeingAPointerNeverHandedOutIsRefused) {
  auto* block = static_cast<uint8_t*>(platform::AllocatePages(100));
  ASSERT_NE(block, nullptr);
  platform::FreePages(block + 8);
  // This write would fault if the refused free had unmapped the block.
  block[0] = 1;  // still mapped
  platform::FreePages(block);
  platform::FreePages(block);  // a second free is refused, not a crash
}

TEST_F(Memory, MovableBlocksLockUnlockAndFindTheirHandle) {
  platform::GlobalMemory memory = platform::GlobalAllocateZeroed(300);
  ASSERT_NE(memory, 0u);
  auto* data = static_cast<uint8_t*>(platform::GlobalLockMemory(memory));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(data[i], 0);
  std::memset(data, 7, 300);
  EXPECT_EQ(platform::GlobalHandleOf(data), memory);
  // Only the start address leads back to the handle, not one inside the block.
  EXPECT_EQ(platform::GlobalHandleOf(data + 1), 0u);
  // Locked twice: the first unlock leaves it locked, the second ends it.
  EXPECT_EQ(platform::GlobalLockMemory(memory), data);
  EXPECT_TRUE(platform::GlobalUnlockMemory(memory));
  EXPECT_FALSE(platform::GlobalUnlockMemory(memory));
  // An unlock returns false both when it drops the last lock and when there was none to drop. The
  // last error tells them apart: with two locks the results are true, false with 0, then false
  // with kErrorNotLocked.
  EXPECT_EQ(platform::LastError(), 0u);
  EXPECT_FALSE(platform::GlobalUnlockMemory(memory));
  EXPECT_EQ(platform::LastError(), platform::kErrorNotLocked);
  platform::GlobalFreeMemory(memory);
  EXPECT_EQ(platform::GlobalLockMemory(memory), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  // The stale address is only looked up here, never read through.
  EXPECT_EQ(platform::GlobalHandleOf(data), 0u);
  platform::GlobalFreeMemory(memory);
  platform::GlobalFreeMemory(0);
}

TEST_F(Memory, FailsExactlyTheChosenAllocationOfEitherKind) {
  // The count runs over both kinds: one page block, one movable block, then the second movable
  // block is number 3 and fails.
  platform::test::FailAllocationAt(3);
  void* first = platform::AllocatePages(10);
  platform::GlobalMemory second = platform::GlobalAllocateZeroed(10);
  // Cleared so that the error read after the next call must come from that call.
  platform::SetLastError(0);
  platform::GlobalMemory third = platform::GlobalAllocateZeroed(10);
  EXPECT_EQ(platform::LastError(), platform::kErrorNotEnoughMemory);
  void* fourth = platform::AllocatePages(10);
  void* fifth = platform::AllocatePages(10);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(third, 0u);
  EXPECT_NE(fourth, nullptr);
  EXPECT_NE(fifth, nullptr);  // one failure only
  // The failed attempt is counted too, so five attempts leave four live blocks.
  EXPECT_EQ(platform::test::AllocationCount(), 5u);
  EXPECT_EQ(platform::test::LiveAllocations(), live_ + 4);
  platform::FreePages(first);
  platform::GlobalFreeMemory(second);
  platform::FreePages(fourth);
  platform::FreePages(fifth);

  platform::test::ResetAllocationCount();
  EXPECT_EQ(platform::test::AllocationCount(), 0u);
  platform::test::FailAllocationAt(1);
  EXPECT_EQ(platform::AllocatePages(10), nullptr);
  platform::test::FailAllocationAt(2);
  platform::test::FailAllocationAt(0);  // switched off before it fired
  // Two allocations follow so that the cancelled failure would show whichever of them it was due
  // to hit.
  void* a = platform::AllocatePages(10);
  void* b = platform::AllocatePages(10);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  platform::FreePages(a);
  platform::FreePages(b);
}

}  // namespace
