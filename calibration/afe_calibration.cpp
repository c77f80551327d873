/*
 * Settles the analog offset and gain of each colour channel by capturing, measuring and correcting
 * in turn. CalibrateAfeWith resets the codes, allocates one set of sample arrays that every
 * capture overwrites, and runs one of two strategies. Measurements must therefore be taken before
 * the next capture. Offsets come from mode 1 captures and are corrected before the mode 2 captures
 * that measure white. A failed capture ends the run at once, leaving the codes written so far in
 * the chip settings.
 */
#include "calibration/afe_calibration.h"

#include "calibration/capture_scan.h"
#include "calibration/channel_arrays.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/platform.h"

namespace zelto {

namespace {

constexpr uint32_t kWidth = kCalibrationWidth;
constexpr uint32_t kFirstOffsetStartLine = 96;
constexpr uint32_t kLaterStartLine = 1;
constexpr uint32_t kNormalMaxPass = 3;

StartResult Capture(const AfeCapture& capture, ChannelArrays& arrays, uint32_t startLine,
                 uint16_t linePeriod, uint32_t captureMode) {
  return capture.capture(capture.context, arrays.channel[0], arrays.channel[1], arrays.channel[2],
                         startLine, linePeriod, captureMode);
}

// Measures the dark levels into calibration.darkLevel and returns whether
// any channel lies outside the band.
bool MeasureDarkLevels(Calibration& calibration, const ChannelArrays& arrays, bool outOfRange[3]) {
  bool any = false;
  for (int c = 0; c < 3; ++c) {
    const int32_t dark = MeasureDarkLevel(arrays.channel[c]);
    calibration.darkLevel[c] = static_cast<uint32_t>(dark);
    outOfRange[c] = !DarkLevelInRange(dark);
    any = any || outOfRange[c];
  }
  return any;
}

void Finish(Chip& chip) {
  // Clearing the flags first drops the run bit that the capture set, so the call below stops the
  // engine.
  chip.settings.startFlags = 0;
  StartStopEngine(chip);
}

StartResult NormalStrategy(Calibration& calibration, const AfeCapture& capture,
                           ChannelArrays& arrays) {
  ScanSettings& s = calibration.chip.settings;
  uint32_t pass = 0;
  bool first = true;
  for (;;) {
    StartResult result = Capture(capture, arrays, first ? kFirstOffsetStartLine : kLaterStartLine,
                              kDefaultLinePeriod, 1);
    if (result != StartResult::Done) return result;
    bool outOfRange[3];
    const bool anyOut = MeasureDarkLevels(calibration, arrays, outOfRange);
    // The first round can't end here even with all dark levels in band, because no gain has been
    // set yet.
    if (!first && !anyOut) break;
    // Checked after measuring and before correcting, so darkLevel describes the final codes. At
    // most four offset captures and three white captures run, and levels still out of band are
    // then accepted.
    if (pass >= kNormalMaxPass) break;
    for (int c = 0; c < 3; ++c) {
      if (first || outOfRange[c]) {
        s.afeOffset[c] = CorrectOffset(s.afeOffset[c], static_cast<int32_t>(calibration.darkLevel[c]));
      }
    }

    result = Capture(capture, arrays, kLaterStartLine, kDefaultLinePeriod, 2);
    if (result != StartResult::Done) return result;
    int32_t peak[3];
    for (int c = 0; c < 3; ++c) peak[c] = MeasurePeak(arrays.channel[c]);
    // All three peaks are checked before any gain changes, since CorrectGain needs a nonzero peak.
    for (int c = 0; c < 3; ++c) {
      if (peak[c] == 0) return StartResult::NoWhite;
    }
    for (int c = 0; c < 3; ++c) s.afeGain[c] = CorrectGain(s.afeGain[c], peak[c]);
    ++pass;
    first = false;
  }
  Finish(calibration.chip);
  return StartResult::Done;
}

StartResult QualityStrategy(Calibration& calibration, const AfeCapture& capture,
                            ChannelArrays& arrays) {
  ScanSettings& s = calibration.chip.settings;
  calibration.storedLinePeriod = kDefaultLinePeriod;
  StartResult result = Capture(capture, arrays, kFirstOffsetStartLine, kDefaultLinePeriod, 1);
  if (result != StartResult::Done) return result;
  bool outOfRange[3];
  MeasureDarkLevels(calibration, arrays, outOfRange);
  for (int c = 0; c < 3; ++c) {
    // Offsets are corrected once, without a second dark capture, so darkLevel keeps the reading
    // from before this correction.
    s.afeOffset[c] = CorrectOffset(s.afeOffset[c], static_cast<int32_t>(calibration.darkLevel[c]));
  }

  uint32_t low = kSearchLowPeriod;
  uint32_t high = kSearchHighPeriod;
  // Bisects the line period until green peaks within 3768..3832. The first try is 6488 (midpoint
  // 6489, rounded down to 8); a green peak of 3900 there makes 6488 the upper bound, and 5944
  // follows. If the steps run out, the last period stands.
  for (uint32_t step = 0; step < kSearchMaxSteps; ++step) {
    const uint16_t period = SearchPeriod(low, high);
    calibration.storedLinePeriod = period;
    result = Capture(capture, arrays, kLaterStartLine, period, 2);
    if (result != StartResult::Done) return result;
    const int32_t green = MeasurePeak(arrays.channel[1]);
    if (green > kSearchPeakHighest) {
      // The bound comes from the stored period because the capture may have rounded the requested
      // one.
      high = calibration.storedLinePeriod;
    } else if (green < kSearchPeakLowest) {
      low = calibration.storedLinePeriod;
    } else {
      break;
    }
  }

  // The arrays still hold the search's last capture, so red and blue are measured at the settled
  // period. Green keeps its start gain.
  const int32_t redPeak = MeasurePeak(arrays.channel[0]);
  const int32_t bluePeak = MeasurePeak(arrays.channel[2]);
  if (redPeak == 0 || bluePeak == 0) return StartResult::NoWhite;
  s.afeGain[0] = QualityGain(redPeak);
  s.afeGain[2] = QualityGain(bluePeak);
  Finish(calibration.chip);
  return StartResult::Done;
}

// The real capture: CaptureCalibrationScan with the calibration's state.
struct RealCaptureContext {
  Calibration& calibration;
  WorkBuffer& workBuffer;
};

StartResult RealCapture(void* context, int16_t* red, int16_t* green, int16_t* blue,
                        uint32_t startLine, uint16_t linePeriod, uint32_t captureMode) {
  auto& real = *static_cast<RealCaptureContext*>(context);
  // Width times lines must not exceed kAfeCaptureSamples, the size of each array: 5300 * 20 =
  // 106000.
  return CaptureCalibrationScan(real.calibration, real.workBuffer, red, green, blue, kWidth,
                                kAfeCaptureLines, startLine, linePeriod, captureMode, 1, 0);
}

}  // namespace

StartResult CalibrateAfeWith(Calibration& calibration, const AfeCapture& capture) {
  ScanSettings& s = calibration.chip.settings;
  // Quality mode relies on this reset, as it never writes the green gain itself.
  for (int c = 0; c < 3; ++c) {
    s.afeOffset[c] = kAfeStartOffset;
    s.afeGain[c] = kAfeStartGain;
  }
  ChannelArrays arrays;
  if (!arrays.Allocate(kAfeCaptureSamples)) return StartResult::NoMemory;
  return calibration.qualityMode != 0 ? QualityStrategy(calibration, capture, arrays)
                                      : NormalStrategy(calibration, capture, arrays);
}

StartResult CalibrateAfe(Calibration& calibration, WorkBuffer& workBuffer) {
  // The context can live on the stack because captures run only within the call below.
  RealCaptureContext context{calibration, workBuffer};
  return CalibrateAfeWith(calibration, AfeCapture{RealCapture, &context});
}

}  // namespace zelto
