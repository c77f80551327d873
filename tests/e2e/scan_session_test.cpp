// Whole scan sessions through the exports: channel order, lookup tables, the
// full-width job, stopping at any point, and reading in calls of any size.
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

// Chart columns 1000..1400 around the cross, from about row 700.
ScanParameterBlock CrossRegion(uint8_t mode, uint16_t r, uint8_t func = 0) {
  const uint32_t pixels = std::max<uint32_t>(1, 400u * r / 600);
  const uint32_t bytes = test::RequestLineBytes(mode, pixels);
  return Request(mode, r, bytes, func, 500, 330);
}

class Session : public ScanFixture {};

TEST_F(Session, RgbOrderOnlySwapsRedAndBlue) {
  Open();
  for (uint8_t func : {uint8_t{0}, uint8_t{ZELTO_FUNC_16BIT}}) {
    ScanParameterBlock blueFirst = CrossRegion(1, 300, func);
    ScanParameterBlock redFirst = blueFirst;
    redFirst.RGB_order = 1;
    const Image a = Scan(blueFirst, 120);
    const Image b = Scan(redFirst, 120);
    ASSERT_FALSE(HasFailure());
    const Image want = Rendering(redFirst).Expected(120);
    EXPECT_LE(MeanAbsoluteError(b, want), 2.0);
    uint64_t differ = 0;
    for (uint32_t y = 0; y < a.lines; ++y)
      for (uint32_t x = 0; x < a.pixels; ++x) {
        ASSERT_EQ(a.At(y, 3 * x), b.At(y, 3 * x + 2));
        ASSERT_EQ(a.At(y, 3 * x + 1), b.At(y, 3 * x + 1));
        ASSERT_EQ(a.At(y, 3 * x + 2), b.At(y, 3 * x));
        if (a.At(y, 3 * x) != a.At(y, 3 * x + 2)) ++differ;
      }
    EXPECT_GT(differ, 0u);  // red and blue do differ on the paper
  }
}

// Each channel goes through its own table; grey through the green one only;
// 16-bit data through none.
TEST_F(Session, LookupTablesMapEverySample) {
  Open();
  auto setTables = [](ScanParameterBlock& b) {
    for (int i = 0; i < 256; ++i) {
      b.RedTable[i] = static_cast<uint8_t>(255 - i);
      b.GreenTable[i] = static_cast<uint8_t>(i * i / 255);
      b.BlueTable[i] = static_cast<uint8_t>(i / 2 + 64);
    }
  };
  for (uint8_t mode : {uint8_t{1}, uint8_t{2}}) {
    for (uint16_t r : {uint16_t{300}, uint16_t{200}, uint16_t{800}}) {
      SCOPED_TRACE(testing::Message() << int{mode} << " at " << r);
      ScanParameterBlock identity = CrossRegion(mode, r);
      ScanParameterBlock mapped = identity;
      setTables(mapped);
      const uint32_t lines = 80;
      const Image a = Scan(identity, lines);
      const Image b = Scan(mapped, lines);
      ASSERT_FALSE(HasFailure());
      for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t s = 0; s < a.SamplesPerLine(); ++s) {
          const uint8_t* table = mode == 2         ? mapped.GreenTable
                                 : s % 3 == 0      ? mapped.BlueTable  // blue first
                                 : s % 3 == 1      ? mapped.GreenTable
                                                   : mapped.RedTable;
          ASSERT_EQ(b.At(y, s), table[a.At(y, s)]) << y << " " << s;
        }
    }
  }
  ScanParameterBlock identity = CrossRegion(2, 300, ZELTO_FUNC_16BIT);
  ScanParameterBlock mapped = identity;
  setTables(mapped);
  EXPECT_TRUE(Scan(identity, 40).bytes == Scan(mapped, 40).bytes);
}

