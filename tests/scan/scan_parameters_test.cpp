// LD_SetScanParameter on the simulated scanner: refused requests, the job
// and reading values a request gives, and what a second request, a lack of
// memory or a failing start leave behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/library.h"
#include "api/monitor.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"
#include "scan_request.h"

namespace zelto::scanstarttest {
namespace {

// --- refused requests --------------------------------------------------------

struct Refusal {
  const char* what;
  ScanParameterBlock block;
};

ScanParameterBlock With(ScanParameterBlock b, void (*change)(ScanParameterBlock&)) {
  change(b);
  return b;
}

std::vector<Refusal> Refusals() {
  const ScanParameterBlock colour = Request(1, 300, 300);
  return {
      {"PixelLeft 2551", With(colour, [](ScanParameterBlock& b) { b.PixelLeft = 2551; })},
      {"PixelTop 3511", With(colour, [](ScanParameterBlock& b) { b.PixelTop = 3511; })},
      {"PixelWidth 2551", With(colour, [](ScanParameterBlock& b) { b.PixelWidth = 2551; })},
      {"PixelHeight 3511", With(colour, [](ScanParameterBlock& b) { b.PixelHeight = 3511; })},
      {"ScanMode 0", With(colour, [](ScanParameterBlock& b) { b.ScanMode = 0; })},
      {"ScanMode 4", With(colour, [](ScanParameterBlock& b) { b.ScanMode = 4; })},
      {"ScanResol 9", With(colour, [](ScanParameterBlock& b) { b.ScanResol = 9; })},
      {"ScanResol 1201", With(colour, [](ScanParameterBlock& b) { b.ScanResol = 1201; })},
      {"RGB_order 2", With(colour, [](ScanParameterBlock& b) { b.RGB_order = 2; })},
      {"grey with GrayChnel 4", With(Request(2, 300, 100), [](ScanParameterBlock& b) { b.GrayChnel = 4; })},
      // No whole pixel.
      {"colour BytesPerLine 0", Request(1, 300, 0)},
      {"colour BytesPerLine 2", Request(1, 300, 2)},
      {"grey BytesPerLine 0", Request(2, 300, 0)},
      {"line art BytesPerLine 0", Request(3, 300, 0)},
      {"grey 1200 with one pixel, none at 600", Request(2, 1200, 1)},
      {"zoomed width rounds to none", Request(2, 600, 3, ZELTO_FUNC_ZOOM)},
      // Wider than the sensor's scan area.
      {"colour window of 5282 sensor pixels", Request(1, 300, 3 * 2641)},
      {"grey 600 window of 5281", Request(2, 600, 5281)},
      {"grey 1200 with 5281 pixels at 600", Request(2, 1200, 10562)},
      {"line art window of 5296", Request(3, 300, 331)},
      {"zoomed colour too wide", Request(1, 1150, 3 * 10124, ZELTO_FUNC_ZOOM)},
      // Widths whose 32-bit products wrap to a small window.
      {"grey 10 per inch, window wraps in 32 bits", Request(2, 10, 7158279)},
      {"line art BytesPerLine 0xFFFFFFFF", Request(3, 300, 0xFFFFFFFFu)},
      {"colour BytesPerLine 0xFFFFFFFF", Request(1, 600, 0xFFFFFFFFu)},
      // The full-width job delivers 5300-pixel lines only.
      {"full-width job with 5100 pixels",
       With(Request(2, 600, 5100), [](ScanParameterBlock& b) { b.ScanMethod = 1; })},
      {"full-width job with 5299 pixels",
       With(Request(1, 600, 3 * 5299), [](ScanParameterBlock& b) { b.ScanMethod = 1; })},
  };
}

class RefusedRequest : public simtest::SimTest {};

// Every refused request gives code 4 with the caller's ScanFunc cleared,
// touches no device, leaves the job and the reading values as they were and
// does not zero the monitor counter.
TEST_F(RefusedRequest, GivesCode4AndChangesNothingElse) {
  Start(simtest::AccessKind::PrivateIoctl, QuietScanner());
  for (const Refusal& c : Refusals()) {
    SCOPED_TRACE(c.what);
    ScanParameterBlock b = c.block;
    b.ScanFunc |= ZELTO_FUNC_COMPRESSED | ZELTO_FUNC_16BIT | 0x80;
    const uint8_t mode = b.ScanMode;
    g_library.scan.job.left600 = 12345;
    g_library.scan.reading.sixteenBitOutput = 0;
    g_library.scan.reading.zoomOn = 0;
    g_library.scan.reading.compressionRequest = 0;
    g_monitor.linesRequested = 77;
    trace().Clear();

    EXPECT_EQ(LD_SetScanParameter(&b), 0);
    EXPECT_EQ(Status(), 4u);
    EXPECT_EQ(b.ScanFunc, 0);
    EXPECT_EQ(b.ScanMode, mode);
    EXPECT_EQ(trace().CallCount(), 0u);
    EXPECT_EQ(g_library.scan.job.left600, 12345u);
    EXPECT_EQ(g_library.scan.reading.sixteenBitOutput, 0u);
    EXPECT_EQ(g_library.scan.reading.compressionRequest, 0u);
    EXPECT_EQ(g_library.scan.reading.scanRunning, 0u);
    EXPECT_EQ(g_monitor.linesRequested, 77u);
  }
  EXPECT_EQ(LD_SetScanParameter(nullptr), 0);
  EXPECT_EQ(Status(), 4u);
}

TEST_F(RefusedRequest, ClosedScannerGivesCode1) {
  Start(simtest::AccessKind::PrivateIoctl, [] {
    simtest::SimFixtureOptions o = QuietScanner();
    o.openScanner = false;
    return o;
  }());
  ScanParameterBlock b = Request(1, 300, 300, ZELTO_FUNC_ZOOM);
  EXPECT_EQ(LD_SetScanParameter(&b), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(b.ScanFunc, ZELTO_FUNC_ZOOM);  // a closed scanner's request is not looked at
  EXPECT_EQ(trace().CallCount(), 0u);
}

// --- what an accepted request gives -----------------------------------------

struct Derived {
  const char* what;
  ScanParameterBlock block;
  uint32_t r, outputPixels, jobPixels, xResolution, yResolution, jobLineBytes;
  uint32_t left600, top600;
  uint32_t lineBufferBytes;  // 0: no line buffer
  uint32_t zoomLineBytes;    // 0: no zoom
  uint32_t zoomBase;
};

std::vector<Derived> DerivedCases() {
  ScanParameterBlock grey16 = Request(2, 200, 1000, ZELTO_FUNC_16BIT);
  ScanParameterBlock colourChannel4 = Request(1, 300, 300);
  colourChannel4.GrayChnel = 4;
  ScanParameterBlock lineArtChannel4 = Request(3, 300, 100);
  lineArtChannel4.GrayChnel = 4;
  return {
      {"colour 200", Request(1, 200, 5100, 0, 100, 30), 200, 1700, 1700, 200, 200, 5100, 200, 60,
       5100, 0, 0},
      {"colour 200 zoomed", Request(1, 200, 5100, ZELTO_FUNC_ZOOM, 100, 30), 250, 2124, 2124, 250,
       250, 6372, 200, 60, 6372, 30600, 1700},
      {"grey 1200", Request(2, 1200, 2400), 1200, 2400, 1200, 600, 1200, 1200, 0, 0, 1200, 0, 0},
      {"colour 75", Request(1, 75, 300), 75, 100, 100, 75, 150, 300, 0, 0, 300, 0, 0},
      {"colour 76", Request(1, 76, 300), 76, 100, 100, 76, 76, 300, 0, 0, 300, 0, 0},
      {"colour 600", Request(1, 600, 3000), 600, 1000, 1000, 600, 600, 3000, 0, 0, 0, 0, 0},
      {"colour 600 zoomed", Request(1, 600, 3000, ZELTO_FUNC_ZOOM), 650, 1080, 996, 600, 650, 2988,
       0, 0, 2988, 30600, 1000},
      {"colour 1200", Request(1, 1200, 7650), 1200, 2550, 1275, 600, 1200, 3825, 0, 0, 3825, 0, 0},
      // The zoom's scan resolution stops at the native 1200.
      {"grey 1180 zoomed", Request(2, 1180, 1000, ZELTO_FUNC_ZOOM), 1200, 1016, 508, 600, 1200,
       508, 0, 0, 508, 30600, 1000},
      // Zoom lines hold the longest source line, here 10560 colour pixels.
      {"colour 1150 zoomed, full width", Request(1, 1150, 3 * 10120, ZELTO_FUNC_ZOOM), 1200, 10560,
       5280, 600, 1200, 15840, 0, 0, 15840, 31680, 10120},
      // Zoom means nothing for packed bits: ignored.
      {"line art 300 with the zoom bit", Request(3, 300, 100, ZELTO_FUNC_ZOOM), 300, 800, 800, 300,
       300, 100, 0, 0, 0, 0, 0},
      // A native line-art line holds (jobPixels + 7) / 8 bytes.
      {"line art 1000", Request(3, 1000, 301), 1000, 2408, 1444, 600, 1000, 180, 0, 0, 181, 0, 0},
      {"grey 200 16-bit", grey16, 200, 1000, 1000, 200, 200, 1000, 0, 0, 2000, 0, 0},
      {"colour with GrayChnel 4", colourChannel4, 300, 100, 100, 300, 300, 300, 0, 0, 0, 0, 0},
      {"line art with GrayChnel 4", lineArtChannel4, 300, 800, 800, 300, 300, 100, 0, 0, 0, 0, 0},
  };
}

class AcceptedRequest : public ScanTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AcceptedRequest, GivesTheJobAndReadingValues) {
  const Derived c = DerivedCases()[GetParam()];
  SCOPED_TRACE(c.what);
  Open();
  g_monitor.linesRequested = 77;
  ScanParameterBlock b = c.block;
  const uint8_t func = b.ScanFunc;
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  EXPECT_EQ(b.ScanFunc, 0);

