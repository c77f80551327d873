/*
 * Expands packed 12-bit samples in one pass, saving each pair's shared middle byte for the odd
 * sample: 0x12 0x34 0x56 becomes 0x123 and 0x456.
 */
#include "calibration/capture_scan.h"

namespace zelto {

void UnpackPlane12(const uint8_t* plane, uint32_t width, int16_t* samples) {
  uint32_t cursor = 0;
  uint8_t kept = 0;
  for (uint32_t i = 0; i < width; ++i) {
    if ((i & 1) == 0) {
      kept = plane[cursor + 1];
      samples[i] = static_cast<int16_t>((plane[cursor] << 4) | (kept >> 4));
      cursor += 2;
    } else {
      samples[i] = static_cast<int16_t>(((kept & 0x0F) << 8) | plane[cursor]);
      cursor += 1;
    }
  }
}

}  // namespace zelto
