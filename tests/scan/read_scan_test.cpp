// LD_ReadScan, LD_StopScan and LD_ResetScanner on an open simulated scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "api/library.h"
#include "api/monitor.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"
#include "scripted_stream.h"
#include "sim/engine.h"
#include "sim/trace.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::scantest {
namespace {

using simtest::AccessKind;
using simtest::SimFixture;

// Reading values of a running native grey scan of `pixels`-pixel 8-bit lines
// at 300 per inch, as scan start and LD_SetScanParameter leave them.
void MarkGreyScanRunning(uint32_t pixels) {
  SetUpEngine(kColourCodeGrey, pixels, false, false, false, false);
  g_library.chip.settings.resolution = 300;
  g_library.scan.job.jobMode = kModeGrey;
  g_library.scan.job.jobPixels = pixels;
  g_library.scan.reading.scanResolution = 300;
  g_library.scan.reading.outputPixels = pixels;
  g_library.scan.reading.scanRunning = 1;
}

size_t StreamReads(SimFixture& f) { return f.trace().EventsOf(sim::ControllerEventKind::StreamRead).size(); }
size_t Register32Reads(SimFixture& f) {
  const auto reads = f.trace().RegisterReads();
  return static_cast<size_t>(std::count_if(reads.begin(), reads.end(),
                                           [](const auto& r) { return r.first == 32; }));
}

class ReadScanTest : public simtest::SimAccessTest {};

// Before any scan and after a stop there is no stream: the call fails with
// code 5, leaves the buffer and the device alone, and still counts.
TEST_P(ReadScanTest, NoScanRunningIsRefusedButCounted) {
  std::vector<uint8_t> buffer(64, 0x5A);
  g_monitor = MonitorCounters{100, 0};
  for (int round = 0; round < 2; ++round) {
    trace().Clear();
    EXPECT_EQ(LD_ReadScan(buffer.data(), 5), 0);
    EXPECT_EQ(Status(), 5u);
    EXPECT_EQ(trace().CallCount(), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(g_monitor.linesRequested, 105u + 5u * static_cast<uint32_t>(round));
    EXPECT_EQ(g_monitor.lastLineCount, 5u);
    // A running scan that is stopped is no scan either.
    MarkGreyScanRunning(8);
    EXPECT_EQ(LD_StopScan(), 1);
  }
}

TEST_P(ReadScanTest, LinesComeFromTheDeviceStreamWithTheRefillsWait) {
  const uint32_t pixels = 8;
  std::vector<uint8_t> stream;
  for (uint8_t line = 0; line < 10; ++line)
    for (uint32_t p = 0; p < pixels; ++p) stream.push_back(static_cast<uint8_t>(line * 16 + p));
  // More lines follow, as from a sensor that goes on reading: the
  // still-image driver's block is filled whole.
  stream.resize(61440);
  scanner().controller().engine.SetStreamSource(sim::StreamFromBytes(stream));
  scanner().controller().engine.SetStreamLineBytes(pixels);
  MarkGreyScanRunning(pixels);
  ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, pixels, pixels, 0), 1u);
  trace().Clear();

  std::vector<uint8_t> out(pixels * 6);
  ASSERT_EQ(LD_ReadScan(out.data(), 6), 1) << Status();
  for (uint32_t line = 0; line < 6; ++line)
    for (uint32_t p = 0; p < pixels; ++p)  // mirrored
      ASSERT_EQ(out[line * pixels + p], line * 16 + (pixels - 1 - p));
  if (kind() == AccessKind::StillImage) {
    // One 61440-byte block, no status poll.
    EXPECT_EQ(StreamReads(*this), 1u);
    EXPECT_EQ(Register32Reads(*this), 0u);
  } else {
    // One line a block, each after register 32 reported enough lines.
    EXPECT_EQ(StreamReads(*this), 6u);
    EXPECT_GE(Register32Reads(*this), 6u);
  }
  EXPECT_EQ(g_monitor.lastLineCount, 6u);
  EXPECT_EQ(LD_StopScan(), 1);
}

