// Motor and base slope table images: composed without a device, against the
// worked examples, the band and move-kind boundaries, and the allocation
// failure path.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/library.h"
#include "chip/motor_tables.h"
#include "platform/test_seams.h"

namespace zelto {
namespace {

// Joins the bytes into 16-bit entries, low byte first, so the tests can compare table values. A
// single byte left at the end would be dropped.
std::vector<uint16_t> Entries(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> entries;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    entries.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return entries;
}

// Builds an image the way a caller has to: the period is first rounded for the band of r, then
// composed. The buffer is 64 bytes larger than the longest table and filled with 0xEE, so a write
// past the reported length is noticed.
std::vector<uint8_t> Compose(uint16_t r, uint32_t startLine, uint16_t period) {
  std::vector<uint8_t> image(kMotorTableMaxBytes + 64, 0xEE);
  const uint32_t length = ComposeMotorTable(r, startLine, RoundLinePeriod(r, period), image.data());
  EXPECT_LE(length, kMotorTableMaxBytes);
  // Nothing past the reported length is touched.
  for (size_t i = length; i < image.size(); ++i) EXPECT_EQ(image[i], 0xEE) << "byte " << i;
  image.resize(length);
  return image;
}

// Transcribed independently of the library's constant data.
const std::vector<uint16_t> kBaseRamp = {
    8190, 7000, 768, 676, 611, 563, 525, 496, 472, 453, 437, 424, 413, 403, 395, 388,
    382,  377,  372, 368, 365, 361, 359, 356, 354, 352, 351, 349, 348, 347, 346, 345,
    344,  343,  343, 342, 342, 341, 341, 340, 340, 340, 340, 339, 339, 339, 339, 338};
// The 56 entries climb from 338, where the base ramp ends, to 676, the scan speed of the 300 band
// at period 5408.
const std::vector<uint16_t> kLowRamp = {
    338, 339, 339, 339, 339, 339, 339, 340, 340, 340, 340, 341, 341, 341,
    342, 342, 343, 344, 344, 345, 346, 347, 348, 349, 351, 352, 354, 356,
    358, 361, 364, 367, 371, 375, 380, 385, 392, 399, 407, 417, 428, 442,
    458, 477, 501, 530, 567, 614, 639, 654, 663, 668, 671, 673, 674, 676};

std::vector<uint16_t> Concat(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A section boundary is marked by bit 15 of an entry. The first entry becomes 8190 + 32768 = 40958
// and the last 338 + 32768 = 33106; the entries between them are the ramp as it is.
TEST(BaseSlopeTable, IsTheBaseRampWithBothEndsMarked) {
  std::vector<uint8_t> image(200, 0xEE);
  ASSERT_EQ(ComposeBaseSlopeTable(image.data()), 96u);
  EXPECT_EQ(image[96], 0xEE);
  image.resize(96);
  std::vector<uint16_t> expected = kBaseRamp;
  expected.front() = 40958;
  expected.back() = 33106;
  EXPECT_EQ(Entries(image), expected);
  EXPECT_EQ(image[0], 0xFE);  // low byte first
  EXPECT_EQ(image[1], 0x9F);
}

TEST(MotorTable, LongMoveAtLowResolutionDefaultPeriod) {
  // r 300, start line 100, period 5408: q 676, m 10, everything unscaled.
  const auto expected = Concat({kBaseRamp,
                                {33106, 48},
                                std::vector<uint16_t>(kLowRamp.begin(), kLowRamp.end() - 1),
                                {676, 33444, 32768, 33444, 682, 704, 744, 830, 968, 7000, 40958}});
  ASSERT_EQ(expected.size(), 116u);
  EXPECT_EQ(Entries(Compose(300, 100, 5408)), expected);
}

TEST(MotorTable, LongMoveScalesRampEndsToALongerPeriod) {
  // Period 6000 at r 300: q 750, m 11.
  auto scaledRamp = std::vector<uint16_t>(kLowRamp.begin(), kLowRamp.begin() + 51);
  const auto expected =
      Concat({kBaseRamp,
              {33106, 48},
              scaledRamp,
              {734, 738, 740, 741, 750, 33518, 32768, 33518, 750, 774, 818, 913, 968, 7000, 40958}});
  EXPECT_EQ(Entries(Compose(300, 100, 6000)), expected);
}

TEST(MotorTable, NoMoveAtHighResolutionIsPadded) {
  const auto image = Compose(1200, 2, 5408);
  ASSERT_EQ(image.size(), 36u);
  // A table without a move starts directly at the marked scan speed, 2704 + 32768 = 35472. Its ten
  // entries are filled up with zeros to 18, the length that the short move uses fully.
  std::vector<uint16_t> expected = {35472, 32768, 35472, 2788, 3000, 3400, 4278, 6872, 7000, 40958,
                                    0,     0,     0,     0,    0,    0,    0,    0};
  EXPECT_EQ(Entries(image), expected);
}

TEST(MotorTable, ShortMoveAtMidResolution) {
  // The short move runs up from standstill to 1352 and down again through the same values in
  // reverse. There is no distance entry, as the ramps cover the whole move.
  std::vector<uint16_t> expected = {8190,  7000,  1850, 1564, 1440, 1390, 1364, 1352, 34120,
                                    32768, 34120, 1364, 1390, 1440, 1564, 1850, 7000, 40958};
  EXPECT_EQ(Entries(Compose(600, 20, 5408)), expected);
}

TEST(MotorTable, BaseBandMovesUseTheBaseRamp) {
  // Closing section of the base band: q 338 marked, bare marker, q marked,
  // then the base ramp backwards from its second-to-last entry, end marked.
  std::vector<uint16_t> closing = {33106, 32768, 33106};
  // The walk starts at index 46 because entry 47, 338, equals q and has already been written in
  // marked form.
  for (int i = 46; i >= 0; --i) closing.push_back(kBaseRamp[i]);
  closing.back() = 40958;

  EXPECT_EQ(Entries(Compose(150, 100, 5408)), Concat({kBaseRamp, {33106, 76}, closing}));
  EXPECT_EQ(Entries(Compose(150, 20, 5408)), Concat({kBaseRamp, closing}));
  EXPECT_EQ(Entries(Compose(150, 5, 5408)), closing);
}

struct LengthCase {
  uint16_t r;
  uint32_t startLine;
  uint32_t bytes;
  int countEntry;  // the long move's distance entry (index 49), -1 when none
};

TEST(MotorTable, LengthsAtMoveKindAndBandBoundaries) {
  const LengthCase cases[] = {
      {300, 52, 36, -1},   {300, 53, 232, 1},   {300, 5, 36, -1},   {300, 6, 36, -1},
      {150, 52, 196, -1},  {150, 53, 200, 29},  {150, 5, 100, -1},  {150, 6, 196, -1},
      {150, 100, 200, 76}, {151, 100, 232, 48}, {0, 100, 200, 76},  {600, 100, 232, 48},
      {601, 100, 232, 48}, {1200, 0, 36, -1},   {65535, 53, 232, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "r " << c.r << " startLine " << c.startLine);
    const auto image = Compose(c.r, c.startLine, 5408);
    EXPECT_EQ(image.size(), c.bytes);
    if (c.countEntry >= 0) {
      EXPECT_EQ(Entries(image).at(49), c.countEntry);
    }
  }
  // The short move of start line 6 differs from no move: it begins at standstill.
  EXPECT_EQ(Entries(Compose(300, 6, 5408)).front(), 8190);
  EXPECT_EQ(Entries(Compose(300, 5, 5408)).front(), 33444);
}

TEST(MotorTable, BandDecidesTheRampAndScanSpeed) {
  struct BandCase {
    uint16_t r;
    uint16_t scanSpeed;     // q at period 5408, first entry of the closing section
    uint16_t longRampLast;  // entry 101: the long ramp's entry 50
  };
  const BandCase cases[] = {
      {1200, 2704, 1403}, {601, 2704, 1403}, {600, 1352, 1100}, {301, 1352, 1100},
      {300, 676, 663},    {151, 676, 663},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "r " << c.r);
    const auto entries = Entries(Compose(c.r, 100, 5408));
    ASSERT_EQ(entries.size(), 116u);
    // The long ramp begins at index 50, after 48 base ramp entries, a marker and the distance, so
    // index 100 is its element 50. Index 105 is the scan speed: the period divided by 2, 4 or 8
    // for these three bands.
    EXPECT_EQ(entries.at(100), c.longRampLast);
    EXPECT_EQ(entries.at(105), c.scanSpeed);
    EXPECT_EQ(entries.at(106), c.scanSpeed | 0x8000);
  }
}

TEST(MotorTable, HugeStartLineIsStillALongMove) {
  // 2 x start line would wrap in 32 bits; the distance entry keeps 16 bits.
  const auto entries = Entries(Compose(300, 0x80000010u, 5408));
  ASSERT_EQ(entries.size(), 116u);
  // 0x80000010 - 52 is 0x7FFFFFDC, of which the entry keeps 0xFFDC, or 65500.
  EXPECT_EQ(entries.at(49), static_cast<uint16_t>(0x80000010u - 52));
}

TEST(LinePeriod, RoundedDownToTheBandsMultiple) {
  struct PeriodCase {
    uint16_t r;
    uint16_t period;
    uint16_t rounded;
  };
  // The multiple is 2 above r 600, 4 above 300, 8 above 150 and 16 from there down, which makes
  // the scan speed a whole number. A period shorter than the multiple rounds to 0.
  const PeriodCase cases[] = {
      {300, 5411, 5408}, {1200, 5411, 5410}, {601, 5411, 5410}, {600, 5411, 5408},
      {150, 5423, 5408}, {151, 5423, 5416}, {300, 7, 0},        {1200, 65535, 65534},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundLinePeriod(c.r, c.period), c.rounded) << "r " << c.r << " period " << c.period;
  }
}

TEST(LinePeriod, RoundedEvenWhenTheScratchBlockCannotBeHad) {
  const int64_t live = platform::test::LiveAllocations();
  // Makes the next allocation fail. It has to be armed again before each call under test, and 0
  // switches it off.
  platform::test::FailAllocationAt(1);
  uint16_t period = 5411;
  EXPECT_EQ(BuildMotorTable(g_library.chip, 1200, 100, &period), 0u);
  // The caller's period is changed even though no table was built, so a result of 0 does not mean
  // that the argument is untouched.
  EXPECT_EQ(period, 5410);
  platform::test::FailAllocationAt(1);
  EXPECT_EQ(LoadSlopeTable(g_library.chip), 0u);
  platform::test::FailAllocationAt(0);
  EXPECT_EQ(platform::test::LiveAllocations(), live);
}

}  // namespace
}  // namespace zelto