// The full-width job: 5300-pixel lines of the whole sensor at 600 across,
// uncorrected 8-bit data, from 50 lines below the top on the carriage's own
// scale, colour planes lined up by the vertical resolution's delay.
class FullWidthJob : public ScanFixture, public ::testing::WithParamInterface<int> {};

TEST_P(FullWidthJob, DeliversTheWholeSensorLine) {
  Open();
  const uint16_t r = static_cast<uint16_t>(GetParam());
  ScanParameterBlock b = Request(1, r, 3 * 5300, ZELTO_FUNC_16BIT | ZELTO_FUNC_COMPRESSED, 0, 500);
  b.ScanMethod = 1;
  b.RGB_order = 1;
  const uint32_t pitch = 600 / r;  // chart rows per line
  const uint32_t lines = 600 / pitch;
  const Image image = Scan(b, lines);
  ASSERT_FALSE(HasFailure());
  // 16-bit values were asked for: each holds an 8-bit sample, blue first
  // (the job's data is 8-bit and its channel order fixed).
  double blue = 0, red = 0;
  for (uint32_t x = 0; x < 5300; ++x) {
    EXPECT_LE(image.At(0, 3 * x), 255u);
    blue += image.At(0, 3 * x);
    red += image.At(0, 3 * x + 2);
  }
  EXPECT_LT(blue, red);  // the simulated lamp and sensor give blue the least light

  // Line m shows carriage line 1000 + 50 + (15 + 2D + m) x pitch; the chart
  // starts at carriage line 256. Pixel i shows sensor pixel 5299 - i.
  const uint32_t delay = r > 300 ? 4 : 2;
  const double firstRow = 1000 + 50 + (15 + 2 * delay) * pitch - kMarkLine;
  const double crossLine = (Chart::kCrossY - firstRow) / pitch;
  const double crossPixel = 5300 - kMarkLeft + Chart::kCrossX;

  // Per channel, the horizontal bar's row and the vertical bar's column,
  // from a crop around the cross that leaves out the uncorrected data's dead
  // blue pixel (output pixel 1411).
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    Image crop;
    crop.mode = 2;
    crop.pixels = 140;
    crop.lines = lines;
    for (uint32_t y = 0; y < lines; ++y)
      for (uint32_t x = 0; x < 140; ++x)
        crop.bytes.push_back(static_cast<uint8_t>(image.At(y, 3 * (x + 1260) + channel)));
    const CrossCentre found = FindCross(crop);
    EXPECT_NEAR(found.x + 1260, crossPixel - 0.5, 1.0);
    EXPECT_NEAR(found.y, crossLine, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, FullWidthJob, ::testing::Values(300, 600),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "At" + std::to_string(info.param);
                         });

// Stopping or resetting after any number of lines ends the scan: reading
// is refused, every buffer is freed, and the next scan is as a fresh one.
TEST_F(Session, StopOrResetAtAnyPointEndsTheScanCleanly) {
  Open();
  const ScanParameterBlock request = CrossRegion(1, 250, ZELTO_FUNC_ZOOM);
  const Rendering rendering(request);
  const uint32_t lineBytes = 3 * rendering.OutputPixels();
  const Image reference = Scan(request, 30);
  ASSERT_FALSE(HasFailure());
  const int64_t idle = platform::test::LiveAllocations();
  for (bool reset : {false, true}) {
    for (uint32_t after : {0u, 1u, 7u, 29u}) {
      SCOPED_TRACE(testing::Message() << (reset ? "reset" : "stop") << " after " << after);
      ScanParameterBlock b = request;
      ASSERT_EQ(LD_SetScanParameter(&b), 1);
      std::vector<uint8_t> lines(static_cast<size_t>(lineBytes) * (after + 1), 0);
      if (after > 0) {
        ASSERT_EQ(LD_ReadScan(lines.data(), after), 1);
        EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + lineBytes * after, reference.bytes.begin()));
      }
      EXPECT_EQ(reset ? LD_ResetScanner(nullptr) : LD_StopScan(), 1);
      EXPECT_EQ(platform::test::LiveAllocations(), idle);
      std::vector<uint8_t> untouched(lineBytes, 0x5A);
      EXPECT_EQ(LD_ReadScan(untouched.data(), 1), 0);
      EXPECT_EQ(Status(), 5u);
      EXPECT_EQ(untouched, std::vector<uint8_t>(lineBytes, 0x5A));
      EXPECT_EQ(LD_StopScan(), 1);  // again: nothing left to free
    }
  }
  EXPECT_TRUE(Scan(request, 30).bytes == reference.bytes);
}

