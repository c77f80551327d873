// The capture scan against the simulated scanner: what it programs, how it
// reads and unpacks lines, its failures, and the work-buffer slot.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "calibration_support.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"

namespace zelto::calibtest {
namespace {

using simtest::AccessKind;

// One raw 5300-pixel colour line whose red plane repeats 12 34 56, green
// plane holds the line number in every sample and blue plane is all ones.
std::vector<uint8_t> RawLine(uint8_t line) {
  const uint32_t plane = RawPlaneBytes(kCalibrationWidth);
  std::vector<uint8_t> bytes(3 * plane);
  for (uint32_t j = 0; j < plane; j += 3) {
    bytes[j] = 0x12;
    bytes[j + 1] = 0x34;
    bytes[j + 2] = 0x56;
    bytes[plane + j] = 0x00;
    bytes[plane + j + 1] = line;  // samples 0x000 + (line >> 4) and (line & 0xF) << 8 ...
    bytes[plane + j + 2] = line;
  }
  for (uint32_t j = 0; j < plane; ++j) bytes[2 * plane + j] = 0xFF;
  return bytes;
}

class CaptureTest : public CalibrationTest {
 protected:
  void ServeLines(uint8_t count) {
    std::vector<uint8_t> bytes;
    for (uint8_t l = 0; l < count; ++l) {
      std::vector<uint8_t> line = RawLine(l);
      bytes.insert(bytes.end(), line.begin(), line.end());
    }
    auto lock = scanner().Lock();
    scanner().controller().engine.SetStreamSource(sim::StreamFromBytes(std::move(bytes)));
    scanner().controller().engine.SetStreamLineBytes(RawColourLineBytes(kCalibrationWidth));
  }
  // Register 2 values written, in order.
  std::vector<uint8_t> Register2Writes() {
    std::vector<uint8_t> out;
    for (const auto& e : trace().EventsOf(sim::ControllerEventKind::RegisterWrite)) {
      if (e.reg == 2) out.push_back(e.value);
    }
    return out;
  }
};

TEST_F(CaptureTest, ProgramsTheEngineReadsLinesAndUnpacksThem) {
  Open({.variant = 2});
  ServeLines(3);
  Capture capture(3);
  const int64_t live = platform::test::LiveAllocations();
  // One line fewer than served: each read needs two lines buffered.
  ASSERT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                   2, 96, 5408, 1, 1, 0), StartResult::Done);
  for (uint32_t l = 0; l < 2; ++l) {
    for (uint32_t x : {0u, 1u, 2u, 3u, 5298u, 5299u}) {
      EXPECT_EQ(capture.At(0, l, x), x % 2 == 0 ? 0x123 : 0x456) << l << " " << x;
      EXPECT_EQ(capture.At(2, l, x), 4095);
      const int even = l >> 4;                  // byte 0x00, high nibble of `l`
      const int odd = ((l & 0xF) << 8) | l;     // low nibble of `l`, then `l`
      EXPECT_EQ(capture.At(1, l, x), x % 2 == 0 ? even : odd);
    }
  }
  EXPECT_EQ(capture.At(0, 2, 0), -1);  // nothing past the lines asked for

  const sim::EngineDescription d = Describe();
  EXPECT_EQ(d.startPixel, 0u);
  EXPECT_EQ(d.endPixel, 5300u);
  EXPECT_EQ(d.enginePixels, 5300u);
  EXPECT_EQ(d.resolution, 600);
  EXPECT_EQ(d.colourMode, 1);
  EXPECT_TRUE(d.twelveBit);
  EXPECT_TRUE(d.captureOption);  // capture mode 1
  EXPECT_EQ(d.bufferLines, 37u);
  EXPECT_EQ(d.startLine, 96u);
  EXPECT_EQ(d.endLine, 96u + 2 * 4);
  EXPECT_EQ(d.linePeriod, 5408u);
  EXPECT_EQ(d.motorPeriod, 5408u / 4);
  EXPECT_FALSE(d.running);
  EXPECT_EQ(g_library.chip.settings.startFlags, 0x18);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_EQ(platform::test::LiveAllocations(), live);
  // Started with bit 0x10 and the run bit, stopped with the run bit cleared
  // first and then bits 0x20 and 0x10.
  const std::vector<uint8_t> writes = Register2Writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[writes.size() - 3] & 0x08, 0);
  EXPECT_EQ(writes[writes.size() - 1] & 0x30, 0);
}

