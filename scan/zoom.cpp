// This file is compiled with floating-point contraction off: each product
// and sum of the interpolation is rounded on its own, in the order written.
#include "scan/zoom.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/resampling.h"
#include "scan/scan_state.h"

namespace zelto {

namespace {

// Samples are read and written through memcpy: a caller's buffer of
// 16-bit samples need not be aligned.
template <typename Sample>
inline uint32_t Load(const uint8_t* line, uint32_t index) {
  Sample value;
  std::memcpy(&value, line + static_cast<size_t>(index) * sizeof(Sample), sizeof(Sample));
  return value;
}

// Stores the low bits of a truncated value as a sample.
template <typename Sample>
inline void Store(uint8_t* out, uint32_t index, int64_t whole) {
  const Sample sample = static_cast<Sample>(whole);
  std::memcpy(out + static_cast<size_t>(index) * sizeof(Sample), &sample, sizeof(Sample));
}

// One output sample from its four corners, in double precision and in
// exactly this order (this file is compiled without contraction).
inline double Bilinear(double tl, double tr, double bl, double br, double fx, double fy) {
  const double top = (tr - tl) * fx + tl;
  const double bottom = (br - bl) * fx + bl;
  return (bottom - top) * fy + (top + 0.5);
}

#if defined(__SSE2__)
// Two neighbouring output pixels at once, one in each lane of the SSE2
// registers: every lane runs the very operations of Bilinear, in the same
// order and with the same rounding (no fused multiply-add exists in SSE2),
// so the values are those of the scalar loop. Returns the first pixel not
// done: the pair loop stops before a pair whose second pixel is an edge.
template <typename Sample, uint32_t Channels>
uint32_t InterpolatePairs(const uint8_t* upper, const uint8_t* lower, uint32_t sourcePixels, double s,
                          double fy, uint32_t outputPixels, uint8_t* out) {
  const __m128d scale = _mm_set1_pd(s);
  const __m128d vertical = _mm_set1_pd(fy);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d two = _mm_set1_pd(2.0);
  __m128d xs = _mm_set_pd(1.0, 0.0);
  uint32_t x = 0;
  for (; x + 1 < outputPixels; x += 2, xs = _mm_add_pd(xs, two)) {
    const __m128d sx = _mm_div_pd(xs, scale);
    const __m128i ixs = _mm_cvttpd_epi32(sx);
    const uint32_t ix0 = static_cast<uint32_t>(_mm_cvtsi128_si32(ixs));
    const uint32_t ix1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(ixs, 4)));
    if (ix1 + 1 >= sourcePixels) break;
    const __m128d fx = _mm_sub_pd(sx, _mm_cvtepi32_pd(ixs));
    const uint32_t l0 = ix0 * Channels;
    const uint32_t l1 = ix1 * Channels;
    for (uint32_t ch = 0; ch < Channels; ++ch) {
      const __m128d tl = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(Load<Sample>(upper, l1 + ch)),
                                                       static_cast<int32_t>(Load<Sample>(upper, l0 + ch))));
      const __m128d tr = _mm_cvtepi32_pd(
          _mm_set_epi32(0, 0, static_cast<int32_t>(Load<Sample>(upper, l1 + Channels + ch)),
                        static_cast<int32_t>(Load<Sample>(upper, l0 + Channels + ch))));
      const __m128d bl = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(Load<Sample>(lower, l1 + ch)),
                                                       static_cast<int32_t>(Load<Sample>(lower, l0 + ch))));
      const __m128d br = _mm_cvtepi32_pd(
          _mm_set_epi32(0, 0, static_cast<int32_t>(Load<Sample>(lower, l1 + Channels + ch)),
                        static_cast<int32_t>(Load<Sample>(lower, l0 + Channels + ch))));
      const __m128d top = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(tr, tl), fx), tl);
      const __m128d bottom = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(br, bl), fx), bl);
      const __m128d value = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(bottom, top), vertical), _mm_add_pd(top, half));
      // Truncation toward zero; the values lie in 0 .. 65535.5.
      const __m128i whole = _mm_cvttpd_epi32(value);
      Store<Sample>(out, x * Channels + ch, _mm_cvtsi128_si32(whole));
      Store<Sample>(out, (x + 1) * Channels + ch, _mm_cvtsi128_si32(_mm_srli_si128(whole, 4)));
    }
  }
  return x;
}
#endif

template <typename Sample, uint32_t Channels>
void Interpolate(const uint8_t* upper, const uint8_t* lower, uint32_t sourcePixels, double s, double fy,
                 uint32_t outputPixels, uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__)
  x = InterpolatePairs<Sample, Channels>(upper, lower, sourcePixels, s, fy, outputPixels, out);
