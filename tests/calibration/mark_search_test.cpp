// The reference mark search over luminance rows, the histogram, mode and
// filter, and the white reference with its weak-pixel repair.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "calibration/reference_search.h"

namespace zelto {
namespace {

// A light row with a dark run [from, to).
std::vector<uint8_t> Row(uint32_t from, uint32_t to) {
  std::vector<uint8_t> row(kShadingPixels, 200);
  for (uint32_t x = from; x < to && x < kShadingPixels; ++x) row[x] = 10;
  return row;
}

TEST(FindMarkInRow, Cases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> row;
    uint16_t expected;
  };
  std::vector<Case> cases;
  cases.push_back({"mark to the end", Row(5120, 5300), 5120});
  cases.push_back({"earliest accepted start", Row(5101, 5300), 5101});
  cases.push_back({"start at 5100 is rejected", Row(5100, 5300), 0});
  cases.push_back({"no dark pixel", Row(0, 0), 0});
  cases.push_back({"run of 47 only", Row(5200, 5247), 0});
  // Luminance 20 still counts as dark, 21 does not.
  std::vector<uint8_t> edge = Row(5120, 5300);
  for (uint32_t x = 5120; x < 5300; ++x) edge[x] = 20;
  cases.push_back({"luminance 20 is dark", edge, 5120});
  std::vector<uint8_t> light = edge;
  for (uint32_t x = 5120; x < 5300; ++x) light[x] = 21;
  cases.push_back({"luminance 21 is light", light, 0});
  // A run that starts before 5101 hides a later one that would qualify.
  std::vector<uint8_t> early = Row(5040, 5090);
  for (uint32_t x = 5150; x < 5300; ++x) early[x] = 10;
  cases.push_back({"only the first run counts", early, 0});
  // The confirmation: 40 of the last 50 pixels must be dark.
  std::vector<uint8_t> confirm39 = Row(5150, 5300);
  for (uint32_t x = 5250; x < 5261; ++x) confirm39[x] = 200;  // 39 dark remain
  cases.push_back({"39 dark of the last 50", confirm39, 0});
  std::vector<uint8_t> confirm40 = Row(5150, 5300);
  for (uint32_t x = 5250; x < 5260; ++x) confirm40[x] = 200;  // 40 dark remain
  cases.push_back({"40 dark of the last 50", confirm40, 5150});
  // The search walks from 5000 only: a dark run before it does not count.
  cases.push_back({"dark before 5000 ignored", Row(4900, 5030), 0});
  for (const Case& c : cases) EXPECT_EQ(FindMarkInRow(c.row.data()), c.expected) << c.what;
}

TEST(Luminance, WeightsAndTruncation) {
  EXPECT_EQ(Luminance(4095, 4095, 4095), 255);
  EXPECT_EQ(Luminance(0, 0, 0), 0);
  // (299 * 15 + 587 * 0 + 114 * 0) / 1000 = 4.485 -> 4; samples are divided by 16 first.
  EXPECT_EQ(Luminance(255, 15, 15), 4);
  EXPECT_EQ(Luminance(0, 4095, 0), 149);
}

TEST(ComputeLuminanceRow, JoinsRedLineKGreenKPlus1BlueKPlus2) {
  std::vector<int16_t> r(kReferenceSamples, 0), g(kReferenceSamples, 0), b(kReferenceSamples, 0);
  const uint32_t k = 7;
  for (uint32_t x = 0; x < kShadingPixels; ++x) {
    r[k * kShadingPixels + x] = 4095;
    g[(k + 1) * kShadingPixels + x] = 4095;
    b[(k + 2) * kShadingPixels + x] = 4095;
  }
  std::vector<uint8_t> row(kShadingPixels);
  ComputeLuminanceRow(r.data(), g.data(), b.data(), k, row.data());
  EXPECT_EQ(row[0], 255);
  ComputeLuminanceRow(r.data(), g.data(), b.data(), k + 1, row.data());
  EXPECT_EQ(row[0], 0);
}

struct SettleCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint16_t>> rows;  // row, position
  bool found;
  uint16_t mode;
  uint32_t validRows;
  uint32_t beginLine;
  uint32_t beginPixel;
};

TEST(SettleMarkSearch, Cases) {
  auto rows = [](uint32_t from, uint32_t to, uint16_t position) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (uint32_t k = from; k < to; ++k) out.push_back({k, position});
    return out;
  };
  auto join = [](std::vector<std::pair<uint32_t, uint16_t>> a,
                 const std::vector<std::pair<uint32_t, uint16_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<SettleCase> cases = {
      {"ten rows and an outlier", join(rows(10, 20, 5120), rows(30, 31, 5180)), true, 5120, 10, 136,
       5120},
      {"found in row 0", rows(0, 3, 5150), true, 5150, 3, 96, 5150},
      {"nothing found", {}, false, 0, 0, 0, 0},
      {"sixteen rows is too many", rows(40, 56, 5200), false, 5200, 16, 0, 0},
      {"fifteen rows is still found", rows(40, 55, 5200), true, 5200, 15, 96 + 160, 5200},
      // Equal counts: the position seen first in row order is the mode.
      {"tie goes to the first seen", join(rows(50, 53, 5200), rows(60, 63, 5130)), true, 5200, 3,
       96 + 200, 5200},
      // Positions within 5 of the mode are kept and averaged.
      {"window of five", join(join(rows(5, 9, 5140), rows(9, 10, 5145)), rows(10, 11, 5146)), true,
       5140, 5, 116, (4 * 5140 + 5145) / 5},
  };
  for (const SettleCase& c : cases) {
    uint16_t positions[kSearchRows] = {};
    for (const auto& [k, p] : c.rows) positions[k] = p;
    MarkSearch search{};
    SettleMarkSearch(positions, &search);
    EXPECT_EQ(MarkFound(search), c.found) << c.what;
    EXPECT_EQ(search.mode, c.mode) << c.what;
    EXPECT_EQ(search.validRows, c.validRows) << c.what;
    EXPECT_EQ(search.beginLine, c.beginLine) << c.what;
    EXPECT_EQ(search.beginPixel, c.beginPixel) << c.what;
  }
}

