/* A gamma library whose entry point writes nothing. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t GetGammaData(int32_t channel, uint16_t* curve) {
  (void)channel;
  (void)curve;
  return 1;
}