  const ScanJob& job = g_library.scan.job;
  EXPECT_EQ(g_library.scan.reading.scanResolution, c.r);
  EXPECT_EQ(g_library.scan.reading.outputPixels, c.outputPixels);
  EXPECT_EQ(job.jobPixels, c.jobPixels);
  EXPECT_EQ(job.xResolution, c.xResolution);
  EXPECT_EQ(job.yResolution, c.yResolution);
  EXPECT_EQ(job.jobLineBytes, c.jobLineBytes);
  EXPECT_EQ(job.left600, c.left600);
  EXPECT_EQ(job.top600, c.top600);
  EXPECT_EQ(job.bedLines, 7100u);
  EXPECT_EQ(job.jobMode, b.ScanMode);
  EXPECT_EQ(job.jobGrayChannel, b.GrayChnel);
  EXPECT_EQ(g_library.scan.reading.pixelHeight, b.PixelHeight);
  EXPECT_EQ(g_library.scan.reading.sixteenBitOutput, (func & ZELTO_FUNC_16BIT) != 0 ? 1u : 0u);

  EXPECT_EQ(g_library.scan.reading.lineBuffer != nullptr, c.lineBufferBytes != 0);
  if (c.lineBufferBytes != 0) {
    EXPECT_EQ(g_library.scan.reading.lineBufferBytes, c.lineBufferBytes);
    EXPECT_EQ(g_library.scan.reading.verticalAccumulator, 0);
  }
  EXPECT_EQ(g_library.scan.reading.zoomOn, c.zoomLineBytes != 0 ? 1u : 0u);
  EXPECT_EQ(g_library.scan.reading.zoomLineA != nullptr && g_library.scan.reading.zoomLineB != nullptr, c.zoomLineBytes != 0);
  if (c.zoomLineBytes != 0) {
    EXPECT_EQ(g_library.scan.reading.zoomLineBytes, c.zoomLineBytes);
    EXPECT_EQ(g_library.scan.reading.zoomResolution, b.ScanResol);
    EXPECT_EQ(g_library.scan.reading.zoomScanResolution, c.r);
    EXPECT_EQ(g_library.scan.reading.zoomBaseWidth, c.zoomBase);
    EXPECT_EQ(g_library.scan.reading.zoomOutputLine, 0u);
    EXPECT_EQ(g_library.scan.reading.zoomSourceLine, 0u);
  }
  EXPECT_EQ(g_monitor.linesRequested, 0u);
  EXPECT_EQ(g_library.scan.reading.scanRunning, 1u);
  EXPECT_TRUE(Describe().running);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedRequest, ::testing::Range<size_t>(0, DerivedCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = DerivedCases()[info.param].what;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// --- a second request, and refusals beside a running scan -------------------

class RunningScan : public ScanTest {};

// A new request while a scan holds its buffers stops that scan first, the
// way LD_StopScan does, so nothing leaks and the calibration never captures
// on a running engine.
TEST_F(RunningScan, ASecondRequestFirstRunsTheStopSequence) {
  Open();
  ScanParameterBlock b = Request(1, 200, 600, ZELTO_FUNC_ZOOM);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  trace().Clear();
  ASSERT_EQ(LD_StopScan(), 1);
  const auto stopWrites = trace().RegisterWrites();
  ASSERT_FALSE(stopWrites.empty());
  const int64_t idle = platform::test::LiveAllocations();

  b = Request(1, 200, 600, ZELTO_FUNC_ZOOM);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  const int64_t scanning = platform::test::LiveAllocations();
  ASSERT_GT(scanning, idle);
  trace().Clear();
  b = Request(1, 200, 600, ZELTO_FUNC_ZOOM);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  EXPECT_EQ(platform::test::LiveAllocations(), scanning);
  const auto writes = trace().RegisterWrites();
  ASSERT_GE(writes.size(), stopWrites.size());
  EXPECT_EQ(std::vector(writes.begin(), writes.begin() + static_cast<long>(stopWrites.size())),
            stopWrites);
  ASSERT_EQ(LD_StopScan(), 1);
  EXPECT_EQ(platform::test::LiveAllocations(), idle);
}

// A refused request beside a running scan keeps that scan as it was: its
// lines keep their sample width, so a buffer sized for them is not overrun.
TEST_F(RunningScan, ARefusedRequestLeavesTheRunningScanAlone) {
  Open();
  ScanParameterBlock b = Request(2, 300, 100);
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  ScanParameterBlock bad = Request(2, 300, 100, ZELTO_FUNC_16BIT | ZELTO_FUNC_ZOOM, 2551);
  ASSERT_EQ(LD_SetScanParameter(&bad), 0);
  ASSERT_EQ(Status(), 4u);

  std::vector<uint8_t> buffer(100 + 64, 0xA5);
  ASSERT_EQ(LD_ReadScan(buffer.data(), 1), 1) << Status();
  for (size_t i = 100; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << i;
  EXPECT_GT(buffer[50], 100);  // paper, not the guard pattern
}

// --- failures of scan start and of the reading buffers ----------------------

class FailedStart : public ScanTest {};

// Every allocation of a request, made to fail in turn: the call either still
// succeeds (the correction image is optional) or fails with code 2; the scan
// cannot be read then, a stop frees everything, and a variant 1 engine is
// never run on motor tables left from an earlier pass.
TEST_F(FailedStart, EveryAllocationFailureGivesCode2AndLeaksNothing) {
  Open(1);
  const ScanParameterBlock request = Request(1, 200, 600, ZELTO_FUNC_ZOOM);
  const int64_t idle = platform::test::LiveAllocations();
  platform::test::ResetAllocationCount();
  ScanParameterBlock b = request;
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  const uint32_t allocations = platform::test::AllocationCount();
  ASSERT_GE(allocations, 8u);
  ASSERT_EQ(LD_StopScan(), 1);

  uint32_t failures = 0;
  for (uint32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    platform::test::FailAllocationAt(n);
    b = request;
    const int32_t result = LD_SetScanParameter(&b);
    platform::test::FailAllocationAt(0);
    if (result == 0) {
      ++failures;
      EXPECT_EQ(Status(), 2u);
      std::vector<uint8_t> line(600, 0x5A);
      EXPECT_EQ(LD_ReadScan(line.data(), 1), 0);
      EXPECT_EQ(Status(), 5u);
      EXPECT_EQ(line, std::vector<uint8_t>(600, 0x5A));
    }
    ASSERT_EQ(LD_StopScan(), 1);
    EXPECT_EQ(platform::test::LiveAllocations(), idle);
  }
  EXPECT_GE(failures, allocations - 4);  // only the correction image's buffers are optional
  const sim::EngineDescription d = Describe();
  EXPECT_EQ(d.staleTableRuns, 0u);
  EXPECT_EQ(d.unusableTableRuns, 0u);
  b = request;
  EXPECT_EQ(LD_SetScanParameter(&b), 1) << Status();
}

// The last allocations of a native scan are the work buffer and the data
// block: either failing ends the start with code 2 before the engine runs,
// holding nothing.
TEST_F(FailedStart, NoWorkBufferOrDataBlockStopsBeforeTheEngineRuns) {
  Open();
  const ScanParameterBlock request = Request(1, 300, 300);
  ScanParameterBlock b = request;
  platform::test::ResetAllocationCount();
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  const uint32_t allocations = platform::test::AllocationCount();
  ASSERT_EQ(LD_StopScan(), 1);
  const int64_t idle = platform::test::LiveAllocations();
  for (uint32_t last : {0u, 1u}) {
    SCOPED_TRACE(last == 0 ? "data block" : "work buffer");
    platform::test::FailAllocationAt(allocations - last);
    b = request;
    EXPECT_EQ(LD_SetScanParameter(&b), 0);
    platform::test::FailAllocationAt(0);
    EXPECT_EQ(Status(), 2u);
    EXPECT_FALSE(Describe().running);
    EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
    EXPECT_EQ(g_library.scan.dataBlock.data, nullptr);
    EXPECT_EQ(platform::test::LiveAllocations(), idle);
  }
}

// A motor table that cannot be built (variant 1) ends the start with code 2;
// the engine is not run on the table the calibration's capture left.
TEST_F(FailedStart, NoMotorTableGivesCode2WithoutARun) {
  Open(1);
  const ScanParameterBlock request = Request(2, 300, 300);
  ScanParameterBlock b = request;
  platform::test::ResetAllocationCount();
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  const uint32_t allocations = platform::test::AllocationCount();
  ASSERT_EQ(LD_StopScan(), 1);
  // Before the work buffer and the data block: the motor table, then the
  // slope table.
  for (uint32_t back : {2u, 3u}) {
    SCOPED_TRACE(back);
    const uint32_t runsBefore = Describe().runs;
    platform::test::FailAllocationAt(allocations - back);
    b = request;
    EXPECT_EQ(LD_SetScanParameter(&b), 0);
    platform::test::FailAllocationAt(0);
    EXPECT_EQ(Status(), 2u);
    const sim::EngineDescription d = Describe();
    EXPECT_FALSE(d.running);
    EXPECT_EQ(d.staleTableRuns, 0u);
    EXPECT_EQ(d.runs, runsBefore + 1);  // the calibration's capture only
    EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  }
}

TEST_F(FailedStart, AnEngineThatNeverGetsReadyGivesCode3) {
  Open();
  simtest::FastClock clock(1000);
  {
    auto lock = scanner().Lock();
    scanner().controller().engine.SetReady(false);
  }
  ScanParameterBlock b = Request(1, 300, 300);
  EXPECT_EQ(LD_SetScanParameter(&b), 0);
  EXPECT_EQ(Status(), 3u);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_EQ(g_library.scan.dataBlock.data, nullptr);
  EXPECT_EQ(g_library.scan.reading.scanRunning, 0u);
}

// A stream read that fails in the pre-load gives code 5: the work buffer is
// freed at once, the data block by the stop.
TEST_F(FailedStart, AFailedPreloadReadGivesCode5) {
  Open();
  const int64_t idle = platform::test::LiveAllocations();
  // The calibration reads its capture without the data block; the pre-load
  // is the first to refill it.
  zelto::test::SetBlockSource([](uint8_t*, uint32_t) -> uint32_t { return 0; });
  ScanParameterBlock b = Request(2, 300, 300);
  EXPECT_EQ(LD_SetScanParameter(&b), 0);
  zelto::test::SetBlockSource(nullptr);
  EXPECT_EQ(Status(), 5u);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_NE(g_library.scan.dataBlock.data, nullptr);
  EXPECT_TRUE(Describe().running);
  std::vector<uint8_t> line(300, 0x5A);
  EXPECT_EQ(LD_ReadScan(line.data(), 1), 0);
  EXPECT_EQ(Status(), 5u);
  EXPECT_EQ(line, std::vector<uint8_t>(300, 0x5A));
  EXPECT_EQ(LD_StopScan(), 1);
  EXPECT_EQ(g_library.scan.dataBlock.data, nullptr);
  EXPECT_EQ(platform::test::LiveAllocations(), idle);
}

}  // namespace
}  // namespace zelto::scanstarttest
