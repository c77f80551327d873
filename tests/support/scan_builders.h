// Builders for the records tests hand to the library: a scan request as a
// host fills it in, and the chip-level settings and tables of a scan whose
// raw lines the line engine reads.
#pragma once

#include <cstdint>
#include <cstring>

#include "chip/scan_settings.h"
#include "scan/scan_state.h"
#include "zeltold.h"

namespace zelto::test {

// The fields a test chooses; positions and sizes in 1/300 inch.
struct RequestShape {
  uint8_t mode = ZELTO_MODE_COLOR;
  uint16_t resolution = 300;
  uint32_t bytesPerLine = 300;
  uint8_t func = 0;
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 100;
  uint32_t height = 100;
  uint8_t grayChannel = 1;
  uint8_t rgbOrder = 0;
};

// Every other field zero, identity tables.
inline ScanParameterBlock ScanRequest(const RequestShape& shape) {
  ScanParameterBlock b;
  std::memset(&b, 0, sizeof b);
  b.PixelLeft = shape.left;
  b.PixelTop = shape.top;
  b.PixelWidth = shape.width;
  b.PixelHeight = shape.height;
  b.BytesPerLine = shape.bytesPerLine;
  b.ScanMode = shape.mode;
  b.ScanFunc = shape.func;
  b.ScanResol = shape.resolution;
  for (int i = 0; i < 256; ++i) {
    b.RedTable[i] = b.GreenTable[i] = b.BlueTable[i] = static_cast<uint8_t>(i);
  }
  b.GrayChnel = shape.grayChannel;
  b.RGB_order = shape.rgbOrder;
  return b;
}

// Bytes of a delivered line of `pixels` pixels in a request's mode (8-bit
// samples; line art packs eight pixels a byte).
inline uint32_t RequestLineBytes(uint8_t mode, uint32_t pixels) {
  return mode == ZELTO_MODE_COLOR ? 3 * pixels : mode == ZELTO_MODE_GRAY ? pixels : (pixels + 7) / 8;
}

// Scan settings for raw lines of `pixels` pixels: the colour code, the
// pixels and the raw line's bytes (colour three planes, line art packed
// bits); everything else zero but the engine flags given.
inline ScanSettings LineSettings(uint8_t colourCode, uint32_t pixels, uint16_t engineFlags = 0) {
  ScanSettings s{};
  s.colourCode = colourCode;
  s.linePixels = pixels;
  const uint8_t mode = colourCode & 0x0F;
  s.lineBytes = mode == kColourCodeLineArt ? (pixels - 1) / 8 + 1
                : mode == kColourCodeColour ? 3 * pixels
                                            : pixels;
  s.engineFlags = engineFlags;
  return s;
}

// The settings a front-end or reference capture programs: the whole
// 5300-pixel sensor line in colour at 600 per inch, 12-bit red-first data
// with the capture option, 20 lines from line 96, at `period`. The start
// flags and the front end's values are the test's.
inline ScanSettings CaptureSettings(uint16_t period) {
  ScanSettings s = LineSettings(kColourCodeColour, 5300, 0x38);
  s.endPixel = 5300;
  s.startLine = 96;
  s.scanLength = 80;
  s.resolution = 600;
  s.enginePixels = 5300;
  s.linePeriod = period;
  s.motorPeriod = static_cast<uint16_t>(period / 4);
  s.stepMode = 1;
  s.bufferLines = 37;
  return s;
}

// Lookup tables that pass every sample through.
inline void SetIdentityTables(LookupTables& tables) {
  for (int v = 0; v < 256; ++v) {
    tables.redTable[v] = tables.greenTable[v] = tables.blueTable[v] = static_cast<uint8_t>(v);
  }
}

}  // namespace zelto::test
