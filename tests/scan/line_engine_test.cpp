// The line engine: plane alignment through the rings, mirroring, tables,
// channel order, 16-bit output and line art.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "scan/line_engine.h"
#include "scripted_stream.h"

namespace zelto::scantest {
namespace {

// A raw colour line of `pixels` pixels whose every sample says which raw
// line and which plane it is: red 10 + line, green 100 + line, blue 200 - line.
std::vector<uint8_t> TaggedColourLine(uint32_t line, uint32_t pixels) {
  std::vector<uint8_t> bytes;
  for (uint8_t base : {uint8_t(10 + line), uint8_t(100 + line), uint8_t(200 - line)})
    bytes.insert(bytes.end(), pixels, base);
  return bytes;
}

TEST(SlotMaps, FollowTheRuleForEveryRingLength) {
  for (uint32_t delay : {1u, 2u, 4u, 8u}) {
    const SlotTriple* map = SlotMapForDelay(delay);
    ASSERT_NE(map, nullptr);
    const uint32_t n = 2 * delay + 1;
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(map[k].red, k);
      EXPECT_EQ(map[k].green, (k + n - delay) % n);
      EXPECT_EQ(map[k].blue, (k + 2 * n - 2 * delay) % n);
    }
  }
  EXPECT_EQ(SlotMapForDelay(3), nullptr);
  EXPECT_EQ(ColourDelayForVerticalResolution(1200), 8u);
  EXPECT_EQ(ColourDelayForVerticalResolution(601), 8u);
  EXPECT_EQ(ColourDelayForVerticalResolution(600), 4u);
  EXPECT_EQ(ColourDelayForVerticalResolution(300), 2u);
  EXPECT_EQ(ColourDelayForVerticalResolution(151), 2u);
  EXPECT_EQ(ColourDelayForVerticalResolution(150), 1u);
}

// After the pre-load (15 lines into slot 0, then 2D lines), the output line
// made with raw line t takes red from raw line t, green from t - D and blue
// from t - 2D, counting raw lines from the first one after the 15 skipped.
TEST(LineEngine, PlanesAreDelayedByTheRingForEveryResolutionBand) {
  for (uint16_t yResolution : {150, 300, 600, 1200}) {
    SCOPED_TRACE(yResolution);
    const uint32_t pixels = 4;
    ScriptedStream stream(7);
    SetUpEngine(kColourCodeColour, pixels, false, false, true, false);
    // The full-width job runs the engine at 600 across whatever the vertical
    // resolution: the delay still follows the vertical resolution, as the
    // pre-load of 2D lines does.
    g_library.chip.settings.resolution = 600;
    for (uint32_t line = 0; line < 15; ++line) stream.Append(std::vector<uint8_t>(3 * pixels, 0));
    for (uint32_t line = 0; line < 60; ++line) stream.Append(TaggedColourLine(line, pixels));
    ASSERT_EQ(PreloadRawLines(g_library.scan, yResolution), 1u);
    const uint32_t delay = ColourDelayForVerticalResolution(yResolution);
    EXPECT_EQ(g_library.scan.reading.ringIndex, 2 * delay);
    std::vector<uint8_t> out(3 * pixels * 30);
    ASSERT_EQ(ReadNativeLines(g_library.scan, out.data(), 30), ReadResult::Done);
    for (uint32_t i = 0; i < 30; ++i) {
      const uint32_t t = 2 * delay + i;
      const uint8_t* pixel = out.data() + 3 * pixels * i;
      EXPECT_EQ(pixel[0], 10 + t) << i;
      EXPECT_EQ(pixel[1], 100 + t - delay) << i;
      EXPECT_EQ(pixel[2], 200 - (t - 2 * delay)) << i;
    }
  }
}

TEST(LineEngine, MirrorTablesAndChannelOrder) {
  for (bool redFirst : {false, true}) {
    const uint32_t pixels = 3;
    ScriptedStream stream;
    SetUpEngine(kColourCodeColour, pixels, false, false, redFirst, false);
    for (int v = 0; v < 256; ++v) {
      g_library.scan.tables.redTable[v] = static_cast<uint8_t>(v + 1);
      g_library.scan.tables.greenTable[v] = static_cast<uint8_t>(v + 2);
      g_library.scan.tables.blueTable[v] = static_cast<uint8_t>(v + 3);
    }
    g_library.scan.reading.colourDelay = 1;
    g_library.scan.reading.ringIndex = 0;
    // Ring of 3: give all slots the same line so every plane is that line.
    const std::vector<uint8_t> raw = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    for (int i = 0; i < 3; ++i) stream.Append(raw);
    std::vector<uint8_t> out(9 * 3);
    ASSERT_EQ(ReadNativeLines(g_library.scan, out.data(), 3), ReadResult::Done);
    // The last raw pixel comes first; the green byte is always in the middle.
    const std::vector<uint8_t> expected =
        redFirst ? std::vector<uint8_t>{31, 62, 93, 21, 52, 83, 11, 42, 73}
                 : std::vector<uint8_t>{93, 62, 31, 83, 52, 21, 73, 42, 11};
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.end()), expected);
  }
}

