// Scan start on the simulated scanner: the scan settings a job gives, as the
// library keeps them and as the controller decoded them, the full-width job,
// the line period in and out of quality mode, and the data block.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "api/library.h"
#include "calibration/capture_scan.h"
#include "calibration/reference_search.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/data_block.h"
#include "scan/scan_start.h"
#include "scan/scan_state.h"
#include "scan_request.h"
#include "sim/trace.h"

namespace zelto::scanstarttest {
namespace {

using simtest::AccessKind;

// The mark that puts the reference at pixel 5200 and line 100.
const sim::OpticsConfig kMark5200 = MarkAt(5200, 2);

class ScanStart : public ScanTest {};

// Colour at 300 per inch, 2550 pixels from the left edge, 120 lines down,
// red first, on variant 2 outside quality mode.
TEST_F(ScanStart, ColourAt300GivesTheWholeSettings) {
  Open(2, AccessKind::PrivateIoctl, &kMark5200);
  ScanParameterBlock b = Request(1, 300, 7650, 0, 0, 60);
  b.RGB_order = 1;
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  ASSERT_EQ(g_library.calibration.beginPixel, 5200u);
  ASSERT_EQ(g_library.calibration.beginLine, 100u);

  const ScanSettings& s = g_library.chip.settings;
  EXPECT_EQ(s.endPixel, 5200u);
  EXPECT_EQ(s.startPixel, 100u);
  EXPECT_EQ(s.linePixels, 2550u);
  EXPECT_EQ(s.startLine, 220u);
  EXPECT_EQ(s.scanLength, 6980u);
  EXPECT_EQ(s.resolution, 300);
  EXPECT_EQ(s.engineFlags, 0x0013);
  EXPECT_EQ(s.linePeriod, 5408);
  EXPECT_EQ(s.colourCode, 1);
  EXPECT_EQ(s.lineBytes, 7650u);
  EXPECT_EQ(s.enginePixels, 2550u);
  EXPECT_EQ(s.motorPeriod, 1352);
  EXPECT_EQ(s.stepMode, 0);
  EXPECT_EQ(s.motorReg31, 48);
  EXPECT_EQ(s.motorShift, 42);
  EXPECT_EQ(s.motorReg43, 21);
  EXPECT_EQ(s.bufferLines, 154);
  EXPECT_EQ(s.startFlags, 0xA8);
  EXPECT_EQ(s.extraRegsOn, 1u);
  EXPECT_EQ(g_library.scan.reading.compressionFlag, 0u);
  EXPECT_EQ(g_library.scan.reading.line1200Flag, 0u);
  EXPECT_EQ(g_library.scan.reading.ringIndex, 4u);
  EXPECT_EQ(g_library.scan.reading.colourDelay, 2u);
  EXPECT_NE(g_library.scan.workBuffer.memory, nullptr);

  // What reached the controller.
  const sim::EngineDescription d = Describe();
  EXPECT_TRUE(d.running);
  EXPECT_EQ(d.startPixel, 100u);
  EXPECT_EQ(d.endPixel, 5200u);
  EXPECT_EQ(d.resolution, 300);
  EXPECT_EQ(d.enginePixels, 2550u);
  EXPECT_EQ(d.verticalResolution, 300);
  EXPECT_EQ(d.startLine, 220u);
  EXPECT_EQ(d.colourMode, 1);
  EXPECT_TRUE(d.correctionA);
  EXPECT_TRUE(d.correctionB);
  EXPECT_FALSE(d.compressed);
  EXPECT_FALSE(d.twelveBit);
  EXPECT_EQ(d.bufferLines, 154u);
}

// The window ends at the mark less the left edge, unless the line would not
// fit left of it: then it ends at 5280.
TEST_F(ScanStart, TheWindowEndsAt5280WhenTheMarkLeavesNoRoom) {
  Open(2, AccessKind::PrivateIoctl, &kMark5200);
  struct Case {
    uint32_t left;  // 300 per inch
    uint32_t bytesPerLine;
    uint32_t start, end;
  } cases[] = {
      {100, 7650, 180, 5280},  // 5200 - 200 = 5000 is below the window of 5100
      {50, 7650, 0, 5100},     // exactly room
      {2550, 30, 80, 100},     // the far right edge of the bed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    ScanParameterBlock b = Request(1, 300, c.bytesPerLine, 0, c.left, 0);
    ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
    EXPECT_EQ(g_library.chip.settings.startPixel, c.start);
    EXPECT_EQ(g_library.chip.settings.endPixel, c.end);
    EXPECT_EQ(Describe().startPixel, c.start);
  }
}

// At 150 lines per inch and below the mark's line is taken an eighth less.
TEST_F(ScanStart, TheStartLineShrinksAt150AndBelow) {
  Open(2, AccessKind::PrivateIoctl, &kMark5200);
  struct Case {
    uint16_t resolution;
    uint32_t startLine;
  } cases[] = {{150, 88 + 20}, {151, 100 + 20}, {50, 88 + 20}, {600, 100 + 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    ScanParameterBlock b = Request(2, c.resolution, 100, 0, 0, 10);
    ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
    EXPECT_EQ(g_library.chip.settings.startLine, c.startLine);
    EXPECT_EQ(g_library.chip.settings.scanLength, 7100u - 20u);
  }
}

// The sensor channel of grey and line art, and line art's threshold writes.
TEST_F(ScanStart, GreyAndLineArtTakeTheirSensorChannel) {
  Open();
  struct Case {
    uint8_t mode, channel, colourCode;
  } cases[] = {{2, 0, 0x42}, {2, 1, 0x22}, {2, 2, 0x42}, {2, 3, 0x82}, {3, 0, 0x48},
               {3, 1, 0x28}, {3, 2, 0x48}, {3, 3, 0x88}, {3, 200, 0x48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << " channel " << int{c.channel});
    ScanParameterBlock b = Request(c.mode, 300, 100);
    b.GrayChnel = c.channel;
    trace().Clear();
    ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
    EXPECT_EQ(g_library.chip.settings.colourCode, c.colourCode);
    const sim::EngineDescription d = Describe();
    EXPECT_EQ(d.colourMode, c.colourCode & 0x0F);
    EXPECT_EQ(d.sensorChannel, c.colourCode & 0xF0);

    // Line art writes 128 to registers 22 and 21, in that order; grey does not.
    std::vector<std::pair<uint8_t, uint8_t>> thresholds;
    for (const auto& w : trace().RegisterWrites())
      if (w.first == 21 || w.first == 22) thresholds.push_back(w);
    if (c.mode == 3) {
      EXPECT_EQ(thresholds, (std::vector<std::pair<uint8_t, uint8_t>>{{22, 128}, {21, 128}}));
    } else {
      EXPECT_TRUE(thresholds.empty());
    }
  }
}

// Motor settings by mode and band of the vertical resolution, outside quality
// mode (period 5408), on both variants.
class MotorBands : public ScanTest, public ::testing::WithParamInterface<int> {};

TEST_P(MotorBands, FollowTheModeAndTheVerticalResolution) {
  const int variant = GetParam();
  Open(variant);
  struct Case {
    uint8_t mode;
    uint16_t resolution;
    uint32_t bytesPerLine;
    uint16_t motorPeriod;
    uint8_t motorReg31;
    bool stepModeOnVariant2;
    uint32_t line1200;
  } cases[] = {
      {1, 1200, 600, 21632, 24, false, 1}, {1, 600, 300, 10816, 24, true, 0},
      {1, 300, 300, 1352, 48, false, 0},   {1, 150, 300, 676, 48, false, 0},
      {2, 1200, 200, 5408, 48, false, 0},  {2, 600, 100, 2704, 48, false, 0},
      {2, 300, 100, 1352, 48, false, 0},   {2, 150, 100, 676, 48, false, 0},
      {3, 1200, 25, 5408, 48, false, 0},   {3, 400, 25, 2704, 48, false, 0},
      {3, 200, 25, 1352, 48, false, 0},    {3, 100, 25, 676, 48, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << " at " << c.resolution);
    ScanParameterBlock b = Request(c.mode, c.resolution, c.bytesPerLine);
    ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
    const ScanSettings& s = g_library.chip.settings;
    EXPECT_EQ(s.linePeriod, 5408);
    EXPECT_EQ(s.motorPeriod, c.motorPeriod);
    EXPECT_EQ(s.motorShift, static_cast<uint8_t>((c.motorPeriod - 1) >> 5));
    EXPECT_EQ(s.motorReg31, c.motorReg31);
    EXPECT_EQ(s.motorReg43, 21);
    EXPECT_EQ(s.stepMode, (variant == 2 && c.stepModeOnVariant2) ? 1 : 0);
    if (c.mode == 1) {
      EXPECT_EQ(g_library.scan.reading.line1200Flag, c.line1200);
    }
    const sim::EngineDescription d = Describe();
    // The carriage steps at the native resolution of the band.
    EXPECT_EQ(d.verticalResolution, NativeResolution(b.ScanResol)) << d.verticalProblem;
    EXPECT_EQ(d.staleTableRuns, 0u);
    EXPECT_EQ(d.unusableTableRuns, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, MotorBands, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Variant" + std::to_string(info.param);
                         });

// The controller's buffer lines: 0x30000 / pixels, doubled for 8-bit data,
// at most 250.
TEST_F(ScanStart, BufferLinesFollowThePixelsAndTheSampleWidth) {
  Open();
  struct Case {
    ScanParameterBlock block;
    uint16_t bufferLines;
  } cases[] = {
      {Request(2, 600, 600), 250},
      {Request(2, 600, 600, ZELTO_FUNC_16BIT), 250},  // 327, cut
      {Request(2, 600, 1000, ZELTO_FUNC_16BIT), 196},
      {Request(1, 300, 7650, ZELTO_FUNC_16BIT), 77},
  };
  for (Case& c : cases) {
    ASSERT_EQ(LD_SetScanParameter(&c.block), 1) << Status();
    EXPECT_EQ(g_library.chip.settings.bufferLines, c.bufferLines);
  }
}

// Compression and 12-bit data, by mode and horizontal resolution.
TEST_F(ScanStart, CompressionAndTwelveBitDataAsTheRequestAndModeAllow) {
  Open();
  struct Case {
    ScanParameterBlock block;
    bool compressed, twelveBit;
  } cases[] = {
      {Request(1, 300, 300, ZELTO_FUNC_COMPRESSED), true, false},
      {Request(2, 75, 100, ZELTO_FUNC_COMPRESSED | ZELTO_FUNC_16BIT), true, true},
      {Request(2, 74, 100, ZELTO_FUNC_COMPRESSED), false, false},
      {Request(3, 300, 100, ZELTO_FUNC_COMPRESSED | ZELTO_FUNC_16BIT), false, false},
      {Request(1, 300, 300), false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.block.ScanMode} << " at " << c.block.ScanResol);
    ASSERT_EQ(LD_SetScanParameter(&c.block), 1) << Status();
    EXPECT_EQ(g_library.scan.reading.compressionFlag, c.compressed ? 1u : 0u);
    EXPECT_EQ((g_library.chip.settings.engineFlags & kFlagCompressed) != 0, c.compressed);
    EXPECT_EQ((g_library.chip.settings.engineFlags & kFlagTwelveBit) != 0, c.twelveBit);
    const sim::EngineDescription d = Describe();
    EXPECT_EQ(d.compressed, c.compressed);
    EXPECT_EQ(d.twelveBit, c.twelveBit);
  }
}

// The full-width job: the whole sensor line at 600 across, from 50 lines
// below the top, with fixed gains, no correction image, 8-bit blue-first
// data whatever was asked for, and the colour delay of its vertical band.
TEST_F(ScanStart, TheFullWidthJob) {
  Open();
  ScanParameterBlock b =
      Request(1, 300, 3 * 5300, ZELTO_FUNC_16BIT | ZELTO_FUNC_COMPRESSED, 0, 0);
  b.ScanMethod = 1;
  b.RGB_order = 1;
  trace().Clear();
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  const ScanSettings& s = g_library.chip.settings;
  EXPECT_EQ(s.engineFlags, 0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(s.afeGain[c], 2) << c;
  EXPECT_EQ(s.startPixel, 0u);
  EXPECT_EQ(s.endPixel, 5300u);
  EXPECT_EQ(s.linePixels, 5300u);
  EXPECT_EQ(s.startLine, 50u);
  EXPECT_EQ(s.scanLength, 7050u);
  EXPECT_EQ(s.resolution, 600);
  EXPECT_EQ(s.startFlags, 0x18);
  EXPECT_EQ(s.bufferLines, 37);  // 16-bit output was asked for
  EXPECT_EQ(g_library.scan.reading.compressionFlag, 0u);
  EXPECT_EQ(g_library.scan.reading.colourDelay, 2u);  // 300 lines per inch
  EXPECT_EQ(g_library.scan.reading.ringIndex, 4u);

  // No correction image went to the controller: the only memory writes are
  // none at all on variant 2.
  EXPECT_TRUE(trace().EventsOf(sim::ControllerEventKind::MemoryWrite).empty());
  const sim::EngineDescription d = Describe();
  EXPECT_EQ(d.startPixel, 0u);
  EXPECT_EQ(d.endPixel, 5300u);
  EXPECT_FALSE(d.correctionA || d.correctionB || d.twelveBit || d.compressed);
  EXPECT_EQ(d.afeGain[0], 2);

  // 8-bit output: bufferLines 74 for 5300 pixels.
  b = Request(1, 600, 3 * 5300, 0, 0, 30);
  b.ScanMethod = 1;
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  EXPECT_EQ(s.bufferLines, 74);
  EXPECT_EQ(s.startLine, 110u);
}

// Quality mode keeps the line period the calibration left; variant 1's
// motor table builder rounds it for the band.
class QualityPeriod : public ScanTest, public ::testing::WithParamInterface<int> {};

TEST_P(QualityPeriod, KeepsTheStoredLinePeriod) {
  const int variant = GetParam();
  environment().WriteImageMode("Quality");
  Open(variant);
  ASSERT_EQ(g_library.calibration.qualityMode, 1u);
  g_library.calibration.storedLinePeriod = 5411;
  ScanParameterBlock b = Request(2, 300, 100);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  // The reference calibration's capture ran at the stored period too.
  if (variant == 2) {
    EXPECT_EQ(g_library.chip.settings.linePeriod, 5411);
    EXPECT_EQ(g_library.chip.settings.motorPeriod, 1352);
  } else {
    EXPECT_EQ(g_library.chip.settings.linePeriod, 5408);
  }
  EXPECT_EQ(Describe().verticalResolution, 300);
}

INSTANTIATE_TEST_SUITE_P(Variants, QualityPeriod, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Variant" + std::to_string(info.param);
                         });

TEST_F(ScanStart, OutsideQualityModeThePeriodIsReset) {
  Open(2);
  g_library.calibration.storedLinePeriod = 5411;
  ScanParameterBlock b = Request(2, 300, 100);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  EXPECT_EQ(g_library.chip.settings.linePeriod, 5408);
  EXPECT_EQ(g_library.calibration.storedLinePeriod, 5408);
}

// A line-art job of 2401 pixels packs into 301 bytes, 2408 engine pixels.
TEST_F(ScanStart, LineArtPacksItsPixelsIntoWholeBytes) {
  Open();
  ScanParameterBlock b = Request(3, 300, 301);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  ASSERT_EQ(LD_StopScan(), 1);
  // The same job with a pixel count no request gives.
  ScanJob job = g_library.scan.job;
  job.jobPixels = 2401;
  ASSERT_EQ(StartScan(g_library.scan, &job), StartResult::Done);
  EXPECT_EQ(g_library.chip.settings.lineBytes, 301u);
  EXPECT_EQ(g_library.chip.settings.enginePixels, 2408u);
  EXPECT_EQ(Describe().enginePixels, 2408u);
  StopScanSequence(g_library.scan);
}

// The data block: 61440 bytes on the still-image port protocol, one raw
// line's pixels (colour, grey) or bytes (line art) otherwise.
class DataBlockSize : public ScanTest, public ::testing::WithParamInterface<AccessKind> {};

TEST_P(DataBlockSize, FollowsTheAccessMethod) {
  Open(2, GetParam());
  const bool port = GetParam() == AccessKind::StillImage;
  ScanParameterBlock colour = Request(1, 300, 7650);
  ASSERT_EQ(LD_SetScanParameter(&colour), 1) << Status();
  EXPECT_EQ(g_library.scan.dataBlock.blockSize, port ? 61440u : 2550u);
  ScanParameterBlock lineArt = Request(3, 300, 301);
  ASSERT_EQ(LD_SetScanParameter(&lineArt), 1) << Status();
  EXPECT_EQ(g_library.scan.dataBlock.blockSize, port ? 61440u : 301u);
}

INSTANTIATE_TEST_SUITE_P(AccessMethods, DataBlockSize,
                         ::testing::Values(AccessKind::StillImage, AccessKind::PrivateIoctl,
                                           AccessKind::Vxd),
                         simtest::AccessKindParamName);

}  // namespace
}  // namespace zelto::scanstarttest
