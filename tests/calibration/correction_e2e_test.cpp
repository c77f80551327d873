// The correction end to end: after LD_DeviceInit, a reference calibration
// and the download, the simulated controller's correction, working from the
// image the library sent, turns the raw white strip into a flat line at the
// channels' white targets, though the raw sensor is far from flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/library.h"
#include "calibration/reference_calibration.h"
#include "calibration/gamma_shading.h"
#include "calibration/reference_search.h"
#include "calibration_support.h"
#include "chip/scan_engine.h"
#include "chip/register_helpers.h"
#include "scan/data_block.h"

namespace zelto::calibtest {
namespace {

constexpr uint32_t kLines = 8;
constexpr int32_t kTarget[3] = {3885, 3880, 3700};

class CorrectionTest : public CalibrationTest, public ::testing::WithParamInterface<int> {
 protected:
  // A capture of the white strip with the controller's correction switched
  // on as `engineFlags` says (correction bits 0x0001 and 0x0002).
  void ScanStrip(uint16_t correctionFlags, Capture& capture) {
    // Lets the capture set up the record and the motor tables, then scans
    // with the correction bits added.
    ASSERT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(),
                                     kCalibrationWidth, 0, 1, kDefaultLinePeriod, 2, 1, 0), StartResult::Done);
    ScanSettings& s = g_library.chip.settings;
    s.scanLength = 4 * kLines;
    s.engineFlags = static_cast<uint16_t>(s.engineFlags | correctionFlags);
    ASSERT_EQ(ProgramScanEngine(g_library.chip, 0), 1);
    s.startFlags = 0x18;
    StartStopEngine(g_library.chip);
    std::vector<uint8_t> line(RawColourLineBytes(kCalibrationWidth));
    const uint32_t plane = RawPlaneBytes(kCalibrationWidth);
    for (uint32_t l = 0; l < kLines; ++l) {
      ASSERT_NE(TransferBlock(g_library.chip, line.data(), static_cast<uint32_t>(line.size()), 0, DeviceToHost, StreamRead), 0u);
      for (int c = 0; c < 3; ++c) {
        UnpackPlane12(line.data() + c * plane, kCalibrationWidth, capture.channel[c].data() + l * kCalibrationWidth);
      }
    }
    s.startFlags = 0;
    StartStopEngine(g_library.chip);
  }
  // Light-sensitive pixels that the shading can correct: not optically
  // black, not dead (the library's weak-pixel repair gives those the row's
  // typical white, which their real response cannot reach).
  static bool Correctable(int c, uint32_t x) {
    return x >= sim::Optics::kBlackPixels && !sim::Optics::IsDeadPixel(c, static_cast<int>(x));
  }
};

TEST_P(CorrectionTest, TheDownloadedShadingFlattensTheWhiteStrip) {
  Open({.variant = GetParam()});
  ASSERT_EQ(LD_DeviceInit(), 1);
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);

  Capture raw(kLines);
  ScanStrip(0, raw);
  Capture shaded(kLines);
  ScanStrip(kFlagCorrectionA, shaded);

  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    int32_t rawLow = 4095, rawHigh = 0, low = 4095, high = 0;
    int64_t sum = 0;
    uint32_t count = 0;
    for (uint32_t l = 0; l < kLines; ++l) {
      for (uint32_t x = 0; x < kCalibrationWidth; ++x) {
        if (!Correctable(c, x)) continue;
        rawLow = std::min<int32_t>(rawLow, raw.At(c, l, x));
        rawHigh = std::max<int32_t>(rawHigh, raw.At(c, l, x));
        const int32_t v = shaded.At(c, l, x);
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
        ++count;
        // The shading word's gain has a resolution of 1/256: truncating it
        // costs up to (white - 4 x offset) / 256, about 15 codes, below the
        // target; the sensor noise adds a few either way.
        ASSERT_NEAR(v, kTarget[c] - 8, 16) << "line " << l << " pixel " << x;
      }
    }
    EXPECT_GT(rawHigh - rawLow, 600) << "the raw strip is not flat";
    EXPECT_LT(high - low, 32);
    EXPECT_NEAR(static_cast<double>(sum) / count, kTarget[c] - 8, 6);
  }
}

TEST_P(CorrectionTest, TheGammaCurveFollowsTheShading) {
  Open({.variant = GetParam()});
  ASSERT_EQ(LD_DeviceInit(), 1);
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  Capture shaded(kLines);
  ScanStrip(kFlagCorrectionA, shaded);
  Capture mapped(kLines);
  ScanStrip(kFlagCorrectionA | kFlagCorrectionB, mapped);
  // Each value mapped through the built-in curve of its channel; the noise
  // differs between the scans, so compare line means of a stretch of pixels.
  for (int c = 0; c < 3; ++c) {
    const GammaCurve& curve = c == 2 ? kBuiltInBlueCurve : kBuiltInRedGreenCurve;
    double shadedMean = 0, mappedMean = 0;
    for (uint32_t x = 2000; x < 2400; ++x) {
      shadedMean += curve[static_cast<uint32_t>(shaded.At(c, 3, x))];
      mappedMean += mapped.At(c, 3, x);
    }
    EXPECT_NEAR(mappedMean / 400, shadedMean / 400, 3) << c;
  }
}

TEST_P(CorrectionTest, AWrongShadingImageShows) {
  Open({.variant = GetParam()});
  ASSERT_EQ(LD_DeviceInit(), 1);
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  // Shading measured on another scanner: every pixel's white taken as the
  // row's mean instead of its own.
  for (auto& white : g_library.calibration.shading.whiteRef) {
    uint64_t sum = 0;
    for (uint32_t x = 100; x < kShadingPixels; ++x) sum += white[x];
    std::fill(std::begin(white), std::end(white), static_cast<uint32_t>(sum / (kShadingPixels - 100)));
  }
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  Capture shaded(kLines);
  ScanStrip(kFlagCorrectionA, shaded);
  int32_t low = 4095, high = 0;
  for (uint32_t x = 100; x < kCalibrationWidth; ++x) {
    low = std::min<int32_t>(low, shaded.At(1, 0, x));
    high = std::max<int32_t>(high, shaded.At(1, 0, x));
  }
  EXPECT_GT(high - low, 400);
}

INSTANTIATE_TEST_SUITE_P(Variants, CorrectionTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Variant" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zelto::calibtest
