#include "calibration/gamma_shading.h"


namespace zelto {

namespace {

// K1 = (white target - 96) * 100 and K2 = white target * 256 * 1600 for the
// white targets 3885, 3880 and 3700 and the common black target 96.
constexpr uint32_t kK1[3] = {378900, 378400, 360400};
constexpr uint32_t kK2[3] = {1591296000u, 1589248000u, 1515520000u};

}  // namespace

void ComposeGammaWord(uint32_t value, uint8_t word[2]) {
  word[0] = static_cast<uint8_t>((value % 16) * 16);
  word[1] = static_cast<uint8_t>((value / 16) % 256);
}

void ComposeShadingWord(uint32_t offset, uint32_t gain, uint8_t word[2]) {
  word[0] = static_cast<uint8_t>(((gain % 4) * 64 + offset) % 256);
  word[1] = static_cast<uint8_t>((gain / 4) % 256);
}

ShadingCoefficient ComputeShadingCoefficient(uint32_t channel, uint32_t white, uint32_t dark) {
  const uint32_t q = ((white - dark) * 9600) / kK1[channel];
  const uint32_t offset = q > dark ? 0 : (dark - q) / 4;
  // 4 * offset <= dark < white, so the divisor is positive for every pixel
  // the tables can hold; the guard only keeps odd input from dividing by 0.
  const uint32_t divisor = white > 4 * offset ? white - 4 * offset : 1;
  const uint32_t gain = (kK2[channel] / divisor) / 1600;
  return ShadingCoefficient{offset, gain};
}

void ComposeCorrectionImage(const uint16_t* const curves[3], ShadingTables* tables,
                            uint8_t* image) {
  for (uint32_t c = 0; c < 3; ++c) {
    uint8_t* out = image + c * kGammaCurveBytes;
    for (uint32_t i = 0; i < kGammaEntries; ++i) ComposeGammaWord(curves[c][i], out + 2 * i);
  }
  for (uint32_t x = 0; x < kShadingPixels; ++x) {
    for (uint32_t c = 0; c < 3; ++c) {
      uint32_t& white = tables->whiteRef[c][x];
      const uint32_t dark = tables->darkRef[c][x];
      if (white <= dark) white = kClampedWhite;
      const ShadingCoefficient k = ComputeShadingCoefficient(c, white, dark);
      ComposeShadingWord(k.offset, k.gain, image + kShadingImageOffset + 6 * x + 2 * c);
    }
  }
}

}  // namespace zelto