TEST_F(CaptureTest, ModeTwoAndTheWaitForReady) {
  Open({.variant = 2});
  ServeLines(3);
  Capture capture(1);
  ASSERT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                   1, 1, 5408, 2, 0, 1), StartResult::Done);
  EXPECT_FALSE(Describe().captureOption);
  EXPECT_EQ(g_library.chip.settings.engineFlags, 0x18);
  EXPECT_EQ(g_library.chip.settings.startFlags, 0x88);
  EXPECT_EQ(g_library.chip.settings.scanLength, 4u);
}

TEST_F(CaptureTest, NoLinesStartsAndStopsTheEngine) {
  Open({.variant = 2});
  Capture capture(1);
  ASSERT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                   0, 1, 5408, 2, 1, 0), StartResult::Done);
  EXPECT_EQ(capture.At(0, 0, 0), -1);
  const std::vector<uint8_t> writes = Register2Writes();
  bool ran = false;
  for (uint8_t v : writes) ran = ran || (v & 0x08) != 0;
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Describe().running);
  EXPECT_TRUE(trace().EventsOf(sim::ControllerEventKind::StreamRead).empty());
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
}

TEST_F(CaptureTest, AFailedLineReadKeepsTheLinesBeforeIt) {
  Open({.variant = 2});
  ServeLines(3);  // the third line's wait never sees two lines buffered
  simtest::FastClock clock(1000);
  Capture capture(4);
  EXPECT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                   4, 1, 5408, 2, 1, 0), StartResult::ReadFailed);
  EXPECT_EQ(capture.At(0, 1, 0), 0x123);
  EXPECT_EQ(capture.At(0, 2, 0), -1);
  EXPECT_FALSE(Describe().running);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
}

TEST_F(CaptureTest, EngineNeverReadyAllocatesNothing) {
  Open({.variant = 2});
  {
    auto lock = scanner().Lock();
    scanner().controller().engine.SetReady(false);
  }
  simtest::FastClock clock(1000);
  const int64_t live = platform::test::LiveAllocations();
  Capture capture(1);
  EXPECT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                   1, 1, 5408, 2, 0, 1), StartResult::NotReady);
  EXPECT_EQ(platform::test::LiveAllocations(), live);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_EQ(Describe().runs, 0u);
}

class CaptureVariantTest : public CaptureTest, public ::testing::WithParamInterface<int> {};

TEST_P(CaptureVariantTest, NoMemoryForTheWorkBufferOrTheMotorTables) {
  // Variant 2: the work buffer is the capture's first allocation. Variant 1:
  // the slope table's scratch block comes first, and a capture on an earlier
  // scan's motor tables must not run.
  Open({.variant = GetParam()});
  Capture capture(1);
  platform::test::FailAllocationAt(1);
  EXPECT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                   1, 1, 5408, 2, 1, 0), StartResult::NoMemory);
  platform::test::FailAllocationAt(0);
  EXPECT_EQ(Describe().runs, 0u);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
}

TEST_P(CaptureVariantTest, TheStoredLinePeriodIsThePeriodTheEngineGot) {
  // Variant 1 rounds the period to the 300-per-inch motor table's multiple
  // of 8; variant 2 takes it as it is.
  const int variant = GetParam();
  Open({.variant = variant});
  struct Case {
    uint16_t asked;
    uint16_t used[2];  // variant 1, variant 2
  } cases[] = {{5411, {5408, 5411}}, {6490, {6488, 6490}}, {5408, {5408, 5408}}};
  for (const Case& c : cases) {
    Capture capture(1);
    ASSERT_EQ(CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(),
                                     kCalibrationWidth, 1, 1, c.asked, 2, 1, 0), StartResult::Done);
    const uint16_t used = c.used[variant - 1];
    EXPECT_EQ(g_library.calibration.storedLinePeriod, used) << c.asked;
    EXPECT_EQ(Describe().linePeriod, used) << c.asked;
    EXPECT_EQ(g_library.chip.settings.motorPeriod, used / 4) << c.asked;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CaptureVariantTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Variant" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zelto::calibtest