TEST_P(ReadScanTest, StopAndResetFreeEveryScanBufferAndMayBeRepeated) {
  for (bool reset : {false, true}) {
    const int64_t before = platform::test::LiveAllocations();
    MarkGreyScanRunning(8);
    g_library.scan.job.jobPixels = 8;
    g_library.scan.reading.zoomOn = 1;
    g_library.scan.reading.outputPixels = 8;
    ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, 8, 8, 0), 1u);
    ASSERT_NE(AcquireWorkBuffer(g_library.scan.workBuffer), nullptr);
    ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
    ASSERT_EQ(AllocateZoomLines(g_library.scan), 1u);
    EXPECT_EQ(platform::test::LiveAllocations(), before + 5);
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(reset ? LD_ResetScanner(nullptr) : LD_StopScan(), 1);
      EXPECT_EQ(Status(), 0u);
      EXPECT_EQ(platform::test::LiveAllocations(), before);
      EXPECT_EQ(g_library.scan.dataBlock.data, nullptr);
      EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
      EXPECT_EQ(g_library.scan.reading.lineBuffer, nullptr);
      EXPECT_EQ(g_library.scan.reading.zoomLineA, nullptr);
      EXPECT_EQ(g_library.scan.reading.zoomLineB, nullptr);
      EXPECT_EQ(g_library.scan.reading.scanRunning, 0u);
    }
  }
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(ReadScanTest);

class ReadScanPolledTest : public simtest::SimAccessTest {};

// A controller whose buffered-line count never reaches 4 ends the refill's
// wait after 30 seconds of the tick counter: the read fails with code 5.
TEST_P(ReadScanPolledTest, StuckLineCountEndsTheWaitAsAReadFailure) {
  scanner().controller().engine.SetStreamSource(sim::StreamFromBytes(std::vector<uint8_t>(64)));
  faults().StickRegister(32, 3);
  MarkGreyScanRunning(8);
  ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, 8, 8, 0), 1u);
  simtest::FastClock clock(1000);
  std::vector<uint8_t> out(8, 0x11);
  EXPECT_EQ(LD_ReadScan(out.data(), 1), 0);
  EXPECT_EQ(Status(), 5u);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0x11));
  EXPECT_EQ(StreamReads(*this), 0u);
  faults().Clear();
  LD_StopScan();
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS_EXCEPT_STILL_IMAGE(ReadScanPolledTest);

class ReadScanScriptedTest : public ::testing::Test, public SimFixture {
 protected:
  void SetUp() override { Start(AccessKind::StillImage); }
};

// A failure on the fourth of ten lines: three lines delivered, code 5, and
// the total-lines counter raised by the ten requested.
TEST_F(ReadScanScriptedTest, FailureOnTheFourthOfTenLines) {
  ScriptedStream stream(4);  // one 4-pixel grey line per block
  MarkGreyScanRunning(4);
  for (uint8_t line = 1; line <= 10; ++line) stream.Append({line, line, line, line});
  stream.FailRefill(4);
  g_monitor = MonitorCounters{7, 0};
  std::vector<uint8_t> out(40, 0);
  EXPECT_EQ(LD_ReadScan(out.data(), 10), 0);
  EXPECT_EQ(Status(), 5u);
  EXPECT_EQ(g_monitor.linesRequested, 17u);
  EXPECT_EQ(g_monitor.lastLineCount, 10u);
  std::vector<uint8_t> expected(40, 0);
  for (int i = 0; i < 12; ++i) expected[static_cast<size_t>(i)] = static_cast<uint8_t>(i / 4 + 1);
  EXPECT_EQ(out, expected);
}

TEST_F(ReadScanScriptedTest, NoLinesSucceedsAndAPendingTransportFailureIsReported) {
  ScriptedStream stream(4);
  MarkGreyScanRunning(4);
  EXPECT_EQ(LD_ReadScan(nullptr, 0), 1);
  EXPECT_EQ(g_monitor.lastLineCount, 0u);
  EXPECT_EQ(stream.Refills(), 0u);
  stream.Append({1, 2, 3, 4});
  g_library.transport.pendingError = 1;
  std::vector<uint8_t> out(4);
  EXPECT_EQ(LD_ReadScan(out.data(), 1), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(g_library.transport.pendingError, 0u);
}

TEST(ReadScanClosed, ClosedScannerAnswersAsEachExportShould) {
  g_monitor = MonitorCounters{3, 3};
  uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(LD_ReadScan(buffer, 4), 0);
  EXPECT_EQ(SimFixture::Status(), 1u);
  EXPECT_EQ(g_monitor.linesRequested, 3u);  // nothing counted while closed
  EXPECT_EQ(LD_ResetScanner(nullptr), 0);
  EXPECT_EQ(SimFixture::Status(), 1u);
  EXPECT_EQ(LD_StopScan(), 1);
  EXPECT_EQ(SimFixture::Status(), 1u);
  g_library.transport.pendingError = 1;
  EXPECT_EQ(LD_StopScan(), 0);
  EXPECT_EQ(SimFixture::Status(), 1u);
}

}  // namespace
}  // namespace zelto::scantest
