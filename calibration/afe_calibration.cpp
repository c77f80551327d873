#include "calibration/afe_calibration.h"

#include "api/driver_state.h"
#include "api/export_patterns.h"
#include "calibration/capture_scan.h"
#include "chip/scan_settings.h"
#include "zeltold.h"
#include "platform/platform.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"

namespace zelto {

uint32_t g_darkLevel[3] = {0, 0, 0};

namespace {

constexpr uint32_t kWidth = kCalibrationWidth;
constexpr uint32_t kFirstOffsetStartLine = 96;
constexpr uint32_t kLaterStartLine = 1;
constexpr uint32_t kNormalMaxPass = 3;

// The three work arrays of one 20-line capture, freed on every path.
struct AfeArrays {
  int16_t* channel[3] = {nullptr, nullptr, nullptr};
  ~AfeArrays() {
    for (int16_t*& samples : channel) {
      if (samples != nullptr) platform::FreePages(samples);
      samples = nullptr;
    }
  }
  bool Allocate() {
    for (int16_t*& samples : channel) {
      samples = static_cast<int16_t*>(platform::AllocatePages(kAfeCaptureSamples * sizeof(int16_t)));
      if (samples == nullptr) return false;
    }
    return true;
  }
};

uint16_t Capture(const AfeCapture& capture, AfeArrays& arrays, uint32_t startLine,
                 uint16_t linePeriod, uint32_t captureMode) {
  return capture.capture(capture.context, arrays.channel[0], arrays.channel[1], arrays.channel[2],
                         startLine, linePeriod, captureMode);
}

// Measures the dark levels into g_darkLevel and returns whether any channel
// lies outside the band.
bool MeasureDarkLevels(const AfeArrays& arrays, bool outOfRange[3]) {
  bool any = false;
  for (int c = 0; c < 3; ++c) {
    const int32_t dark = MeasureDarkLevel(arrays.channel[c]);
    g_darkLevel[c] = static_cast<uint32_t>(dark);
    outOfRange[c] = !DarkLevelInRange(dark);
    any = any || outOfRange[c];
  }
  return any;
}

void Finish() {
  g_scanSettings.startFlags = 0;
  StartStopEngine();
}

uint16_t NormalStrategy(const AfeCapture& capture, AfeArrays& arrays) {
  ScanSettings& s = g_scanSettings;
  uint32_t pass = 0;
  bool first = true;
  for (;;) {
    uint16_t result = Capture(capture, arrays, first ? kFirstOffsetStartLine : kLaterStartLine,
                              kDefaultLinePeriod, 1);
    if (result != kCalibrationDone) return result;
    bool outOfRange[3];
    const bool anyOut = MeasureDarkLevels(arrays, outOfRange);
    if (!first && !anyOut) break;
    if (pass >= kNormalMaxPass) break;
    for (int c = 0; c < 3; ++c) {
      if (first || outOfRange[c]) {
        s.afeOffset[c] = CorrectOffset(s.afeOffset[c], static_cast<int32_t>(g_darkLevel[c]));
      }
    }

    result = Capture(capture, arrays, kLaterStartLine, kDefaultLinePeriod, 2);
    if (result != kCalibrationDone) return result;
    int32_t peak[3];
    for (int c = 0; c < 3; ++c) peak[c] = MeasurePeak(arrays.channel[c]);
    for (int c = 0; c < 3; ++c) {
      if (peak[c] == 0) return kCalibrationNoWhite;
    }
    for (int c = 0; c < 3; ++c) s.afeGain[c] = CorrectGain(s.afeGain[c], peak[c]);
    ++pass;
    first = false;
  }
  Finish();
  return kCalibrationDone;
}

uint16_t QualityStrategy(const AfeCapture& capture, AfeArrays& arrays) {
  ScanSettings& s = g_scanSettings;
  g_storedLinePeriod = kDefaultLinePeriod;
  uint16_t result = Capture(capture, arrays, kFirstOffsetStartLine, kDefaultLinePeriod, 1);
  if (result != kCalibrationDone) return result;
  bool outOfRange[3];
  MeasureDarkLevels(arrays, outOfRange);
  for (int c = 0; c < 3; ++c) {
    s.afeOffset[c] = CorrectOffset(s.afeOffset[c], static_cast<int32_t>(g_darkLevel[c]));
  }

  uint32_t low = kSearchLowPeriod;
  uint32_t high = kSearchHighPeriod;
  for (uint32_t step = 0; step < kSearchMaxSteps; ++step) {
    const uint16_t period = SearchPeriod(low, high);
    g_storedLinePeriod = period;
    result = Capture(capture, arrays, kLaterStartLine, period, 2);
    if (result != kCalibrationDone) return result;
    const int32_t green = MeasurePeak(arrays.channel[1]);
    if (green > kSearchPeakHighest) {
      high = g_storedLinePeriod;
    } else if (green < kSearchPeakLowest) {
      low = g_storedLinePeriod;
    } else {
      break;
    }
  }

  const int32_t redPeak = MeasurePeak(arrays.channel[0]);
  const int32_t bluePeak = MeasurePeak(arrays.channel[2]);
  if (redPeak == 0 || bluePeak == 0) return kCalibrationNoWhite;
  s.afeGain[0] = QualityGain(redPeak);
  s.afeGain[2] = QualityGain(bluePeak);
  Finish();
  return kCalibrationDone;
}

uint16_t RealCapture(void*, int16_t* red, int16_t* green, int16_t* blue, uint32_t startLine,
                     uint16_t linePeriod, uint32_t captureMode) {
  return CaptureCalibrationScan(red, green, blue, kWidth, kAfeCaptureLines, startLine, linePeriod,
                                captureMode, 1, 0);
}

// A scan's buffers are held from its start until its stop.
bool ScanBuffersHeld() {
  return g_workBuffer != nullptr || g_dataBlock.data != nullptr ||
         g_reading.lineBuffer != nullptr || g_reading.zoomLineA != nullptr ||
         g_reading.zoomLineB != nullptr || g_reading.scanRunning != 0;
}

}  // namespace

uint16_t CalibrateAfeWith(const AfeCapture& capture) {
  ScanSettings& s = g_scanSettings;
  for (int c = 0; c < 3; ++c) {
    s.afeOffset[c] = kAfeStartOffset;
    s.afeGain[c] = kAfeStartGain;
  }
  AfeArrays arrays;
  if (!arrays.Allocate()) return kCalibrationNoMemory;
  return g_driver.qualityMode != 0 ? QualityStrategy(capture, arrays)
                                   : NormalStrategy(capture, arrays);
}

uint16_t CalibrateAfe() { return CalibrateAfeWith(AfeCapture{RealCapture, nullptr}); }

uint32_t DeviceInitErrorCode(uint16_t result) {
  switch (result) {
    case kCalibrationNoMemory: return ZELTO_ERR_NO_MEMORY;
    case kCalibrationNotReady: return ZELTO_ERR_NOT_READY;
    case kCalibrationReadFailed: return ZELTO_ERR_READ_FAILED;
    case kCalibrationNoWhite: return ZELTO_ERR_NO_WHITE;
    default: return ZELTO_OK;
  }
}

}  // namespace zelto

extern "C" ZELTO_API int32_t ZELTO_CALL LD_DeviceInit(void) {
  using namespace zelto;
  return GuardedFoldWhenClosed([]() -> int32_t {
    // A capture must never run beside a scan that still holds the engine and
    // the work buffer: stop that scan first, as LD_StopScan would.
    if (ScanBuffersHeld()) StopScanSequence();
    const uint16_t result = CalibrateAfe();
    if (result == kCalibrationDone) return 1;
    g_driver.lastErrorCode = DeviceInitErrorCode(result);
    return 0;
  });
}
