// The documents on the simulated glass: the chart's ground truth and PNGs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(ZELTO_HAVE_PNG)
#include <png.h>
#endif

#include "sim/document.h"

namespace {

using G = sim::ChartGeometry;

TEST(Chart, GeometryHoldsWhereTheGroundTruthSays) {
  const sim::Document chart = sim::Document::Chart();
  EXPECT_EQ(chart.Width600(), 5100);
  EXPECT_EQ(chart.Height600(), 7020);
  // The cross: black at its centre and along both bars, paper just beyond.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(chart.Sample(c, G::kCrossX, G::kCrossY), 0);
    EXPECT_EQ(chart.Sample(c, G::kCrossX + G::kCrossArm, G::kCrossY), 0);
    EXPECT_EQ(chart.Sample(c, G::kCrossX, G::kCrossY - G::kCrossArm), 0);
    EXPECT_EQ(chart.Sample(c, G::kCrossX + G::kCrossArm + 1, G::kCrossY), G::kPaper.r);
    EXPECT_EQ(chart.Sample(c, G::kCrossX + G::kCrossThickness, G::kCrossY + G::kCrossThickness),
              G::kPaper.r);
  }
  // Patches: their colour inside, paper in the gaps.
  for (int i = 0; i < G::kPatchCount; ++i) {
    const sim::Rect r = G::Patch(i);
    const int x = r.x + r.width / 2, y = r.y + r.height / 2;
    EXPECT_EQ(chart.Sample(0, x, y), G::kPatchColours[i].r);
    EXPECT_EQ(chart.Sample(1, x, y), G::kPatchColours[i].g);
    EXPECT_EQ(chart.Sample(2, x, y), G::kPatchColours[i].b);
    EXPECT_EQ(chart.Sample(1, r.x + r.width, y), G::kPaper.g);
  }
  // Ramp ends and wedge steps.
  EXPECT_EQ(chart.Sample(1, G::kRamp.x, G::kRamp.y), 0);
  EXPECT_EQ(chart.Sample(1, G::kRamp.x + G::kRamp.width - 1, G::kRamp.y), 255);
  for (int i = 0; i < G::kWedgeCount; ++i) {
    const sim::Rect r = G::Wedge(i);
    EXPECT_EQ(chart.Sample(2, r.x + 5, r.y + 5), G::WedgeValue(i));
  }
  // Fine lines: in each group, line width w then gap w.
  for (int g = 0; g < G::kLineWidthCount; ++g) {
    const int w = G::kLineWidths[g];
    const int x = G::kVerticalLines.x + g * G::kGroupPitch;
    const int y = G::kVerticalLines.y + 10;
    EXPECT_EQ(chart.Sample(0, x, y), 0);
    EXPECT_EQ(chart.Sample(0, x + w - 1, y), 0);
    EXPECT_EQ(chart.Sample(0, x + w, y), G::kPaper.r);
    const int hy = G::kHorizontalLines.y + g * G::kGroupPitch;
    if (hy + 2 * w < G::kHorizontalLines.y + G::kHorizontalLines.height) {
      EXPECT_EQ(chart.Sample(0, G::kHorizontalLines.x + 3, hy), 0);
      EXPECT_EQ(chart.Sample(0, G::kHorizontalLines.x + 3, hy + w), G::kPaper.r);
    }
  }
  // Edges of the block in both directions, and the hole.
  EXPECT_EQ(chart.Sample(0, G::kEdgeBlock.x - 1, G::kEdgeBlock.y + 10), G::kPaper.r);
  EXPECT_EQ(chart.Sample(0, G::kEdgeBlock.x, G::kEdgeBlock.y + 10), 0);
  EXPECT_EQ(chart.Sample(0, G::kEdgeBlock.x + 10, G::kEdgeBlock.y - 1), G::kPaper.r);
  EXPECT_EQ(chart.Sample(0, G::kEdgeBlock.x + 10, G::kEdgeBlock.y), 0);
  EXPECT_EQ(chart.Sample(0, G::kEdgeHole.x + 1, G::kEdgeHole.y + 1), G::kPaper.r);
  // Outside the document: the lid.
  EXPECT_EQ(chart.Sample(0, -1, 0), sim::kLidReflectance);
  EXPECT_EQ(chart.Sample(0, 0, 7020), sim::kLidReflectance);
}

