// The reference calibration run at the start of every scan.
#pragma once

#include "calibration/calibration.h"
#include "calibration/calibration_result.h"
#include "calibration/work_buffer.h"

namespace zelto {

// Captures the calibration area (holding `workBuffer`) and settles the
// reference position and the shading tables in `calibration`. Returns Done,
// NoMemory, the capture's NotReady or ReadFailed, NoReferenceLine (mark not
// found and no usable stored line) or NoReferencePixel (the same for the
// pixel).
StartResult CalibrateReference(Calibration& calibration, WorkBuffer& workBuffer);

}  // namespace zelto
