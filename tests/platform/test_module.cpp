// A loadable module with one entry point, shaped like the gamma library's.
#include <cstdint>

extern "C" int32_t GetGammaData(uint8_t* table, int32_t length) {
  for (int32_t i = 0; i < length; ++i) table[i] = static_cast<uint8_t>(255 - i);
  return length;
}
