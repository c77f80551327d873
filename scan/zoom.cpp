// This file is compiled with floating-point contraction off: each product
// and sum of the interpolation is rounded on its own, in the order written.
#include "scan/zoom.h"

#include <cstring>

#include "scan/resampling.h"
#include "scan/scan_state.h"

namespace zelto {

namespace {

template <typename Sample>
inline double Load(const uint8_t* line, uint32_t index) {
  Sample value;
  std::memcpy(&value, line + static_cast<size_t>(index) * sizeof(Sample), sizeof(Sample));
  return static_cast<double>(value);
}

template <typename Sample>
inline void Store(uint8_t* out, uint32_t index, double value) {
  const Sample sample = static_cast<Sample>(static_cast<int64_t>(value));
  std::memcpy(out + static_cast<size_t>(index) * sizeof(Sample), &sample, sizeof(Sample));
}

template <typename Sample>
void Interpolate(const uint8_t* upper, const uint8_t* lower, uint32_t sourcePixels,
                 uint32_t channels, double s, double fy, uint32_t outputPixels, uint8_t* out) {
  uint32_t written = 0;
  for (uint32_t x = 0; x < outputPixels; ++x) {
    const double sx = static_cast<double>(x) / s;
    const uint32_t ix = static_cast<uint32_t>(sx);
    const double fx = sx - static_cast<double>(ix);
    // A pixel is an edge pixel when it has no right neighbour in the source
    // line; its corners all take the nearest source pixel within the line.
    const bool edge = ix + 1 >= sourcePixels;
    const uint32_t left = edge ? (sourcePixels == 0 ? 0 : (ix < sourcePixels ? ix : sourcePixels - 1)) : ix;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint32_t l = left * channels + ch;
      const double tl = Load<Sample>(upper, l);
      double tr, bl, br;
      if (edge) {
        tr = tl;
        bl = tl;
        br = tl;
      } else {
        tr = Load<Sample>(upper, l + channels);
        bl = Load<Sample>(lower, l);
        br = Load<Sample>(lower, l + channels);
      }
      const double top = (tr - tl) * fx + tl;
      const double bottom = (br - bl) * fx + bl;
      const double value = (bottom - top) * fy + (top + 0.5);
      Store<Sample>(out, written++, value);
    }
  }
}

}  // namespace

void InterpolateLine(const uint8_t* upper, const uint8_t* lower, uint32_t sourcePixels,
                     uint32_t channels, bool sixteen, double s, double fy, uint32_t outputPixels,
                     uint8_t* out) {
  if (sixteen)
    Interpolate<uint16_t>(upper, lower, sourcePixels, channels, s, fy, outputPixels, out);
  else
    Interpolate<uint8_t>(upper, lower, sourcePixels, channels, s, fy, outputPixels, out);
}

uint16_t ReadZoomedLines(uint8_t* output, uint32_t lineCount) {
  if (lineCount == 0) return 0;
  uint8_t* lineA = g_reading.zoomLineA;
  uint8_t* lineB = g_reading.zoomLineB;
  const uint32_t sourceBytes = DeliveredLineBytes();
  if (lineA == nullptr || lineB == nullptr || g_reading.zoomLineBytes < sourceBytes) return 5;

  // The zoom only ever scales down from its scan resolution: 0 < s <= 1.
  if (g_reading.zoomResolution == 0 || g_reading.zoomResolution > g_reading.zoomScanResolution)
    return 5;
  const double s = static_cast<double>(g_reading.zoomResolution) /
                   static_cast<double>(g_reading.zoomScanResolution);
  const bool sixteen = g_reading.sixteenBitOutput != 0;
  const uint32_t channels = g_scanJob.jobMode == kModeColour ? 3 : 1;
  const uint32_t outputPixels = g_reading.zoomBaseWidth;
  // The source line's pixel count, from the size of the line delivered.
  const uint32_t sourcePixels = sourceBytes / (channels * (sixteen ? 2 : 1));
  const size_t outputLineBytes =
      static_cast<size_t>(outputPixels) * channels * (sixteen ? 2 : 1);

  for (uint32_t line = 0; line < lineCount; ++line) {
    const double y = static_cast<double>(g_reading.zoomOutputLine) / s;
    const uint32_t iy = static_cast<uint32_t>(y);
    const double fy = y - static_cast<double>(iy);
    uint16_t result = 0;
    if (iy == 0) {
      result = ReadResampledLines(lineA, 1);
    } else if (iy == g_reading.zoomSourceLine) {
      std::memcpy(lineA, lineB, sourceBytes);
    } else {
      while (result == 0 && g_reading.zoomSourceLine < iy) {
        result = ReadResampledLines(lineA, 1);
        if (result == 0) ++g_reading.zoomSourceLine;
      }
    }
    if (result == 0) {
      result = ReadResampledLines(lineB, 1);
      if (result == 0) ++g_reading.zoomSourceLine;
    }
    if (result != 0) return result;
    InterpolateLine(lineA, lineB, sourcePixels, channels, sixteen, s, fy, outputPixels,
                    output + line * outputLineBytes);
    ++g_reading.zoomOutputLine;
  }
  return 0;
}

}  // namespace zelto
