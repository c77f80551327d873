// The millisecond tick counter, and its test seam in the tests' build.
#include <time.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/test_seams.h"

namespace platform {
#if ZELTO_TEST_SEAMS
namespace {
std::atomic<test::TickSource> g_tickSource{nullptr};
}  // namespace
#endif

uint32_t TickCount() {
#if ZELTO_TEST_SEAMS
  if (test::TickSource source = g_tickSource.load(); source != nullptr) return source();
#endif
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(milliseconds);
}

#if ZELTO_TEST_SEAMS
namespace test {
void SetTickSource(TickSource source) { g_tickSource.store(source); }
}  // namespace test
#endif

}  // namespace platform
