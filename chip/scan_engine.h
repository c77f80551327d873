// Engine programming, start and stop.
#pragma once

#include <cstdint>

#include "chip/chip.h"

namespace zelto {

// Writes the whole of chip.settings to the controller. Returns 1, or 0 when
// waitReady is 1 and the engine did not report ready within 30,000 ms.
int32_t ProgramScanEngine(Chip& chip, uint32_t waitReady);

// Starts the programmed engine (settings.startFlags bit 0x08 set) or stops
// and idles it.
void StartStopEngine(Chip& chip);

// The stop a calibration capture ends with: the engine stop of
// StartStopEngine without its setting of register 2 bit 0x80 (run bit off,
// start bits 0x20 and 0x10 off, register 3 engine-enable off and idle on).
void StopCaptureEngine(Chip& chip);

}  // namespace zelto
