// The built-in gamma curves, gamma and shading words and the 56,376-byte
// correction image, without a device.
#include <gtest/gtest.h>

#include <vector>

#include "calibration/gamma_shading.h"

namespace zelto {
namespace {

TEST(BuiltInCurves, FixedRows) {
  struct Row {
    uint32_t index;
    uint16_t redGreen;
    uint16_t blue;
  } rows[] = {{0, 0, 0},          {256, 257, 240},     {512, 426, 417},     {1024, 822, 837},
              {2048, 1871, 1983}, {3072, 2938, 3135}, {3840, 3747, 3891}, {4095, 4095, 4095}};
  for (const Row& row : rows) {
    EXPECT_EQ(kBuiltInRedGreenCurve[row.index], row.redGreen) << row.index;
    EXPECT_EQ(kBuiltInBlueCurve[row.index], row.blue) << row.index;
  }
}

TEST(BuiltInCurves, RiseEverywhereExceptTwoSmallDips) {
  for (const GammaCurve* curve : {&kBuiltInRedGreenCurve, &kBuiltInBlueCurve}) {
    int dips = 0;
    for (uint32_t i = 1; i < kGammaEntries; ++i) {
      const int step = (*curve)[i] - (*curve)[i - 1];
      if (step < 0) {
        ++dips;
        EXPECT_GE(step, -5) << "a dip of a few codes only, at " << i;
      }
      EXPECT_LE(step, 8) << "no jumps, at " << i;
    }
    EXPECT_EQ(dips, 2);
  }
  EXPECT_NE(kBuiltInRedGreenCurve, kBuiltInBlueCurve);
}

TEST(GammaWord, TwelveBitsInBitsFourToFifteen) {
  uint8_t word[2];
  ComposeGammaWord(4095, word);
  EXPECT_EQ(word[0], 0xF0);
  EXPECT_EQ(word[1], 0xFF);
  ComposeGammaWord(0x123, word);
  EXPECT_EQ(word[0], 0x30);
  EXPECT_EQ(word[1], 0x12);
  ComposeGammaWord(0x1234, word);  // a library value past 12 bits keeps its low 12
  EXPECT_EQ(word[0], 0x40);
  EXPECT_EQ(word[1], 0x23);
}

TEST(ShadingCoefficient, WorkedExamples) {
  struct Case {
    uint32_t channel, white, dark, offset, gain;
    uint8_t byte0, byte1;
  } cases[] = {
      {0, 3900, 100, 1, 255, 0xC1, 0x3F},
      {0, 16383, 100, 0, 60, 0x00, 0x0F},
      // Green and blue carry their own targets: a pixel at its target white
      // with dark 96 needs gain 256 (unity) and no offset.
      {1, 3880, 96, 0, 256, 0x00, 0x40},
      {2, 3700, 96, 0, 256, 0x00, 0x40},
  };
  for (const Case& c : cases) {
    const ShadingCoefficient k = ComputeShadingCoefficient(c.channel, c.white, c.dark);
    EXPECT_EQ(k.offset, c.offset) << c.channel << " " << c.white;
    EXPECT_EQ(k.gain, c.gain) << c.channel << " " << c.white;
    uint8_t word[2];
    ComposeShadingWord(k.offset, k.gain, word);
    EXPECT_EQ(word[0], c.byte0);
    EXPECT_EQ(word[1], c.byte1);
  }
  uint8_t word[2];
  ComposeShadingWord(1, 255, word);
  EXPECT_EQ(word[0] | (word[1] << 8), 16321);
  ComposeShadingWord(70, 1100, word);  // fields overflow and are composed as they are
  EXPECT_EQ(word[0], static_cast<uint8_t>(0 * 64 + 70));
  EXPECT_EQ(word[1], static_cast<uint8_t>(1100 / 4));
}

TEST(ShadingCoefficient, BringsDarkTo96AndWhiteToTheTarget) {
  // What the controller computes with the coefficients, for a spread of
  // pixels: the whites land within a few codes of the targets.
  const uint32_t targets[3] = {3885, 3880, 3700};
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t dark : {60u, 96u, 100u, 131u}) {
      for (uint32_t white : {1500u, 2500u, 3300u, 3900u}) {
        const ShadingCoefficient k = ComputeShadingCoefficient(c, white, dark);
        const int32_t outWhite = static_cast<int32_t>((white - 4 * k.offset) * k.gain / 256);
        EXPECT_NEAR(outWhite, static_cast<int32_t>(targets[c]), 20) << c << " " << white << " " << dark;
      }
    }
  }
}

TEST(CorrectionImage, LayoutAndClamp) {
  static ShadingTables tables{};
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t x = 0; x < kShadingPixels; ++x) {
      tables.whiteRef[c][x] = 3900;
      tables.darkRef[c][x] = 100;
    }
  }
  tables.whiteRef[0][7] = 100;  // white not above dark: clamped
  tables.whiteRef[2][5299] = 50;
  std::vector<uint16_t> red(kGammaEntries), green(kGammaEntries), blue(kGammaEntries);
  for (uint32_t i = 0; i < kGammaEntries; ++i) {
    red[i] = static_cast<uint16_t>(i);
    green[i] = static_cast<uint16_t>(4095 - i);
    blue[i] = 7;
  }
  const uint16_t* curves[3] = {red.data(), green.data(), blue.data()};
  std::vector<uint8_t> image(kCorrectionImageBytes + 16, 0xEE);
  ComposeCorrectionImage(curves, &tables, image.data());

  auto word = [&](uint32_t at) { return image[at] | (image[at + 1] << 8); };
  EXPECT_EQ(word(2 * 1), 1 << 4);
  EXPECT_EQ(word(8192 + 2 * 0), 4095 << 4);
  EXPECT_EQ(word(16384 + 2 * 4095), 7 << 4);
  EXPECT_EQ(word(24576 + 6 * 0 + 0), 16321);  // red, white 3900 dark 100
  EXPECT_EQ(word(24576 + 6 * 7 + 0), 3840);   // red, clamped to 16383
  EXPECT_EQ(tables.whiteRef[0][7], kClampedWhite);
  EXPECT_EQ(tables.whiteRef[2][5299], kClampedWhite);
  EXPECT_EQ(tables.whiteRef[1][7], 3900u);
  const ShadingCoefficient g = ComputeShadingCoefficient(1, 3900, 100);
  EXPECT_EQ(word(24576 + 6 * 10 + 2), static_cast<int>((g.gain % 4) * 64 + g.offset + (g.gain / 4) * 256));
  EXPECT_EQ(image[kCorrectionImageBytes], 0xEE);  // nothing past the image
}

}  // namespace
}  // namespace zelto
