// Zoom: bilinear interpolation from the two nearest source lines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/library.h"
#include "scan/zoom.h"
#include "scripted_stream.h"

namespace zelto::scantest {
namespace {

TEST(Interpolate, RoundingAndTheFirstPixel) {
  // TL = 10, TR = 11, fx = 0.5 (s = 2/3 puts x = 1 at 1.5), fy = 0: 11.
  const uint8_t upper[4] = {7, 10, 11, 12};
  const uint8_t lower[4] = {0, 0, 0, 0};
  uint8_t out[2] = {};
  InterpolateLine(upper, lower, 4, 1, false, 100.0 / 150.0, 0.0, 2, out);
  EXPECT_EQ(out[0], 7);  // fx = fy = 0: the source pixel itself
  EXPECT_EQ(out[1], 11);
}

TEST(Interpolate, EdgePixelsStayInsideTheSourceLine) {
  // s = 1/2: output x lies at source 2x. From x = 2 on there is no right
  // neighbour; every corner is the last source pixel, never what lies
  // beyond the line.
  const uint8_t upper[8] = {1, 2, 3, 4, 99, 99, 99, 99};
  const uint8_t lower[8] = {5, 6, 7, 8, 99, 99, 99, 99};
  uint8_t out[4] = {};
  InterpolateLine(upper, lower, 4, 1, false, 0.5, 0.5, 4, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{3, 5, 4, 4}));
}

TEST(Interpolate, ColourChannelsAndSixteenBitSamples) {
  // Two colour pixels; x = 1 at s = 2/3 lies halfway between them.
  const uint16_t upper[6] = {100, 200, 300, 1100, 1200, 1301};
  const uint16_t lower[6] = {100, 200, 300, 1100, 1200, 1301};
  uint16_t out[6] = {};
  InterpolateLine(reinterpret_cast<const uint8_t*>(upper), reinterpret_cast<const uint8_t*>(lower),
                  2, 3, true, 2.0 / 3.0, 0.25, 2, reinterpret_cast<uint8_t*>(out));
  // x = 1: sx = 1.5, ix = 1 has no right neighbour: an edge pixel, so every
  // channel is source pixel 1's.
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6),
            (std::vector<uint16_t>{100, 200, 300, 1100, 1200, 1301}));
}

// A grey zoomed scan: the caller asks `res`, the engine scans at resZ (its
// native resolution or resampled); source line k (the k-th line delivered at
// resZ) has every pixel equal to SourceValue(k).
struct ZoomScan {
  uint32_t res;
  uint32_t resZ;
  uint32_t outputPixels;  // B
};

uint8_t SourceValue(uint32_t k) { return static_cast<uint8_t>(6 * k); }

void SetUpZoomScan(ScriptedStream& stream, const ZoomScan& z, uint32_t sourceLines) {
  const uint32_t width = (z.outputPixels * z.resZ / z.res) & ~3u;
  const uint32_t nativePixels = z.resZ > 600 ? width * 600 / z.resZ : width;
  SetUpEngine(kColourCodeGrey, nativePixels, false, false, false, false);
  g_library.scan.job.jobMode = kModeGrey;
  g_library.scan.job.jobPixels = nativePixels;
  g_library.scan.reading.scanResolution = static_cast<uint16_t>(z.resZ);
  g_library.scan.reading.zoomOn = 1;
  g_library.scan.reading.zoomResolution = z.res;
  g_library.scan.reading.zoomScanResolution = z.resZ;
  g_library.scan.reading.zoomBaseWidth = z.outputPixels;
  g_library.scan.reading.outputPixels = width;
  g_library.scan.reading.zoomOutputLine = 0;
  g_library.scan.reading.zoomSourceLine = 0;
  g_library.scan.reading.verticalAccumulator = 0;
  if (!IsNativeResolution(z.resZ)) {
    ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
  }
  ASSERT_EQ(AllocateZoomLines(g_library.scan), 1u);
  // Native lines: the ones the accumulator keeps carry the source values.
  int32_t acc = 0;
  const int32_t native = static_cast<int32_t>(NativeResolution(z.resZ));
  uint32_t delivered = 0;
  while (delivered < sourceLines) {
    uint8_t value = 0xEE;
    if (IsNativeResolution(z.resZ)) {
      value = SourceValue(delivered++);
    } else {
      acc -= static_cast<int32_t>(z.resZ);
      if (acc < 0) {
        acc += native;
        value = SourceValue(delivered++);
      }
    }
    stream.Append(std::vector<uint8_t>(nativePixels, value));
  }
}

std::vector<uint8_t> ReadZoomed(uint32_t lines, uint32_t width, ReadResult* result = nullptr) {
  std::vector<uint8_t> out(static_cast<size_t>(lines) * width, 0xEE);
  const ReadResult r = ReadZoomedLines(g_library.scan, out.data(), lines);
  if (result != nullptr) *result = r;
  return out;
}