TEST(Chart, RowMatchesSamples) {
  const sim::Document chart = sim::Document::Chart();
  std::vector<uint8_t> row(static_cast<size_t>(chart.Width600()) * 3);
  chart.Row(G::kPatchTop + 10, row.data());
  for (int x = 0; x < chart.Width600(); x += 37)
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(row[static_cast<size_t>(x) * 3 + c], chart.Sample(c, x, G::kPatchTop + 10));
}

// Plane draws the chart a row at a time, painting the features over each
// other: every row where a feature starts or ends, every row of the fine
// horizontal lines and a spread of the others, whole, against Sample.
TEST(Chart, PlaneMatchesSamples) {
  const sim::Document chart = sim::Document::Chart();
  std::vector<int> rows = {-1, 0, G::kHeight - 1, G::kHeight};
  const auto edges = [&rows](int from, int to) {
    for (int y : {from, to})
      for (int d = -1; d <= 1; ++d) rows.push_back(y + d);
  };
  edges(G::kCrossY - G::kCrossArm, G::kCrossY + G::kCrossArm + 1);
  edges(G::kCrossY - G::kCrossThickness / 2, G::kCrossY + G::kCrossThickness / 2);
  edges(G::kPatchTop, G::kPatchTop + G::kPatchSize);
  edges(G::kWedgeTop, G::kWedgeTop + G::kWedgeSize);
  for (const sim::Rect& r : {G::kRamp, G::kVerticalLines, G::kEdgeBlock, G::kEdgeHole})
    edges(r.y, r.y + r.height);
  for (int y = G::kHorizontalLines.y - 1; y <= G::kHorizontalLines.y + G::kHorizontalLines.height; ++y)
    rows.push_back(y);
  for (int y = 0; y < G::kHeight; y += 13) rows.push_back(y);

  std::vector<uint8_t> plane(static_cast<size_t>(chart.Width600()));
  for (int y : rows) {
    for (int c = 0; c < 3; ++c) {
      chart.Plane(c, y, plane.data());
      for (int x = 0; x < chart.Width600(); ++x)
        ASSERT_EQ(plane[x], chart.Sample(c, x, y)) << "channel " << c << " at " << x << ", " << y;
    }
  }
}

#if defined(ZELTO_HAVE_PNG)
TEST(PngDocument, LoadsPixelsAtTheGivenResolution) {
  const std::string path = std::string(testing::TempDir()) + "/doc_test.png";
  // 4 x 2 pixels: each pixel's red is its index, green 100, blue 200 - index.
  std::vector<uint8_t> rgb(4 * 2 * 3);
  for (int i = 0; i < 8; ++i) {
    rgb[i * 3] = static_cast<uint8_t>(i);
    rgb[i * 3 + 1] = 100;
    rgb[i * 3 + 2] = static_cast<uint8_t>(200 - i);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 2;
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr));

  sim::Document doc = sim::Document::Chart();
  ASSERT_TRUE(sim::Document::LoadPng(path, doc, 300));  // each pixel is 2 x 2 at 600
  EXPECT_EQ(doc.Width600(), 8);
  EXPECT_EQ(doc.Height600(), 4);
  EXPECT_EQ(doc.Sample(0, 0, 0), 0);
  EXPECT_EQ(doc.Sample(0, 1, 1), 0);
  EXPECT_EQ(doc.Sample(0, 2, 0), 1);
  EXPECT_EQ(doc.Sample(0, 7, 3), 7);
  EXPECT_EQ(doc.Sample(2, 6, 2), 200 - 7);
  EXPECT_EQ(doc.Sample(1, 8, 0), sim::kLidReflectance);
  // Row at a time, the lid above and below included.
  std::vector<uint8_t> plane(8);
  for (int y = -1; y <= 4; ++y) {
    for (int c = 0; c < 3; ++c) {
      doc.Plane(c, y, plane.data());
      for (int x = 0; x < 8; ++x) EXPECT_EQ(plane[x], doc.Sample(c, x, y)) << x << ", " << y;
    }
  }

  sim::Document unchanged = sim::Document::Chart();
  EXPECT_FALSE(sim::Document::LoadPng(path + ".missing", unchanged));
  EXPECT_EQ(unchanged.Width600(), 5100);
  std::remove(path.c_str());
}
#endif

}  // namespace