// A page read in calls of 1, 7 and 100 lines is the same image.
struct CallSizeCase {
  uint8_t mode;
  uint16_t r;
  uint8_t func;
};

std::string CallSizeName(const ::testing::TestParamInfo<CallSizeCase>& info) {
  const char* const modes[] = {"", "Colour", "Grey", "LineArt"};
  const CallSizeCase& c = info.param;
  return modes[c.mode] + std::to_string(c.r) + (c.func & ZELTO_FUNC_ZOOM ? "Zoom" : "") +
         (c.func & ZELTO_FUNC_16BIT ? "Sixteen" : "");
}

class CallSizes : public ScanFixture, public ::testing::WithParamInterface<CallSizeCase> {};

TEST_P(CallSizes, GiveTheSameImage) {
  Open();
  const CallSizeCase& c = GetParam();
  const ScanParameterBlock request = CrossRegion(c.mode, c.r, c.func);
  const uint32_t lines = 150;
  const Image whole = Scan(request, lines, lines);
  const Image ones = Scan(request, lines, 1);
  const Image sevens = Scan(request, lines, 7);
  const Image hundreds = Scan(request, lines, 100);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(ones.bytes == whole.bytes);
  EXPECT_TRUE(sevens.bytes == whole.bytes);
  EXPECT_TRUE(hundreds.bytes == whole.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallSizes,
                         ::testing::Values(CallSizeCase{2, 300, 0}, CallSizeCase{1, 200, 0},
                                           CallSizeCase{1, 250, ZELTO_FUNC_ZOOM},
                                           CallSizeCase{2, 1000, ZELTO_FUNC_16BIT},
                                           CallSizeCase{3, 800, 0},
                                           CallSizeCase{2, 1180, ZELTO_FUNC_ZOOM}),
                         CallSizeName);

}  // namespace
}  // namespace zelto::e2e

namespace zelto::e2e {
namespace {

// The same page over each access method: the data block's size (61440
// bytes on the port protocol, a line's pixels otherwise) changes where lines
// straddle refills, never the image.
class AccessMethodImage : public ScanFixture,
                          public ::testing::WithParamInterface<simtest::AccessKind> {};

TEST_P(AccessMethodImage, IsTheChart) {
  Open(2, GetParam());
  struct Case {
    uint8_t mode;
    uint16_t r;
    uint8_t func;
  } const cases[] = {{1, 300, ZELTO_FUNC_COMPRESSED}, {2, 1200, ZELTO_FUNC_16BIT}, {3, 600, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << " at " << c.r);
    const ScanParameterBlock b = CrossRegion(c.mode, c.r, c.func);
    const uint32_t lines = 200;
    const Image got = Scan(b, lines);
    ASSERT_FALSE(HasFailure());
    const Image want = Rendering(b).Expected(lines);
    EXPECT_LE(MeanAbsoluteError(got, want), 2.0);
    const CrossCentre found = FindCross(got), expected = FindCross(want);
    EXPECT_NEAR(found.x, expected.x, 1.0);
    EXPECT_NEAR(found.y, expected.y, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(AccessMethods, AccessMethodImage,
                         ::testing::Values(simtest::AccessKind::StillImage,
                                           simtest::AccessKind::PrivateIoctl,
                                           simtest::AccessKind::Vxd),
                         simtest::AccessKindParamName);

}  // namespace
}  // namespace zelto::e2e