TEST(Zoom, ThreeHundredFromThreeHundredFifty) {
  ScriptedStream stream(1);
  const ZoomScan z{300, 350, 12};
  SetUpZoomScan(stream, z, 40);
  const std::vector<uint8_t> out = ReadZoomed(8, 12);
  // Output line j lies at source 7j/6: value trunc(6 * 7j/6 + 0.5) = 7j.
  // Line 1 at 7/6 (fy = 1/6), line 3 halfway between 3 and 4, line 6 is
  // source line 7 exactly. Pixels 10 and 11 lie past source pixel 11 (the
  // last of the 12): edge pixels, which take the upper line's value.
  const uint32_t upperLine[8] = {0, 1, 2, 3, 4, 5, 7, 8};
  for (uint32_t j = 0; j < 8; ++j) {
    for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(out[j * 12 + x], 7 * j) << j << " " << x;
    for (uint32_t x = 10; x < 12; ++x) EXPECT_EQ(out[j * 12 + x], SourceValue(upperLine[j])) << j;
  }
  // Line 7 (at 49/6) needs source lines 8 and 9: ten source lines read.
  EXPECT_EQ(g_library.scan.reading.zoomSourceLine, 9u);
  EXPECT_EQ(g_library.scan.reading.zoomOutputLine, 8u);
  ReleaseReadingState(g_library.scan.reading);
}

TEST(Zoom, CallsOfAnySizeGiveTheSameLines) {
  const ZoomScan z{280, 330, 20};
  std::vector<uint8_t> whole;
  {
    ScriptedStream stream(3);
    SetUpZoomScan(stream, z, 60);
    whole = ReadZoomed(12, 20);
    ReleaseReadingState(g_library.scan.reading);
  }
  ScriptedStream stream(3);
  SetUpZoomScan(stream, z, 60);
  std::vector<uint8_t> pieces;
  for (uint32_t n : {3u, 3u, 1u, 0u, 5u}) {
    const std::vector<uint8_t> part = ReadZoomed(n, 20);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole);
  ReleaseReadingState(g_library.scan.reading);
}

// Above 600 the source line is the widened one; moving B to A must carry
// all of it, not only the native part.
TEST(Zoom, AboveSixHundredTheWholeWidenedLineMovesToA) {
  ScriptedStream stream(7);
  const ZoomScan z{700, 750, 40};
  SetUpZoomScan(stream, z, 30);
  const std::vector<uint8_t> out = ReadZoomed(20, 40);
  const double s = 700.0 / 750.0;
  for (uint32_t j = 0; j < 20; ++j) {
    const double y = j / s;
    const uint32_t iy = static_cast<uint32_t>(y);
    const double fy = y - iy;
    const double top = SourceValue(iy), bottom = SourceValue(iy + 1);
    const uint8_t expected = static_cast<uint8_t>(static_cast<int>((bottom - top) * fy + (top + 0.5)));
    // Source lines are 40 * 750 / 700 = 42 -> 40 pixels wide: pixels from
    // x = 37 on are edge pixels with the upper line's value.
    for (uint32_t x = 0; x < 37; ++x) ASSERT_EQ(out[j * 40 + x], expected) << j << " " << x;
    for (uint32_t x = 37; x < 40; ++x) ASSERT_EQ(out[j * 40 + x], SourceValue(iy)) << j << " " << x;
  }
  ReleaseReadingState(g_library.scan.reading);
}

TEST(Zoom, FailedSourceReadKeepsFinishedLinesAndCounts) {
  ScriptedStream stream(12);  // one source line (12 pixels) per block
  const ZoomScan z{250, 300, 10};
  SetUpZoomScan(stream, z, 20);
  stream.FailRefill(5);  // the fifth source line (index 4)
  ReadResult result = ReadResult::Done;
  const std::vector<uint8_t> out = ReadZoomed(6, 10, &result);
  EXPECT_EQ(result, ReadResult::ReadFailed);
  // Lines 0..2 need source lines up to 3 (line 2 at 2.4); line 3 at 3.6
  // needs source line 4, which fails.
  EXPECT_EQ(g_library.scan.reading.zoomOutputLine, 3u);
  EXPECT_EQ(g_library.scan.reading.zoomSourceLine, 3u);
  EXPECT_NE(out[2 * 10], 0xEE);
  EXPECT_EQ(out[3 * 10], 0xEE);
  ReleaseReadingState(g_library.scan.reading);
}

TEST(Zoom, ZoomLinesHoldTheLongestSourceLine) {
  // Full width near 1200: B = 10200 grey pixels at 1150, scanned at 1200.
  g_library.scan.job.jobMode = kModeColour;
  g_library.scan.reading.sixteenBitOutput = 1;
  g_library.scan.reading.outputPixels = (10200 * 1200 / 1150) & ~3u;
  EXPECT_EQ(ZoomLineBytesForRequest(g_library.scan), 3u * g_library.scan.reading.outputPixels * 2);
  EXPECT_GT(ZoomLineBytesForRequest(g_library.scan), 61200u);
  g_library.scan.reading.outputPixels = 100;
  EXPECT_EQ(ZoomLineBytesForRequest(g_library.scan), 61200u);
}

}  // namespace
}  // namespace zelto::scantest
