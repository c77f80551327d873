// The millisecond tick counter and its test seam.
#include <time.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/test_seams.h"

namespace platform {
namespace {
std::atomic<test::TickSource> g_tickSource{nullptr};
}  // namespace

uint32_t TickCount() {
  if (test::TickSource source = g_tickSource.load(); source != nullptr) return source();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(milliseconds);
}

namespace test {
void SetTickSource(TickSource source) { g_tickSource.store(source); }
}  // namespace test

}  // namespace platform
