// The tick counter and its replaceable source.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_seams.h"

namespace {

uint32_t g_fakeTicks = 0;
uint32_t FakeTicks() { return g_fakeTicks; }

TEST(TickCount, ReplaceableSourceIsUsedUntilRestored) {
  platform::test::SetTickSource(&FakeTicks);
  g_fakeTicks = 0xFFFFFFF0u;
  EXPECT_EQ(platform::TickCount(), 0xFFFFFFF0u);
  g_fakeTicks = 5;
  EXPECT_EQ(platform::TickCount(), 5u);
  platform::test::SetTickSource(nullptr);
  // Back on the real clock: counts milliseconds, not the fake's values.
  uint32_t before = platform::TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint32_t elapsed = platform::TickCount() - before;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 60000u);
}

}  // namespace
