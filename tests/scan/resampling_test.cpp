// Resampling: native lines kept or dropped by the vertical accumulator across
// calls, and widened above 600 per inch.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "scan/resampling.h"
#include "scripted_stream.h"

namespace zelto::scantest {
namespace {

// A grey scan at resolution r with `nativePixels` raw pixels a line and
// `outputPixels` delivered; line buffer allocated as LD_SetScanParameter does.
void SetUpGreyScan(uint16_t r, uint32_t nativePixels, uint32_t outputPixels) {
  SetUpEngine(kColourCodeGrey, nativePixels, false, false, false, false);
  g_library.scan.reading.scanResolution = r;
  g_library.scan.reading.outputPixels = outputPixels;
  g_library.scan.reading.verticalAccumulator = 0;
  g_library.scan.job.jobMode = kModeGrey;
  g_library.scan.job.jobPixels = nativePixels;
  if (!IsNativeResolution(r)) {
    ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
  }
}

// Grey lines of one pixel whose value is the native line's index.
void AppendNumberedLines(ScriptedStream& stream, int count, uint32_t pixels = 1) {
  for (int line = 0; line < count; ++line)
    stream.Append(std::vector<uint8_t>(pixels, static_cast<uint8_t>(line)));
}

std::vector<int> Read(uint32_t count) {
  std::vector<uint8_t> out(count, 0xEE);
  EXPECT_EQ(ReadResampledLines(g_library.scan, out.data(), count), ReadResult::Done);
  return std::vector<int>(out.begin(), out.end());
}

TEST(Resampling, AccumulatorPatternRunsOnAcrossCalls) {
  struct Case {
    uint16_t r;
    std::vector<uint32_t> calls;
    std::vector<std::vector<int>> lines;
  } cases[] = {
      // 200 of native 300: delivered, delivered, dropped; a one-line call
      // after a two-line call gets the next delivered line.
      {200, {2, 1, 3}, {{0, 1}, {3}, {4, 6, 7}}},
      // 75 of native 150: every second line, the first one included.
      {75, {1, 2, 1}, {{0}, {2, 4}, {6}}},
      // 450 of native 600: three of every four.
      {450, {4, 2}, {{0, 1, 2, 4}, {5, 6}}},
      // Native resolutions pass every line.
      {300, {2, 3}, {{0, 1}, {2, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    ScriptedStream stream(1);
    SetUpGreyScan(c.r, 1, 1);
    AppendNumberedLines(stream, 40);
    for (size_t call = 0; call < c.calls.size(); ++call) EXPECT_EQ(Read(c.calls[call]), c.lines[call]);
    ReleaseReadingState(g_library.scan.reading);
  }
}

TEST(Resampling, NothingIsReadForNoLines) {
  ScriptedStream stream(1);
  SetUpGreyScan(200, 1, 1);
  EXPECT_EQ(ReadResampledLines(g_library.scan, nullptr, 0), ReadResult::Done);
  EXPECT_EQ(stream.Refills(), 0u);
  ReleaseReadingState(g_library.scan.reading);
}

TEST(Resampling, FailureStopsWithTheLinesDeliveredSoFar) {
  ScriptedStream stream(1);
  SetUpGreyScan(200, 1, 1);
  AppendNumberedLines(stream, 10);
  stream.FailRefill(5);  // native line 4: the fourth delivered line
  std::vector<uint8_t> out(6, 0xEE);
  EXPECT_EQ(ReadResampledLines(g_library.scan, out.data(), 6), ReadResult::ReadFailed);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 3, 0xEE, 0xEE, 0xEE}));
  ReleaseReadingState(g_library.scan.reading);
}

TEST(Resampling, NoLineBufferFailsInsteadOfWritingAnywhere) {
  ScriptedStream stream(1);
  SetUpGreyScan(200, 1, 1);
  ReleaseReadingState(g_library.scan.reading);
  uint8_t out[1] = {0xEE};
  EXPECT_EQ(ReadResampledLines(g_library.scan, out, 1), ReadResult::ReadFailed);
  EXPECT_EQ(out[0], 0xEE);
}

// Widening above 600: raw pixels come mirrored out of the line engine, so
// the stream holds them in reverse.
struct WidenCase {
  uint16_t r;
  std::vector<uint8_t> native;  // as delivered by the line engine
  uint32_t outputPixels;
  std::vector<uint8_t> expected;
};

TEST(ExpandLine, DoublesAndPicksPixelsAndFillsTheWholeLine) {
  const WidenCase cases[] = {
      {1200, {1, 2, 3}, 6, {1, 1, 2, 2, 3, 3}},
      // Odd width at 1200: three native pixels for seven; the last pixel
      // written is repeated rather than leaving the caller's old byte.
      {1200, {1, 2, 3}, 7, {1, 1, 2, 2, 3, 3, 3}},
      // 800: p0 p0 p1 p2 p3 p3, four for every three.
      {800, {1, 2, 3, 4, 5, 6}, 8, {1, 1, 2, 3, 4, 4, 5, 6}},
      // 1000 with 11 pixels: 6 native pixels give 10, the 11th repeats.
      {1000, {1, 2, 3, 4, 5, 6}, 11, {1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6}},
  };
  for (const WidenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << " " << c.outputPixels);
    ScriptedStream stream;
    SetUpGreyScan(c.r, static_cast<uint32_t>(c.native.size()), c.outputPixels);
    stream.Append(std::vector<uint8_t>(c.native.rbegin(), c.native.rend()));
    std::vector<uint8_t> out(c.outputPixels, 0xEE);
    ASSERT_EQ(ReadResampledLines(g_library.scan, out.data(), 1), ReadResult::Done);
    EXPECT_EQ(out, c.expected);
    ReleaseReadingState(g_library.scan.reading);
  }
}

TEST(ExpandLine, ColourAndSixteenBitPixelsMoveWhole) {
  ScriptedStream stream;
  SetUpEngine(kColourCodeColour, 2, true, false, true, true);
  g_library.scan.reading.colourDelay = 1;
  g_library.scan.reading.ringIndex = 0;
  g_library.scan.reading.scanResolution = 1200;
  g_library.scan.reading.outputPixels = 4;
  g_library.scan.job.jobMode = kModeColour;
  g_library.scan.job.jobPixels = 2;
  ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
  // Three identical raw lines (12-bit): pixel 0 = (0x111, 0x222, 0x333),
  // pixel 1 = (0x444, 0x555, 0x666).
  for (int i = 0; i < 3; ++i)
    stream.Append({0x11, 0x14, 0x44, 0x22, 0x25, 0x55, 0x33, 0x36, 0x66});
  std::vector<uint16_t> out(12 * 3);
  ASSERT_EQ(ReadResampledLines(g_library.scan, reinterpret_cast<uint8_t*>(out.data()), 3), ReadResult::Done);
  const std::vector<uint16_t> expected = {0x444, 0x555, 0x666, 0x444, 0x555, 0x666,
                                          0x111, 0x222, 0x333, 0x111, 0x222, 0x333};
  EXPECT_EQ(std::vector<uint16_t>(out.begin() + 24, out.end()), expected);
  ReleaseReadingState(g_library.scan.reading);
}

TEST(ExpandLine, LineArtBitsAreDoubledAndPicked) {
  struct Case {
    uint16_t r;
    uint32_t outputBytes;
    uint8_t raw;
    std::vector<uint8_t> expected;
  } cases[] = {
      // 1200: 0xA5 (mirrored raw 0xA5 too) doubles to 0xCC 0x33.
      {1200, 2, 0xA5, {0xCC, 0x33}},
      // 800: bits b0 b0 b1 b2 b3 b3 b4 b5 of 1011 0010 give 1101 1100.
      {800, 1, 0x4D /* bit-reversed 0xB2 */, {0xDC}},
  };
  // Line art is bytes whatever the 16-bit request says.
  for (const bool sixteen : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << " sixteen " << sixteen);
    ScriptedStream stream;
    const uint32_t width = c.outputBytes * 8;
    const uint32_t nativePixels = width * 600 / c.r;
    SetUpEngine(kColourCodeLineArt, nativePixels, false, false, false, sixteen);
    g_library.scan.reading.scanResolution = c.r;
    g_library.scan.reading.outputPixels = width;
    g_library.scan.job.jobMode = kModeLineArt;
    g_library.scan.job.jobPixels = nativePixels;
    ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
    stream.Append({c.raw});
    std::vector<uint8_t> out(c.outputBytes, 0xEE);
    ASSERT_EQ(ReadResampledLines(g_library.scan, out.data(), 1), ReadResult::Done);
    EXPECT_EQ(out, c.expected);
    ReleaseReadingState(g_library.scan.reading);
  }
}

// A native line-art line above 600 has (pixels + 7) / 8 bytes, which the
// line buffer must hold (jobPixels / 8 would be one byte short).
TEST(LineBuffer, HoldsAWholeNativeLineArtLine) {
  g_library.scan.job.jobMode = kModeLineArt;
  g_library.scan.job.jobPixels = 2401;
  g_library.scan.reading.sixteenBitOutput = 1;  // line art is bytes whatever the request
  EXPECT_EQ(LineBufferBytesForJob(g_library.scan), 301u);
  g_library.scan.job.jobMode = kModeColour;
  g_library.scan.job.jobPixels = 1275;
  EXPECT_EQ(LineBufferBytesForJob(g_library.scan), 7650u);
}

}  // namespace
}  // namespace zelto::scantest
