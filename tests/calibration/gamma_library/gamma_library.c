/* A stand-in for the optional gamma library: channel c's curve maps the
 * 12-bit input i to 4095 - i shifted by c, so each channel's curve is its
 * own and none is the built-in one. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t GetGammaData(int32_t channel, uint16_t* curve) {
  for (int i = 0; i < 4096; ++i) {
    int v = 4095 - i + (channel - 1) * 7;
    curve[i] = (uint16_t)(v > 4095 ? 4095 : v);
  }
  return 12345;
}
