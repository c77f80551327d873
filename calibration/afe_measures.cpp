/*
 * Reduces a captured channel to a dark level and a white peak, then turns those into new offset
 * and gain codes or the next line period to try. It is integer arithmetic with no state kept, so
 * the caller decides the order of captures and corrections.
 */
#include "calibration/afe_calibration.h"

namespace zelto {

namespace {

constexpr uint32_t kWidth = 5300;
constexpr uint32_t kDarkFirstPixel = 30;
constexpr uint32_t kDarkPixels = 30;
constexpr uint32_t kPeakFirstLine = 10;
constexpr uint32_t kPeakLines = 10;
constexpr int32_t kFullScalePercent = 4095 * 100;
constexpr int32_t kQualityTargetPercent = 3800 * 100;
constexpr int32_t kQualityClipPeak = 4000;

}  // namespace

int32_t MeasureDarkLevel(const int16_t* samples) {
  int32_t sum = 0;
  for (uint32_t l = 0; l < kAfeCaptureLines; ++l) {
    for (uint32_t x = kDarkFirstPixel; x < kDarkFirstPixel + kDarkPixels; ++x) {
      sum += samples[l * kWidth + x];
    }
  }
  return sum / static_cast<int32_t>(kAfeCaptureLines * kDarkPixels);
}

int32_t MeasurePeak(const int16_t* samples) {
  int32_t sum = 0;
  // With one maximum per line, a single bright sample can shift the mean by only a tenth of its
  // excess.
  for (uint32_t l = kPeakFirstLine; l < kPeakFirstLine + kPeakLines; ++l) {
    int32_t largest = samples[l * kWidth];
    for (uint32_t x = 1; x < kWidth; ++x) {
      if (samples[l * kWidth + x] > largest) largest = samples[l * kWidth + x];
    }
    sum += largest;
  }
  return sum / static_cast<int32_t>(kPeakLines);
}

uint8_t CorrectOffset(uint8_t offset, int32_t darkLevel) {
  // The division truncates toward zero, so a deviation under 10 changes nothing; a level of 150
  // adds 5 codes.
  return static_cast<uint8_t>(offset + (darkLevel - kDarkTarget) / 10);
}

uint8_t CorrectGain(uint8_t gain, int32_t peak) {
  // 4095 works out at exactly 100 percent, which would give no step, so it has its own case; 2000
  // gives 204 percent and adds 4.
  if (peak == 4095) return static_cast<uint8_t>(gain - 1);
  const int32_t percent = static_cast<int32_t>(static_cast<uint32_t>(kFullScalePercent) /
                                               static_cast<uint32_t>(peak));
  return static_cast<uint8_t>(gain + (percent - 100) / 25);
}

uint8_t QualityGain(int32_t peak) {
  if (peak > kQualityClipPeak) return 1;
  // A peak of 1900 gives 200 percent and gain 6.
  const int32_t percent = static_cast<int32_t>(static_cast<uint32_t>(kQualityTargetPercent) /
                                               static_cast<uint32_t>(peak));
  return static_cast<uint8_t>((percent - 100) / 25 + 2);
}

uint16_t SearchPeriod(uint32_t low, uint32_t high) {
  // 5408 and 7571 give 811 * 8 = 6488.
  return static_cast<uint16_t>(((low + high) / 16) * 8);
}

bool DarkLevelInRange(int32_t darkLevel) {
  return darkLevel >= kDarkLowest && darkLevel <= kDarkHighest;
}

}  // namespace zelto
