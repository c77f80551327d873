// The built-in chart scanned through the exports, judged against the chart
// as the scanner should render it (see e2e_support.h).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "platform/test_seams.h"
#include "sim/document.h"

namespace zelto::e2e {
namespace {

using Chart = sim::ChartGeometry;

// Lines of a region `height600` tall at resolution r.
uint32_t LinesFor(uint32_t height600, uint32_t r) { return std::max<uint32_t>(1, height600 * r / 600); }

// A request whose first line lies near chart row `top600`, `width600` wide
// from chart column `left600`.
ScanParameterBlock Region(uint8_t mode, uint16_t r, uint8_t func, uint32_t left600, uint32_t top600,
                          uint32_t width600) {
  const uint32_t pixels = std::max<uint32_t>(1, width600 * r / 600);
  const uint32_t bytes = test::RequestLineBytes(mode, pixels);
  return Request(mode, r, bytes, func, left600 / 2, top600 / 2);
}

// --- native resolutions: tone, patches and the cross --------------------------

struct NativeCase {
  uint8_t mode;
  uint16_t resolution;
  bool sixteen;
  int variant;
};

std::string NativeName(const ::testing::TestParamInfo<NativeCase>& info) {
  const NativeCase& c = info.param;
  const char* mode = c.mode == 1 ? "Colour" : c.mode == 2 ? "Grey" : "LineArt";
  return std::string(mode) + std::to_string(c.resolution) + (c.sixteen ? "Bits16" : "Bits8") +
         "Variant" + std::to_string(c.variant);
}

class NativeChart : public ScanFixture, public ::testing::WithParamInterface<NativeCase> {};

// The cross and the green patch below it: mean absolute error at most 2
// levels, every patch's mean within 8, the cross within one output pixel.
TEST_P(NativeChart, ComesOutAsTheChart) {
  const NativeCase& c = GetParam();
  Open(c.variant);
  const uint16_t r = c.resolution;
  // Chart columns 900..1500 and rows from about 600 down into patch 1.
  ScanParameterBlock b = Region(c.mode, r, c.sixteen ? ZELTO_FUNC_16BIT : 0, 900, 560, 600);
  const uint32_t lines = LinesFor(1400, r);
  const Image got = Scan(b, lines);
  ASSERT_FALSE(HasFailure());
  const Rendering rendering(b);
  const Image want = rendering.Expected(lines);

  EXPECT_LE(MeanAbsoluteError(got, want), 2.0);

  // Patch means over the pixels well inside a patch.
  if (c.mode != 3) {
    for (int p = 0; p < Chart::kPatchCount; ++p) {
      const sim::Rect patch = Chart::Patch(p);
      const int margin = 20;
      double sumGot[3] = {0, 0, 0}, sumWant[3] = {0, 0, 0};
      uint64_t count = 0;
      for (uint32_t y = 0; y < lines; ++y) {
        const double row = rendering.SourceRow(y);
        if (row < patch.y + margin || row >= patch.y + patch.height - margin) continue;
        for (uint32_t x = 0; x < got.pixels; ++x) {
          const double column = rendering.SourceColumn(x);
          if (column < patch.x + margin || column >= patch.x + patch.width - margin) continue;
          const uint32_t channels = c.mode == 1 ? 3 : 1;
          for (uint32_t k = 0; k < channels; ++k) {
            sumGot[k] += got.At(y, channels * x + k);
            sumWant[k] += want.At(y, channels * x + k);
          }
          ++count;
        }
      }
      if (count == 0) continue;
      const double scale = c.sixteen ? 16.0 : 1.0;
      for (int k = 0; k < (c.mode == 1 ? 3 : 1); ++k)
        EXPECT_LE(std::fabs(sumGot[k] - sumWant[k]) / static_cast<double>(count) / scale, 8.0)
            << "patch " << p << " channel " << k;
    }
  }

  // The cross alone: the lines above the patch row.
  uint32_t crossLines = 0;
  while (crossLines < lines && rendering.SourceRow(crossLines) < Chart::kPatchTop - 100) ++crossLines;
  const CrossCentre gotCross = FindCross(TopLines(got, crossLines));
  const CrossCentre wantCross = FindCross(TopLines(want, crossLines));
  EXPECT_NEAR(gotCross.x, wantCross.x, 1.0);
  EXPECT_NEAR(gotCross.y, wantCross.y, 1.0);
  // The ground truth itself puts the cross at chart (1200, 900).
  EXPECT_NEAR(rendering.SourceColumn(wantCross.x), Chart::kCrossX, 600.0 / std::min<int>(r, 600));
  EXPECT_NEAR(rendering.SourceRow(std::round(wantCross.y)), Chart::kCrossY, 1200.0 / r + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeChart,
    ::testing::Values(NativeCase{1, 150, false, 2}, NativeCase{1, 300, false, 2},
                      NativeCase{1, 600, false, 2}, NativeCase{1, 1200, false, 2},
                      NativeCase{1, 300, true, 2}, NativeCase{1, 1200, true, 2},
                      NativeCase{2, 150, false, 2}, NativeCase{2, 300, false, 2},
                      NativeCase{2, 600, false, 2}, NativeCase{2, 1200, false, 2},
                      NativeCase{2, 600, true, 2}, NativeCase{3, 150, false, 2},
                      NativeCase{3, 300, false, 2}, NativeCase{3, 600, false, 2},
                      NativeCase{3, 1200, false, 2}, NativeCase{3, 600, true, 2},
                      NativeCase{1, 300, false, 1}, NativeCase{2, 600, false, 1},
                      NativeCase{3, 1200, false, 1}),
    NativeName);

// The patch row and the step wedge across the whole chart at 300 per inch.
class ToneChart : public ScanFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ToneChart, PatchesAndWedgesHaveTheirLevels) {
  Open();
  const uint8_t mode = static_cast<uint8_t>(GetParam());
  for (uint32_t top : {1560u, 3060u}) {
    SCOPED_TRACE(top);
    for (bool sixteen : {false, true}) {
      ScanParameterBlock b = Region(mode, 300, sixteen ? ZELTO_FUNC_16BIT : 0, 200, top, 4700);
      const uint32_t lines = 60;
      const Image got = Scan(b, lines);
      ASSERT_FALSE(HasFailure());
      const Image want = Rendering(b).Expected(lines);
      EXPECT_LE(MeanAbsoluteError(got, want), 2.0) << sixteen;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ToneChart, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "Colour" : "Grey");
                         });

// Colour planes line up: across the edge block's top and left edges the
// difference between channels is what the chart gives, at every pixel.
class ColourEdges : public ScanFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ColourEdges, HaveNoFringes) {
  Open();
  const uint16_t r = static_cast<uint16_t>(GetParam());
  const sim::Rect block = Chart::kEdgeBlock;
  ScanParameterBlock b = Region(1, r, 0, static_cast<uint32_t>(block.x - 100),
                                static_cast<uint32_t>(block.y - 160), 300);
  const uint32_t lines = LinesFor(300, r);
  const Image got = Scan(b, lines);
  ASSERT_FALSE(HasFailure());
  const Image want = Rendering(b).Expected(lines);
  double worst = 0;
  for (uint32_t y = 0; y < lines; ++y)
    for (uint32_t x = 0; x < got.pixels; ++x) {
      const double g = got.At(y, 3 * x + 1), wg = want.At(y, 3 * x + 1);
      for (uint32_t k : {0u, 2u}) {
        const double chroma = static_cast<double>(got.At(y, 3 * x + k)) - g;
        const double wantChroma = static_cast<double>(want.At(y, 3 * x + k)) - wg;
        worst = std::max(worst, std::fabs(chroma - wantChroma));
      }
    }
  EXPECT_LE(worst, 24.0);
  // The edges are in the image at all.
  double darkest = 255;
  for (uint32_t y = 0; y < lines; ++y) darkest = std::min(darkest, got.Light(y, got.pixels - 1));
  EXPECT_LT(darkest, 40);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ColourEdges, ::testing::Values(150, 300, 600, 1200),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "At" + std::to_string(info.param);
                         });

