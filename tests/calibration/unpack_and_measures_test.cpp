// The capture's 12-bit unpacking and the front-end calibration's measures and
// corrections, without a device.
#include <gtest/gtest.h>

#include <vector>

#include "calibration/afe_calibration.h"
#include "calibration/capture_scan.h"

namespace zelto {
namespace {

// Two samples share three bytes, high-order bits first. The first takes byte 0 and the top half of
// byte 1, the second the low half of byte 1 and byte 2, so 0x12 0x34 0x56 gives 0x123 and 0x456.
TEST(UnpackPlane12, PairsOfSamplesInThreeBytes) {
  const uint8_t plane[] = {0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF};
  int16_t samples[4] = {};
  UnpackPlane12(plane, 4, samples);
  EXPECT_EQ(samples[0], 0x123);
  EXPECT_EQ(samples[1], 0x456);
  EXPECT_EQ(samples[2], 0xABC);
  EXPECT_EQ(samples[3], 0xDEF);
}

TEST(UnpackPlane12, AllOnesGiveFullScaleAcrossAWholeLine) {
  // At 5300 pixels a plane takes 5300 * 12 / 8 = 7950 bytes, and three planes take 23850.
  std::vector<uint8_t> line(RawColourLineBytes(kCalibrationWidth), 0xFF);
  std::vector<int16_t> samples(kCalibrationWidth, 0);
  for (int plane = 0; plane < 3; ++plane) {
    UnpackPlane12(line.data() + plane * RawPlaneBytes(kCalibrationWidth), kCalibrationWidth,
                  samples.data());
    for (int16_t s : samples) ASSERT_EQ(s, 4095);
  }
  EXPECT_EQ(RawColourLineBytes(kCalibrationWidth), 23850u);
  EXPECT_EQ(3 * RawPlaneBytes(kCalibrationWidth), 23850u);
}

TEST(UnpackPlane12, PlanesStartOnTheirOwnByteBoundary) {
  // Each plane of a 4-pixel line is 6 bytes; the green plane's first sample
  // must come from byte 6, not from a running cursor over the red plane.
  std::vector<uint8_t> line(18, 0);
  line[6] = 0x80;
  line[12] = 0x01;
  line[13] = 0x20;
  int16_t g[4] = {};
  int16_t b[4] = {};
  UnpackPlane12(line.data() + RawPlaneBytes(4), 4, g);
  UnpackPlane12(line.data() + 2 * RawPlaneBytes(4), 4, b);
  EXPECT_EQ(g[0], 0x800);
  EXPECT_EQ(b[0], 0x012);
  EXPECT_EQ(b[1], 0x000);
}

std::vector<int16_t> Capture20(int16_t fill) {
  return std::vector<int16_t>(kAfeCaptureSamples, fill);
}

TEST(AfeMeasures, DarkLevelUsesOnlyPixels30To59OfAllLines) {
  // The fill of 4000 is far above the dark values, so a pixel read from outside 30..59 would lift
  // the mean well past 99.
  std::vector<int16_t> samples = Capture20(4000);
  for (uint32_t l = 0; l < kAfeCaptureLines; ++l) {
    for (uint32_t x = 30; x < 60; ++x) samples[l * 5300 + x] = static_cast<int16_t>(90 + l);
  }
  // Mean of 90..109 is 99.5, truncated.
  EXPECT_EQ(MeasureDarkLevel(samples.data()), 99);
}

TEST(AfeMeasures, PeakIsTheMeanOfTheLineMaximaOfLines10To19) {
  std::vector<int16_t> samples = Capture20(100);
  // Counting this line would add 4095 to the maxima and push the result far above 3014.
  samples[0 * 5300 + 7] = 4095;  // lines 0..9 do not count
  for (uint32_t l = 10; l < 20; ++l) samples[l * 5300 + 5299 - l] = static_cast<int16_t>(3000 + l);
  EXPECT_EQ(MeasurePeak(samples.data()), 3014);  // (3010 + ... + 3019) / 10 = 3014.5
}

// The offset moves by (dark - 100) / 10, truncated toward zero: 150 gives +5, 40 gives -6, and 91
// and 109 leave it alone. The sum keeps 8 bits, so 250 + 10 becomes 4 and 3 - 8 becomes 251.
TEST(AfeCorrections, OffsetStepsAndWrap) {
  struct Case {
    uint8_t offset;
    int32_t dark;
    uint8_t expected;
  } cases[] = {{192, 100, 192}, {192, 150, 197}, {192, 40, 186}, {192, 109, 192},
               {192, 91, 192},  {250, 200, 4},   {3, 20, 251}};
  for (const Case& c : cases) {
    EXPECT_EQ(CorrectOffset(c.offset, c.dark), c.expected) << int(c.offset) << " " << c.dark;
  }
}

// The gain rises by one code for each full 25 percent that the peak falls short of 4095, measured
// against the peak itself. Peak 1000 is 309 percent short, hence 12 codes and 2 becomes 14. A peak
// of 4095 steps down by one instead, and from gain 0 that wraps to 255.
TEST(AfeCorrections, NormalGainSteps) {
  struct Case {
    uint8_t gain;
    int32_t peak;
    uint8_t expected;
  } cases[] = {{2, 4095, 1}, {2, 3000, 3}, {2, 4000, 2}, {2, 1000, 14}, {0, 4095, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(CorrectGain(c.gain, c.peak), static_cast<uint8_t>(c.expected)) << c.peak;
  }
  // Peak 1: 409,400 percentage points short, 16,376 codes up, wrapping in 8 bits.
  EXPECT_EQ(CorrectGain(2, 1), static_cast<uint8_t>(2 + 409400 / 25));
}

TEST(AfeCorrections, QualityGainsAndSearchPeriod) {
  EXPECT_EQ(QualityGain(3800), 2);
  EXPECT_EQ(QualityGain(4001), 1);
  EXPECT_EQ(QualityGain(4000), 2);
  EXPECT_EQ(QualityGain(3000), 3);
  // The new period is the midpoint of the two arguments rounded down to a multiple of 8: 6489
  // becomes 6488 here, and 7029 becomes 7024 below.
  EXPECT_EQ(SearchPeriod(5408, 7571), 6488);
  EXPECT_EQ(SearchPeriod(6488, 7571), 7024);
}

}  // namespace
}  // namespace zelto
