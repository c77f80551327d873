#include "api/monitor.h"

#include <cstdint>

#include "api/export_patterns.h"
#include "zeltold.h"

namespace zelto {

// Section attributes work for both ELF and PE with GCC and Clang; the
// initialiser keeps the object out of a zero-fill section.
__attribute__((section("MONITOR_"), used)) MonitorCounters g_monitor = {0, 0};

}  // namespace zelto

extern "C" ZELTO_API int32_t ZELTO_CALL GetMonitorVariable(uint32_t* total, uint32_t* last) {
  // Nowhere to copy the counters to: nothing is stored.
  if (total == nullptr || last == nullptr) return 0;
  return zelto::Plain([&]() -> int32_t {
    *total = zelto::g_monitor.linesRequested;
    *last = zelto::g_monitor.lastLineCount;
    // The export has no meaningful result; hosts that read one get the last
    // request's line count.
    return static_cast<int32_t>(zelto::g_monitor.lastLineCount);
  });
}