// --- the same page, compressed or not -----------------------------------------

class Compression : public ScanFixture {};

TEST_F(Compression, GivesTheSameBytesAsPlainData) {
  Open();
  struct Case {
    uint8_t mode;
    uint16_t r;
    uint8_t func;
  } cases[] = {{1, 300, 0}, {1, 300, ZELTO_FUNC_16BIT}, {2, 600, 0}, {2, 150, ZELTO_FUNC_16BIT},
               {1, 1200, 0}, {1, 200, ZELTO_FUNC_ZOOM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << " at " << c.r << " func " << int{c.func});
    const ScanParameterBlock plain = Region(c.mode, c.r, c.func, 900, 560, 600);
    ScanParameterBlock compressed = plain;
    compressed.ScanFunc |= ZELTO_FUNC_COMPRESSED;
    const uint32_t lines = LinesFor(700, c.r);
    const Image a = Scan(plain, lines);
    const Image z = Scan(compressed, lines);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(a.bytes == z.bytes);
  }
}

// --- a sweep of resolutions ------------------------------------------------------

struct SweepCase {
  uint16_t r;
  bool zoom;
};

class ResolutionSweep : public ScanFixture, public ::testing::WithParamInterface<SweepCase> {};

// Around the cross: every line is BytesPerLine long, the lines the height
// implies are all delivered, and the cross lies where the resolution puts it.
TEST_P(ResolutionSweep, GivesTheImpliedWidthLinesAndCross) {
  const SweepCase c = GetParam();
  Open();
  ScanParameterBlock b = Region(2, c.r, c.zoom ? ZELTO_FUNC_ZOOM : 0, 960, 640, 480);
  b.PixelHeight = 240;  // 480 chart rows
  const uint32_t lines = LinesFor(480, c.r);
  const Image got = Scan(b, lines);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(got.bytes.size(), static_cast<size_t>(lines) * b.BytesPerLine);

  const Rendering rendering(b);
  Image expected;
  if (!c.zoom) {
    EXPECT_EQ(rendering.OutputPixels(), b.BytesPerLine);
    expected = rendering.Expected(lines);
  } else {
    // The zoom interpolates source lines at min(r + 50, 1200) down to r.
    const uint32_t resZ = rendering.ScanResolution();
    const uint32_t sourceLines = static_cast<uint32_t>(lines * static_cast<double>(resZ) / c.r) + 2;
    expected = ZoomOf(rendering.Expected(sourceLines), c.r, resZ, b.BytesPerLine, lines);
  }
  EXPECT_LE(MeanAbsoluteError(got, expected), 2.0);
  const CrossCentre want = FindCross(expected);
  // Below about 50 per inch whole native lines are dropped, and a bar may
  // fall between the kept ones; above it the cross must show.
  if (c.r >= 50) {
    EXPECT_GE(want.x, 0);
    EXPECT_GE(want.y, 0);
  }
  const CrossCentre found = FindCross(got);
  EXPECT_NEAR(found.x, want.x, 1.0);
  EXPECT_NEAR(found.y, want.y, 1.0);
  // The last line is an image line (paper somewhere), not left-over bytes.
  double lightest = 0;
  for (uint32_t x = 0; x < got.pixels; ++x) lightest = std::max(lightest, got.Light(lines - 1, x));
  EXPECT_GT(lightest, 200);
}

std::vector<SweepCase> SweepCases() {
  const uint16_t resolutions[] = {10,  11,  25,  50,  74,  75,  76,  100, 149, 150,
                                  151, 200, 240, 299, 300, 301, 400, 500, 599, 600,
                                  601, 700, 800, 1000, 1150, 1151, 1199, 1200};
  std::vector<SweepCase> cases;
  for (bool zoom : {false, true})
    for (uint16_t r : resolutions) cases.push_back({r, zoom});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ResolutionSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return "At" + std::to_string(info.param.r) + (info.param.zoom ? "Zoom" : "");
                         });

}  // namespace
}  // namespace zelto::e2e