#endif
  // Interior pixels: ix grows with x, so once a pixel has no right
  // neighbour in the source line, neither has any pixel after it.
  for (; x < outputPixels; ++x) {
    const double sx = static_cast<double>(x) / s;
    const uint32_t ix = static_cast<uint32_t>(sx);
    if (ix + 1 >= sourcePixels) break;
    const double fx = sx - static_cast<double>(ix);
    const uint32_t l = ix * Channels;
    for (uint32_t ch = 0; ch < Channels; ++ch) {
      const double value = Bilinear(Load<Sample>(upper, l + ch), Load<Sample>(upper, l + Channels + ch),
                                    Load<Sample>(lower, l + ch), Load<Sample>(lower, l + Channels + ch), fx, fy);
      Store<Sample>(out, x * Channels + ch, static_cast<int64_t>(value));
    }
  }
  // Edge pixels: every corner takes the nearest source pixel within the line.
  for (; x < outputPixels; ++x) {
    const double sx = static_cast<double>(x) / s;
    const uint32_t ix = static_cast<uint32_t>(sx);
    const double fx = sx - static_cast<double>(ix);
    const uint32_t left = sourcePixels == 0 ? 0 : (ix < sourcePixels ? ix : sourcePixels - 1);
    for (uint32_t ch = 0; ch < Channels; ++ch) {
      const double tl = Load<Sample>(upper, left * Channels + ch);
      Store<Sample>(out, x * Channels + ch, static_cast<int64_t>(Bilinear(tl, tl, tl, tl, fx, fy)));
    }
  }
}

}  // namespace

void InterpolateLine(const uint8_t* upper, const uint8_t* lower, uint32_t sourcePixels,
                     uint32_t channels, bool sixteen, double s, double fy, uint32_t outputPixels,
                     uint8_t* out) {
  if (channels == 3) {
    if (sixteen)
      Interpolate<uint16_t, 3>(upper, lower, sourcePixels, s, fy, outputPixels, out);
    else
      Interpolate<uint8_t, 3>(upper, lower, sourcePixels, s, fy, outputPixels, out);
  } else {
    if (sixteen)
      Interpolate<uint16_t, 1>(upper, lower, sourcePixels, s, fy, outputPixels, out);
    else
      Interpolate<uint8_t, 1>(upper, lower, sourcePixels, s, fy, outputPixels, out);
  }
}

ReadResult ReadZoomedLines(ScanSession& session, uint8_t* output, uint32_t lineCount) {
  if (lineCount == 0) return ReadResult::Done;
  ReadingState& reading = session.reading;
  uint8_t* lineA = reading.zoomLineA;
  uint8_t* lineB = reading.zoomLineB;
  const uint32_t sourceBytes = DeliveredLineBytes(session);
  if (lineA == nullptr || lineB == nullptr || reading.zoomLineBytes < sourceBytes) return ReadResult::ReadFailed;

  // The zoom only ever scales down from its scan resolution: 0 < s <= 1.
  if (reading.zoomResolution == 0 || reading.zoomResolution > reading.zoomScanResolution)
    return ReadResult::ReadFailed;
  const double s = static_cast<double>(reading.zoomResolution) /
                   static_cast<double>(reading.zoomScanResolution);
  const bool sixteen = reading.sixteenBitOutput != 0;
  const uint32_t channels = session.job.jobMode == kModeColour ? 3 : 1;
  const uint32_t outputPixels = reading.zoomBaseWidth;
  // The source line's pixel count, from the size of the line delivered.
  const uint32_t sourcePixels = sourceBytes / (channels * (sixteen ? 2 : 1));
  const size_t outputLineBytes =
      static_cast<size_t>(outputPixels) * channels * (sixteen ? 2 : 1);

  for (uint32_t line = 0; line < lineCount; ++line) {
    const double y = static_cast<double>(reading.zoomOutputLine) / s;
    const uint32_t iy = static_cast<uint32_t>(y);
    const double fy = y - static_cast<double>(iy);
    ReadResult result = ReadResult::Done;
    if (iy == 0) {
      result = ReadResampledLines(session, lineA, 1);
    } else if (iy == reading.zoomSourceLine) {
      std::memcpy(lineA, lineB, sourceBytes);
    } else {
      while (result == ReadResult::Done && reading.zoomSourceLine < iy) {
        result = ReadResampledLines(session, lineA, 1);
        if (result == ReadResult::Done) ++reading.zoomSourceLine;
      }
    }
    if (result == ReadResult::Done) {
      result = ReadResampledLines(session, lineB, 1);
      if (result == ReadResult::Done) ++reading.zoomSourceLine;
    }
    if (result != ReadResult::Done) return result;
    InterpolateLine(lineA, lineB, sourcePixels, channels, sixteen, s, fy, outputPixels,
                    output + line * outputLineBytes);
    ++reading.zoomOutputLine;
  }
  return ReadResult::Done;
}

}  // namespace zelto
