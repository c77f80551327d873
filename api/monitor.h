// The two monitor counters of the scanning path.
//
// They live in a data section of their own, named MONITOR_, so that a tool
// looking at the loaded module can find them by section name. The name has
// eight characters, the most a PE section name can carry.
#pragma once

#include <cstdint>

namespace zelto {

struct MonitorCounters {
  // Lines requested by LD_ReadScan since the last successful LD_SetScanParameter.
  uint32_t linesRequested;
  // The line count of the last LD_ReadScan call.
  uint32_t lastLineCount;
};

extern MonitorCounters g_monitor;

// LD_SetScanParameter, at the end of a successful call.
inline void ResetMonitorTotal() { g_monitor.linesRequested = 0; }

// LD_ReadScan, on an open scanner, before it reads anything.
inline void CountReadRequest(uint32_t lineCount) {
  g_monitor.linesRequested += lineCount;
  g_monitor.lastLineCount = lineCount;
}

}  // namespace zelto
