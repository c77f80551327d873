/* ZeltoGma: a gamma library for the end-to-end scans. The library looks for
 * it in the system directory and calls GetGammaData once per channel (1 red,
 * 2 green, 3 blue) with a zero-filled buffer of 4096 12-bit entries. These
 * curves are far from the built-in ones, so a scan made with them differs
 * from one made without: red inverted, green at half its value, blue
 * straight. Built as ZeltoGma.dll for Wine and as ZeltoGma.so for Linux. */
#include <stdint.h>

#if defined(_WIN32)
#define GAMMA_EXPORT __declspec(dllexport)
#else
#define GAMMA_EXPORT __attribute__((visibility("default")))
#endif

GAMMA_EXPORT int32_t GetGammaData(int32_t channel, uint16_t* curve) {
  int i;
  for (i = 0; i < 4096; ++i) {
    switch (channel) {
      case 1: curve[i] = (uint16_t)(4095 - i); break;
      case 2: curve[i] = (uint16_t)(i / 2); break;
      case 3: curve[i] = (uint16_t)i; break;
      default: return 0;
    }
  }
  return 1;
}