TEST(SettleMarkSearch, HistogramInOrderOfFirstAppearanceAndValidRun) {
  uint16_t positions[kSearchRows] = {};
  for (uint32_t k = 10; k < 20; ++k) positions[k] = 5120;
  positions[5] = 5180;
  positions[14] = 5123;  // inside the window
  positions[22] = 5121;  // kept, but after the run ends at row 20
  MarkSearch search{};
  SettleMarkSearch(positions, &search);
  ASSERT_EQ(search.histogramEntries, 4u);
  EXPECT_EQ(search.histogram[0].position, 5180);
  EXPECT_EQ(search.histogram[0].count, 1);
  EXPECT_EQ(search.histogram[1].position, 5120);
  EXPECT_EQ(search.histogram[1].count, 9);
  EXPECT_EQ(search.histogram[2].position, 5123);
  EXPECT_EQ(search.histogram[3].position, 5121);
  EXPECT_EQ(search.filteredPosition[5], 0);
  EXPECT_EQ(search.rowPosition[5], 5180);
  EXPECT_EQ(search.firstValidRow, 10u);
  EXPECT_EQ(search.endValidRow, 20u);
  EXPECT_EQ(search.validRows, 11u);
  EXPECT_EQ(search.positionSum, 9u * 5120 + 5123 + 5121);
}

TEST(SearchReferenceMark, FindsAMarkDrawnIntoTheCaptureRows) {
  std::vector<int16_t> r(kReferenceSamples, 3900), g(kReferenceSamples, 3900),
      b(kReferenceSamples, 3900);
  // A dark patch in rows 20..27 (red lines 20..27, green 21..28, blue 22..29).
  for (uint32_t l = 20; l < 30; ++l) {
    for (uint32_t x = 5160; x < 5300; ++x) {
      if (l < 28) r[l * kShadingPixels + x] = 50;
      if (l >= 21 && l < 29) g[l * kShadingPixels + x] = 50;
      if (l >= 22) b[l * kShadingPixels + x] = 50;
    }
  }
  MarkSearch search{};
  SearchReferenceMark(r.data(), g.data(), b.data(), &search);
  EXPECT_TRUE(MarkFound(search));
  EXPECT_EQ(search.validRows, 8u);
  EXPECT_EQ(search.beginPixel, 5160u);
  EXPECT_EQ(search.beginLine, 96u + 4 * 20);
}

class WhiteReference : public ::testing::Test {
 protected:
  void SetUp() override { g_library.calibration.shading = ShadingTables{}; }
};

TEST_F(WhiteReference, TrimmedMeanDropsTheLowSamples) {
  const uint32_t width = 4;
  const uint32_t lines = 35;
  std::vector<int16_t> r(width * lines, 4000), g(width * lines, 1000), b(width * lines, 2000);
  r[17 * width + 1] = 100;  // pixel 1 of red: 34 samples of 4000 and one of 100
  g[3 * width + 2] = 1200;  // a high sample stays in the mean
  ComputeWhiteReference(g_library.calibration.shading, r.data(), g.data(), b.data(), lines, width);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][1], 4000u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][0], 4000u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[1][2], (34u * 1000 + 1200) / 35);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[2][3], 2000u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][width], 0u);  // past the width: untouched
}

TEST_F(WhiteReference, TrimmingRepeatsUntilTheMeanSettles) {
  // 30 samples of 1000, one of 940 and four of 100. Mean 895, t = 851: the
  // 100s go; mean 998, t = 949: the 940 goes too; mean 1000 twice: done.
  // Stopping after the first trim would give 998.
  std::vector<int16_t> r(35, 1000), g(35, 1), b(35, 1);
  r[3] = 940;
  for (int l = 31; l < 35; ++l) r[l] = 100;
  ComputeWhiteReference(g_library.calibration.shading, r.data(), g.data(), b.data(), 35, 1);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][0], 1000u);
}

TEST_F(WhiteReference, WidthZeroWritesNothingAndRepairUsesTheMiddleMean) {
  std::vector<int16_t> none(1, 0);
  g_library.calibration.shading.whiteRef[0][0] = 77;
  ComputeWhiteReference(g_library.calibration.shading, none.data(), none.data(), none.data(), 35, 0);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][0], 77u);

  for (int c = 0; c < 3; ++c) {
    for (uint32_t x = 0; x < kShadingPixels; ++x) g_library.calibration.shading.whiteRef[c][x] = 3000;
  }
  g_library.calibration.shading.whiteRef[1][2500] = 4000;  // lifts green's middle mean by 1
  g_library.calibration.shading.whiteRef[0][10] = 511;
  g_library.calibration.shading.whiteRef[0][11] = 512;
  g_library.calibration.shading.whiteRef[1][5299] = 0;
  RepairWeakPixels(g_library.calibration.shading);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][10], 3000u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[0][11], 512u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[1][5299], 3001u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[2][0], 3000u);

  const uint32_t dark[3] = {101, 97, 88};
  FillDarkReference(g_library.calibration.shading, dark);
  EXPECT_EQ(g_library.calibration.shading.darkRef[0][0], 101u);
  EXPECT_EQ(g_library.calibration.shading.darkRef[1][5299], 97u);
  EXPECT_EQ(g_library.calibration.shading.darkRef[2][2650], 88u);
}

}  // namespace
}  // namespace zelto
