// The exports that calibrate, start, read and end a scan.
#include <cstdint>

#include "api/export_patterns.h"
#include "api/library.h"
#include "api/monitor.h"
#include "calibration/afe_calibration.h"
#include "scan/scan_request.h"
#include "scan/scan_state.h"
#include "zeltold.h"

using zelto::g_library;

extern "C" ZELTO_API int32_t ZELTO_CALL LD_DeviceInit(void) {
  return zelto::GuardedFoldWhenClosed([]() -> int32_t {
    // A capture must never run beside a scan that still holds the engine and
    // the work buffer: stop that scan first, as LD_StopScan would.
    if (zelto::ScanBuffersHeld(g_library.scan)) zelto::StopScanSequence(g_library.scan);
    const zelto::StartResult result =
        zelto::CalibrateAfe(g_library.calibration, g_library.scan.workBuffer);
    if (result == zelto::StartResult::Done) return 1;
    g_library.driver.lastErrorCode = zelto::ErrorCodeFor(result);
    return 0;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_SetScanParameter(ScanParameterBlock* block) {
  return zelto::GuardedEarlyReturns([&]() -> uint32_t {
    const uint32_t error = zelto::ApplyScanRequest(g_library.scan, block);
    if (error == 0) zelto::ResetMonitorTotal();
    return error;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_ReadScan(void* buffer, uint32_t lineCount) {
  return zelto::GuardedEarlyReturns([&]() -> uint32_t {
    zelto::CountReadRequest(lineCount);
    return zelto::ReadScanLines(g_library.scan, buffer, lineCount);
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_StopScan(void) {
  // Closed: code 1, yet the call succeeds unless a transport failure is
  // pending. Open: the stop sequence, and a pending failure is reported in
  // the code while the call still returns 1.
  if (!zelto::EnterGuarded()) return zelto::Fold(1);
  zelto::StopScanSequence(g_library.scan);
  zelto::Fold(1);
  return 1;
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_ResetScanner(void* ignored) {
  (void)ignored;
  return zelto::Guarded([]() -> int32_t {
    zelto::StopScanSequence(g_library.scan);
    return 1;
  });
}