TEST(LineEngine, SixteenBitGreyAndColourPassSamplesThrough) {
  {
    ScriptedStream stream;
    SetUpEngine(kColourCodeGrey, 2, true, false, false, true);
    stream.Append({0xAB, 0xC1, 0x23});  // 0xABC, 0x123
    uint16_t out[2] = {};
    ASSERT_EQ(ReadNativeLines(g_library.scan, reinterpret_cast<uint8_t*>(out), 1), ReadResult::Done);
    EXPECT_EQ(out[0], 0x123);
    EXPECT_EQ(out[1], 0x0ABC);
  }
  {
    ScriptedStream stream;
    SetUpEngine(kColourCodeColour, 1, true, false, true, true);
    g_library.scan.reading.colourDelay = 1;
    g_library.scan.reading.ringIndex = 0;
    for (int i = 0; i < 3; ++i) stream.Append({0x11, 0x10, 0x22, 0x20, 0x33, 0x30});
    uint16_t out[9] = {};
    ASSERT_EQ(ReadNativeLines(g_library.scan, reinterpret_cast<uint8_t*>(out), 3), ReadResult::Done);
    EXPECT_EQ(out[6], 0x111);
    EXPECT_EQ(out[7], 0x222);
    EXPECT_EQ(out[8], 0x333);
  }
}

TEST(LineEngine, LineArtBytesAreReversedInOrderAndInBits) {
  ScriptedStream stream;
  SetUpEngine(kColourCodeLineArt, 16, false, true /* ignored for line art */, false, true);
  stream.Append({0x01, 0x80, 0x03, 0x00});
  uint8_t out[4] = {};
  ASSERT_EQ(ReadNativeLines(g_library.scan, out, 2), ReadResult::Done);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x01, 0x80, 0x00, 0xC0}));
}

// Samples out of range (corrupt compressed data) index the tables only
// after masking to 8 bits.
TEST(LineEngine, OutOfRangeSamplesAreMaskedBeforeTheTables) {
  ScriptedStream stream;
  SetUpEngine(kColourCodeGrey, 3, false, true, false, false);
  for (int v = 0; v < 256; ++v) g_library.scan.tables.greenTable[v] = static_cast<uint8_t>(255 - v);
  // 0xF0, then +255 (category 8 extra 11111111) giving 0x1EF, then -255
  // twice (extra 00000000) giving -0x10; marker.
  stream.Append({0xF0, 0xFE, 0xFF, 0xFE, 0x00, 0xFE, 0x00, 0xFF});
  std::vector<uint8_t> out(3, 0x55);
  // Only three pixels: the third difference is never reached.
  ASSERT_EQ(ReadNativeLines(g_library.scan, out.data(), 1), ReadResult::Done);
  EXPECT_EQ(g_library.scan.rings.red[0][1], 0x1EFu);
  EXPECT_EQ(g_library.scan.rings.red[0][2], 0xF0u);
  EXPECT_EQ(out, (std::vector<uint8_t>{255 - 0xF0, 255 - 0xEF, 255 - 0xF0}));
}

TEST(LineEngine, FailedReadOnTheThirdOfFiveLines) {
  ScriptedStream stream(4);  // one grey line per block
  SetUpEngine(kColourCodeGrey, 4, false, false, false, false);
  for (uint8_t line = 0; line < 5; ++line) stream.Append({line, line, line, line});
  stream.FailRefill(3);
  std::vector<uint8_t> out(20, 0x77);
  EXPECT_EQ(ReadNativeLines(g_library.scan, out.data(), 5), ReadResult::ReadFailed);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(out[8], 0x77);
}

TEST(LineEngine, ColourRingIndexDoesNotAdvanceOnAFailedRead) {
  ScriptedStream stream(6);
  SetUpEngine(kColourCodeColour, 2, false, false, false, false);
  g_library.scan.reading.colourDelay = 2;
  g_library.scan.reading.ringIndex = 4;
  stream.Append(TaggedColourLine(0, 2));
  stream.FailRefill(2);
  std::vector<uint8_t> out(12);
  EXPECT_EQ(ReadNativeLines(g_library.scan, out.data(), 2), ReadResult::ReadFailed);
  EXPECT_EQ(g_library.scan.reading.ringIndex, 0u);  // advanced once, for the line read
}

TEST(LineEngine, LineThatCannotFitARingSlotFails) {
  ScriptedStream stream;
  SetUpEngine(kColourCodeGrey, kRingSlotPixels + 1, false, false, false, false);
  std::vector<uint8_t> out(kRingSlotPixels + 1);
  EXPECT_EQ(ReadNativeLines(g_library.scan, out.data(), 1), ReadResult::ReadFailed);
  EXPECT_EQ(stream.Refills(), 0u);
  EXPECT_EQ(ReadNativeLines(g_library.scan, out.data(), 0), ReadResult::Done);
}

}  // namespace
}  // namespace zelto::scantest
