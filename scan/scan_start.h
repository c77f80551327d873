// Scan start: a ScanJob becomes a running scan. Reference calibration, the
// correction image, the chip-level settings and motor tables, engine
// programming with its ready wait, the buffers of the reading path, the
// engine start and the pre-load of the first raw lines.
#pragma once

#include <cstdint>

#include "calibration/calibration_result.h"
#include "scan/scan_state.h"

namespace zelto {

// The special job's fixed window: the whole sensor line at 600 per inch.
inline constexpr uint32_t kFullWidthPixels = 5300;
// The widest window a normal job may ask for, in sensor pixels; also the
// window's end when the reference mark leaves no room left of it.
inline constexpr uint32_t kNormalWindowEnd = 5280;

// Sensor pixels (600 per inch) covered by a normal job's line:
// jobPixels x 600 / xResolution, in 64 bits so that no request wraps.
uint64_t SensorWindowPixels(uint32_t jobPixels, uint32_t xResolution);

// Runs scan start for `job` (the special full-width job when its
// jobScanMethod is 1). Reads the compression request and the 16-bit output
// flag from the session's reading values. Returns Done when the scan is
// running; NoMemory (work buffer, data block, motor or slope table, or the
// calibration's own buffers); NotReady (engine); ReadFailed (a read of image
// data); NoReferencePixel or NoReferenceLine from the reference
// calibration. The job must have at least one pixel per line and, for a
// normal job, a sensor window of at most kNormalWindowEnd pixels
// (LD_SetScanParameter refuses anything else).
StartResult StartScan(ScanSession& session, const ScanJob* job);

}  // namespace zelto
