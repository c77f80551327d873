// The exports that pull image lines and end a scan.
#include <cstdint>

#include "api/driver_state.h"
#include "api/export_patterns.h"
#include "api/monitor.h"
#include "scan/resampling.h"
#include "scan/scan_state.h"
#include "scan/zoom.h"
#include "zeltold.h"

namespace zelto {

namespace {

constexpr uint32_t kReadFailedCode = ZELTO_ERR_READ_FAILED;

uint32_t ReadScanWork(void* buffer, uint32_t lineCount) {
  CountReadRequest(lineCount);
  // With no scan running there is no stream to read from: refuse, leaving
  // the buffer and the device alone.
  if (g_reading.scanRunning == 0) return kReadFailedCode;
  uint8_t* output = static_cast<uint8_t*>(buffer);
  const bool zoom = g_reading.zoomOn != 0 && g_scanJob.jobMode != kModeLineArt;
  const uint16_t result = zoom ? ReadZoomedLines(output, lineCount)
                               : ReadResampledLines(output, lineCount);
  return result == 5 ? kReadFailedCode : 0;
}

}  // namespace

}  // namespace zelto

extern "C" ZELTO_API int32_t ZELTO_CALL LD_ReadScan(void* buffer, uint32_t lineCount) {
  return zelto::GuardedEarlyReturns([&]() -> uint32_t { return zelto::ReadScanWork(buffer, lineCount); });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_StopScan(void) {
  // Closed: code 1, yet the call succeeds unless a transport failure is
  // pending. Open: the stop sequence, and a pending failure is reported in
  // the code while the call still returns 1.
  if (!zelto::EnterGuarded()) return zelto::Fold(1);
  zelto::StopScanSequence();
  zelto::Fold(1);
  return 1;
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_ResetScanner(void* ignored) {
  (void)ignored;
  return zelto::Guarded([]() -> int32_t {
    zelto::StopScanSequence();
    return 1;
  });
}
