// Analog front-end calibration: offsets that put black near 100 on the 12-bit
// scale and gains that bring the calibration white close to full scale, and
// in quality mode the line period (the exposure) that does it for green.
#pragma once

#include <cstdint>

#include "calibration/calibration.h"
#include "calibration/calibration_result.h"
#include "calibration/work_buffer.h"

namespace zelto {

// One front-end capture: 20 lines of 5300 pixels.
inline constexpr uint32_t kAfeCaptureLines = 20;
inline constexpr uint32_t kAfeCaptureSamples = 5300 * kAfeCaptureLines;

inline constexpr uint8_t kAfeStartOffset = 192;
inline constexpr uint8_t kAfeStartGain = 2;
// The dark level a channel is steered to, and the band it may stay in.
inline constexpr int32_t kDarkTarget = 100;
inline constexpr int32_t kDarkLowest = 69;
inline constexpr int32_t kDarkHighest = 131;
// The quality-mode line-period search.
inline constexpr uint16_t kSearchLowPeriod = 5408;
inline constexpr uint16_t kSearchHighPeriod = 7571;
inline constexpr uint32_t kSearchMaxSteps = 8;
inline constexpr int32_t kSearchPeakLowest = 3768;
inline constexpr int32_t kSearchPeakHighest = 3832;

// Measures of one 20-line capture of one channel.
// Mean of pixels 30..59 (the sensor's optically black pixels) over all lines.
int32_t MeasureDarkLevel(const int16_t* samples);
// Mean over lines 10..19 of each line's largest sample.
int32_t MeasurePeak(const int16_t* samples);

// The corrections, in the front end's 8-bit code arithmetic (they wrap).
// A higher offset code lowers the dark level by about 10 levels per code.
uint8_t CorrectOffset(uint8_t offset, int32_t darkLevel);
// Normal mode: one gain code per 25 percentage points that full scale
// exceeds the peak, or one code down at a clipped peak. `peak` is not 0.
uint8_t CorrectGain(uint8_t gain, int32_t peak);
// Quality mode: the gain that replaces the start gain. `peak` is not 0.
uint8_t QualityGain(int32_t peak);
// The next period tried by the search: the midpoint rounded down to 8.
uint16_t SearchPeriod(uint32_t low, uint32_t high);

bool DarkLevelInRange(int32_t darkLevel);

// A capture as the front-end calibration asks for it; production passes
// CaptureCalibrationScan's arguments through, tests pass a scripted fake.
struct AfeCapture {
  StartResult (*capture)(void* context, int16_t* red, int16_t* green, int16_t* blue,
                      uint32_t startLine, uint16_t linePeriod, uint32_t captureMode);
  void* context;
};

// The calibration over a given capture: the offsets and gains land in
// calibration.chip.settings, the dark levels in calibration.darkLevel.
// Returns Done, NoMemory, the capture's NotReady or ReadFailed, or NoWhite
// (a channel's white peak was 0).
StartResult CalibrateAfeWith(Calibration& calibration, const AfeCapture& capture);

// The calibration over the real capture scan, which holds `workBuffer`.
StartResult CalibrateAfe(Calibration& calibration, WorkBuffer& workBuffer);

}  // namespace zelto
