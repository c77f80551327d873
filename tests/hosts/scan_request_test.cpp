// The mapping from a host's scan request (millimetres, mode, depth) to the
// library's parameter block, and the conversion of delivered lines.
#include <gtest/gtest.h>

#include <cmath>

#include <cstring>

#include "tools/hostlib/scan_session.h"

namespace {

struct MappingCase {
  const char* name;
  host::ScanModeKind mode;
  unsigned resolution;
  double left, top, width, height;
  unsigned depth;
  bool zoom;
  // expected
  uint32_t pixelLeft, pixelTop, pixelWidth, pixelHeight, bytesPerLine;
  uint8_t scanMode, scanFunc;
  uint32_t pixels, lines, outBytes;
};

const MappingCase kCases[] = {
    // A4-width letter page, colour, 300 dpi: 2550 pixels, 7650 samples a line.
    {"colour300", host::ScanModeKind::Color, 300, 0, 0, 215.9, 279.4, 8, false,
     0, 0, 2550, 3300, 7650, 1, 0, 2550, 3300, 7650},
    // One inch square at 600 dpi in grey, offset one inch: the library's
    // first grey line lies 26/1200 inch below PixelTop, so the block asks
    // for 7/300 inch higher and two lines are dropped.
    {"grey600", host::ScanModeKind::Gray, 600, 25.4, 25.4, 25.4, 25.4, 8, false,
     300, 293, 300, 300, 600, 2, 0, 600, 600, 600},
    // 16-bit colour doubles the bytes but not the samples.
    {"colour16", host::ScanModeKind::Color, 100, 0, 0, 25.4, 10, 16, false,
     0, 0, 300, 118, 300, 1, 0x02, 100, 39, 600},
    // Line art keeps every pixel: 59 in 8 bytes, as the library's line.
    {"lineart", host::ScanModeKind::Lineart, 150, 0, 0, 10, 10, 8, false,
     0, 0, 118, 118, 8, 3, 0, 59, 59, 8},
    // Zoom is passed on for colour and grey, never for line art.
    {"zoomGrey", host::ScanModeKind::Gray, 200, 0, 0, 50.8, 50.8, 8, true,
     0, 0, 600, 600, 400, 2, 0x04, 400, 400, 400},
    {"zoomLineart", host::ScanModeKind::Lineart, 200, 0, 0, 50.8, 50.8, 8, true,
     0, 0, 600, 600, 50, 3, 0, 400, 400, 50},
    // 1200 dpi over the full width.
    {"full1200", host::ScanModeKind::Color, 1200, 0, 0, 215.9, 1, 8, false,
     0, 0, 2550, 12, 30600, 1, 0, 10200, 48, 30600},
};

TEST(ScanRequestMapping, BlockAndGeometry) {
  for (const MappingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    host::ScanRequest r;
    r.mode = c.mode;
    r.resolution = c.resolution;
    r.leftMm = c.left;
    r.topMm = c.top;
    r.widthMm = c.width;
    r.heightMm = c.height;
    r.depth = c.depth;
    r.zoom = c.zoom;
    ScanParameterBlock b;
    host::ScanGeometry g;
    std::string error;
    ASSERT_TRUE(host::BuildScanParameters(r, &b, &g, &error)) << error;
    EXPECT_EQ(b.PixelLeft, c.pixelLeft);
    EXPECT_EQ(b.PixelTop, c.pixelTop);
    EXPECT_EQ(b.PixelWidth, c.pixelWidth);
    EXPECT_EQ(b.PixelHeight, c.pixelHeight);
    EXPECT_EQ(b.BytesPerLine, c.bytesPerLine);
    EXPECT_EQ(b.ScanMode, c.scanMode);
    EXPECT_EQ(b.ScanFunc, c.scanFunc);
    EXPECT_EQ(b.ScanResol, c.resolution);
    EXPECT_EQ(g.pixelsPerLine, c.pixels);
    EXPECT_EQ(g.lines, c.lines);
    EXPECT_EQ(g.bytesPerLine, c.outBytes);
    EXPECT_EQ(b.RGB_order, 1u);
    EXPECT_EQ(b.GreenTable[200], 200);
  }
}

TEST(ScanRequestMapping, RefusesOutOfRangeByName) {
  struct Bad {
    const char* option;
    host::ScanRequest request;
  };
  host::ScanRequest base;
  std::vector<Bad> bad;
  auto add = [&](const char* option, auto change) {
    host::ScanRequest r = base;
    change(r);
    bad.push_back({option, r});
  };
  add("--resolution", [](host::ScanRequest& r) { r.resolution = 9; });
  add("--resolution", [](host::ScanRequest& r) { r.resolution = 1201; });
  add("--depth", [](host::ScanRequest& r) { r.depth = 12; });
  add("-l", [](host::ScanRequest& r) { r.leftMm = 300; });
  add("-t", [](host::ScanRequest& r) { r.topMm = -1; });
  add("-x", [](host::ScanRequest& r) { r.leftMm = 100; r.widthMm = 200; });
  add("-y", [](host::ScanRequest& r) { r.topMm = 0; r.heightMm = 400; });
  for (const Bad& b : bad) {
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    EXPECT_FALSE(host::BuildScanParameters(b.request, &block, &g, &error)) << b.option;
    EXPECT_NE(error.find(b.option), std::string::npos) << error;
  }
}

TEST(ScanRequestMapping, DeviceNames) {
  host::DeviceAddress address;
  std::string error;
  ASSERT_TRUE(host::ParseDeviceName("still-image:/run/x", &address, &error));
  EXPECT_EQ(address.kind, host::DeviceKind::StillImage);
  EXPECT_EQ(address.deviceDir, "/run/x");
  EXPECT_EQ(host::DeviceName(address), "still-image:/run/x");
  ASSERT_TRUE(host::ParseDeviceName("vxd", &address, &error));
  EXPECT_EQ(address.kind, host::DeviceKind::Vxd);
  EXPECT_TRUE(address.deviceDir.empty());
  EXPECT_FALSE(host::ParseDeviceName("embedded:/x", &address, &error));
  EXPECT_FALSE(host::ParseDeviceName("usb:001", &address, &error));
}

// An area from the bed's top edge: the rows above the first line the
// scanner reaches are white rows of the image, as many as lie above it in
// that mode and resolution; from a top below it, none.
TEST(ScanRequestMapping, RowsAboveTheReachableTopArePadded) {
  struct Case {
    host::ScanModeKind mode;
    unsigned resolution;
    double top;
    uint32_t padLines;
  };
  for (const Case& c : {Case{host::ScanModeKind::Color, 300, 0, 19}, Case{host::ScanModeKind::Gray, 300, 0, 11},
                        Case{host::ScanModeKind::Color, 600, 0, 23}, Case{host::ScanModeKind::Lineart, 75, 0, 1},
                        Case{host::ScanModeKind::Color, 300, 1.0, 7}, Case{host::ScanModeKind::Color, 300, 2.0, 0},
                        Case{host::ScanModeKind::Color, 1200, 0, 31}}) {
    SCOPED_TRACE(std::to_string(c.resolution) + " from " + std::to_string(c.top));
    host::ScanRequest r;
    r.mode = c.mode;
    r.resolution = c.resolution;
    r.topMm = c.top;
    r.heightMm = 20;
    ScanParameterBlock b;
    host::ScanGeometry g;
    std::string error;
    ASSERT_TRUE(host::BuildScanParameters(r, &b, &g, &error)) << error;
    EXPECT_EQ(g.padLines, c.padLines);
    EXPECT_EQ(g.lines, static_cast<uint32_t>(std::lround(20 / 25.4 * 300)) * c.resolution / 300);
    if (c.padLines != 0) {
      EXPECT_EQ(b.PixelTop, 0u);
      EXPECT_EQ(g.skipLines, 0u);
    }
  }
}

TEST(LineConversion, OrderDepthAndLineart) {
  host::ScanGeometry g;
  g.channels = 3;
  g.bitsPerSample = 8;
  g.pixelsPerLine = 2;
  g.bytesPerLine = 6;
  const uint8_t bgr[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out[6];
  host::ToStandardLines(g, false, bgr, 1, out);
  const uint8_t rgb[6] = {3, 2, 1, 6, 5, 4};
  EXPECT_EQ(0, std::memcmp(out, rgb, 6));

  g.bitsPerSample = 16;
  g.bytesPerLine = 12;
  uint16_t deep[6] = {0, 4095, 0x800, 1, 2, 3};
  host::ToStandardLines(g, true, reinterpret_cast<uint8_t*>(deep), 1, reinterpret_cast<uint8_t*>(deep));
  EXPECT_EQ(deep[0], 0);
  EXPECT_EQ(deep[1], 65535);
  EXPECT_EQ(deep[2], 0x8008);

  g.channels = 1;
  g.bitsPerSample = 1;
  g.pixelsPerLine = 8;
  g.bytesPerLine = 1;
  uint8_t art = 0xF0;
  host::ToStandardLines(g, true, &art, 1, &art);
  EXPECT_EQ(art, host::kLineartOneIsWhite ? 0x0F : 0xF0);
}

}  // namespace
