// The calibration capture: a short 600-per-inch colour scan of the
// calibration area, read line by line straight from the controller and
// unpacked into three arrays of 12-bit samples.
#pragma once

#include <cstdint>

#include "calibration/calibration_result.h"
#include "calibration/work_buffer.h"

namespace zelto {

// The line period every capture uses unless the quality-mode search chose
// another one.
inline constexpr uint16_t kDefaultLinePeriod = 5408;
// Pixels of the 600-per-inch calibration line.
inline constexpr uint32_t kCalibrationWidth = 5300;

// Bytes of one raw 12-bit colour line of `width` pixels: three planes of
// two samples per three bytes.
inline constexpr uint32_t RawColourLineBytes(uint32_t width) { return (width * 9) / 2; }
// Bytes of one 12-bit plane; every plane starts on a byte boundary.
inline constexpr uint32_t RawPlaneBytes(uint32_t width) { return (width * 3 + 1) / 2; }

// Unpacks one plane of `width` packed 12-bit samples: the even sample of a
// pair takes the first byte as its bits 11..4 and the second byte's high
// nibble as bits 3..0; the odd sample takes the second byte's low nibble as
// bits 11..8 and the third byte as bits 7..0.
void UnpackPlane12(const uint8_t* plane, uint32_t width, int16_t* samples);

// Captures `lineCount` lines of `width` pixels (even) starting at `startLine`
// (engine line units) with the given line period. `captureMode` 1 sets the
// capture option flag; `startFlag10` adds start flag 0x10; `waitReady` adds
// start flag 0x80 and waits for the engine's ready status. Line l, pixel x
// lands at index l * width + x of each array. The line period used (as the
// motor-table builder rounded it) is kept in calibration.storedLinePeriod.
// The capture holds `workBuffer` while it reads and frees it at the end.
// Returns Done, NoMemory (no work buffer or motor tables), NotReady or
// ReadFailed (a line read failed).
struct Calibration;
StartResult CaptureCalibrationScan(Calibration& calibration, WorkBuffer& workBuffer,
                                   int16_t* red, int16_t* green, int16_t* blue, uint32_t width,
                                   uint32_t lineCount, uint32_t startLine, uint16_t linePeriod,
                                   uint32_t captureMode, uint32_t startFlag10, uint32_t waitReady);

}  // namespace zelto
