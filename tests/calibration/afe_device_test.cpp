// LD_DeviceInit against the simulated scanner: the front-end calibration
// converging on the simulated optics in both strategies, the export's result
// mapping and fold, and a scan's buffers stopped first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/library.h"
#include "calibration_support.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"

namespace zelto::calibtest {
namespace {

using simtest::AccessKind;

struct Setup {
  int variant;
  AccessKind kind;
};

class DeviceInitConvergence : public CalibrationTest, public ::testing::WithParamInterface<Setup> {};

TEST_P(DeviceInitConvergence, NormalModeBringsBlackNear100AndWhiteNearFullScale) {
  Open({.variant = GetParam().variant, .kind = GetParam().kind});
  Capture before(kAfeCaptureLines);
  ASSERT_EQ(GainCapture(before), StartResult::Done);

  ASSERT_EQ(LD_DeviceInit(), 1);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(g_library.chip.settings.startFlags, 0);
  EXPECT_FALSE(Describe().running);

  Capture after(kAfeCaptureLines);
  ASSERT_EQ(GainCapture(after), StartResult::Done);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const int32_t dark = MeasureDarkLevel(after.channel[c].data());
    const int32_t peak = MeasurePeak(after.channel[c].data());
    EXPECT_GE(dark, 69);
    EXPECT_LE(dark, 131);
    EXPECT_EQ(static_cast<int32_t>(g_library.calibration.darkLevel[c]), dark) << "within the noise";
    EXPECT_GE(peak, 3500);  // within 25 percentage points of full scale, the loop's step
    EXPECT_LT(peak, 4095);  // and not clipped
    // The calibration had work to do on every channel.
    EXPECT_GT(std::abs(MeasureDarkLevel(before.channel[c].data()) - dark), 200);
  }
  // The channels differ, so their codes do.
  EXPECT_NE(g_library.chip.settings.afeOffset[0], g_library.chip.settings.afeOffset[1]);
  EXPECT_NE(g_library.chip.settings.afeOffset[1], g_library.chip.settings.afeOffset[2]);
  EXPECT_NE(g_library.chip.settings.afeGain[0], g_library.chip.settings.afeGain[2]);
  EXPECT_EQ(g_library.calibration.storedLinePeriod, kDefaultLinePeriod);
}

TEST_P(DeviceInitConvergence, QualityModeFindsTheExposureForGreen) {
  Open({.variant = GetParam().variant, .kind = GetParam().kind, .quality = true});
  ASSERT_EQ(LD_DeviceInit(), 1);
  const uint16_t period = g_library.calibration.storedLinePeriod;
  EXPECT_GT(period, 5408);
  EXPECT_LT(period, 7571);
  EXPECT_EQ(g_library.chip.settings.afeGain[1], 2);

  Capture after(kAfeCaptureLines);
  ASSERT_EQ(GainCapture(after, period), StartResult::Done);
  EXPECT_EQ(g_library.calibration.storedLinePeriod, period);
  const int32_t green = MeasurePeak(after.green());
  EXPECT_GE(green, 3768 - 8);  // the search's window, give or take the noise
  EXPECT_LE(green, 3832 + 8);
  for (int c : {0, 2}) {
    SCOPED_TRACE(c);
    const int32_t dark = MeasureDarkLevel(after.channel[c].data());
    EXPECT_GE(dark, 69);
    EXPECT_LE(dark, 131);
    // The gains were computed from this period's peaks with gain 2; the
    // capture now shows the peak those gains give.
    const int32_t peak = MeasurePeak(after.channel[c].data());
    EXPECT_GT(peak, 3300);
    EXPECT_LT(peak, 4095);
  }
}

INSTANTIATE_TEST_SUITE_P(Scanners, DeviceInitConvergence,
                         ::testing::Values(Setup{1, AccessKind::PrivateIoctl},
                                           Setup{2, AccessKind::StillImage},
                                           Setup{1, AccessKind::Vxd}),
                         [](const ::testing::TestParamInfo<Setup>& info) {
                           return std::string("Variant") + std::to_string(info.param.variant) +
                                  simtest::AccessKindName(info.param.kind);
                         });

TEST_F(CalibrationTest, DeviceInitWithoutMemoryReportsCode2) {
  Open({.variant = 2});
  const int64_t live = platform::test::LiveAllocations();
  for (uint32_t n : {1u, 4u}) {  // a work array; the capture's work buffer
    platform::test::FailAllocationAt(n);
    EXPECT_EQ(LD_DeviceInit(), 0) << n;
    platform::test::FailAllocationAt(0);
    EXPECT_EQ(Status(), 2u) << n;
    EXPECT_EQ(platform::test::LiveAllocations(), live);
    EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  }
}

TEST_F(CalibrationTest, DeviceInitNeverWaitsForTheReadyStatus) {
  // Its captures do not ask for the wait, so an engine that never reports
  // ready does not stop it (and result 2, code 3, cannot come from here).
  Open({.variant = 2});
  {
    auto lock = scanner().Lock();
    scanner().controller().engine.SetReady(false);
  }
  EXPECT_EQ(LD_DeviceInit(), 1);
  EXPECT_EQ(Status(), 0u);
}

TEST_F(CalibrationTest, DeviceInitWithAFailedReadReportsCode5) {
  Open({.variant = 1});
  faults().StickRegister(32, 0);  // the controller never reports a line
  simtest::FastClock clock(1000);
  EXPECT_EQ(LD_DeviceInit(), 0);
  EXPECT_EQ(Status(), 5u);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_FALSE(Describe().running);
}

TEST_F(CalibrationTest, DeviceInitWithADeadChannelReportsCode7) {
  sim::OpticsConfig optics;
  optics.deadChannel = 2;
  Open({.variant = 2, .optics = optics});
  EXPECT_EQ(LD_DeviceInit(), 0);
  EXPECT_EQ(Status(), 7u);
}

TEST_F(CalibrationTest, DeviceInitOnAClosedScannerTouchesNothingAndFolds) {
  Open({.variant = 2});
  ASSERT_EQ(LD_CloseScanner(), 1);
  trace().Clear();
  EXPECT_EQ(LD_DeviceInit(), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_TRUE(trace().Events().empty());
  // A transport failure still pending is folded on this path too.
  g_library.transport.pendingError = 1;
  EXPECT_EQ(LD_DeviceInit(), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

TEST_F(CalibrationTest, DeviceInitTransportFailureFolds) {
  Open({.variant = 2});
  faults().FailOp(1);  // every control request (register access) fails
  EXPECT_EQ(LD_DeviceInit(), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

TEST_F(CalibrationTest, DeviceInitStopsAScanThatStillHoldsItsBuffers) {
  Open({.variant = 2});
  const int64_t live = platform::test::LiveAllocations();
  // A scan as scan start leaves it: work buffer, data block, line buffer,
  // the engine running.
  ASSERT_NE(AcquireWorkBuffer(g_library.scan.workBuffer), nullptr);
  ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, 5300, 15900, 0), 1u);
  g_library.scan.job.jobMode = 1;
  g_library.scan.job.jobPixels = 2550;
  ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
  g_library.scan.reading.scanRunning = 1;
  g_library.chip.settings.startFlags = 0xA8;
  StartStopEngine(g_library.chip);
  ASSERT_TRUE(Describe().running);

  ASSERT_EQ(LD_DeviceInit(), 1) << Status();
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_EQ(g_library.scan.dataBlock.data, nullptr);
  EXPECT_EQ(g_library.scan.reading.lineBuffer, nullptr);
  EXPECT_EQ(g_library.scan.reading.scanRunning, 0u);
  EXPECT_EQ(platform::test::LiveAllocations(), live);
}

}  // namespace
}  // namespace zelto::calibtest
