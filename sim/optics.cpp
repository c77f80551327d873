#include "sim/optics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "sim/vector_kernels.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The lamp's light through each colour filter onto a white of reflectance 1,
// at exposure 1 and front-end gain factor 1, in converter codes.
constexpr double kWhite[3] = {2550.0, 2850.0, 2075.0};
// The converter's output without light at offset code 192.
constexpr double kPedestal[3] = {163.0, 57.0, 236.0};
constexpr double kOffsetStep = 10.0;
constexpr int kOffsetReference = 192;

constexpr double kMarkReflectance = 0.03;
constexpr double kGlass = 0.95;

// Pixels whose response is far off the row's: (channel, pixel).
struct Defect {
  int channel;
  int pixel;
};
constexpr Defect kWeakPixels[] = {{0, 1234}, {1, 2950}, {2, 4321}, {1, 400}};
constexpr double kWeakResponse = 0.6;
constexpr Defect kDeadPixels[] = {{1, 777}, {2, 3888}};
constexpr double kDeadResponse = 0.05;

// A well-mixed 64-bit hash (splitmix64's finaliser).
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// (Below 2^53 the signed conversion is exact and needs no unsigned fix-up.)
inline double Uniform(uint64_t key) {
  return static_cast<double>(static_cast<int64_t>(Mix(key) >> 11)) * (1.0 / 9007199254740992.0);
}

// floor(x) for |x| < 2^62 without a library call (no rounding instruction in
// the baseline instruction set): the truncation, one less below zero.
inline double Floor(double x) {
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1.0 : t;
}

// Approximately normal, mean 0 and variance 1: the sum of four uniforms.
inline double Normal(uint64_t key) {
  double sum = 0;
  for (uint64_t i = 0; i < 4; ++i) sum += Uniform(key * 4 + i);
  return (sum - 2.0) * std::sqrt(3.0);
}

// Rounds and clips noise-free values `value` plus each pixel's noise into
// 12-bit samples: pixels first..first+count-1 of a row whose noise keys are
// keyBase ^ pixel, with Sample's operations in Sample's order.
void FinishPlain(const double* value, uint64_t keyBase, double sigma, int first, int count,
                 uint16_t* out) {
  for (int k = 0; k < count; ++k) {
    const double v = value[k] + sigma * Normal(keyBase ^ static_cast<uint64_t>(first + k));
    out[k] = static_cast<uint16_t>(std::min(std::max(Floor(v + 0.5), 0.0), 4095.0));
  }
}

// The noise-free value of one pixel from what its row sees, as
// ExpectedSignal computes it; the terms SampleRow takes once per row.
struct RowTerms {
  const double* white;  // the lamp's white times the response, from `first` on
  const double* dark;   // dark current, from `first` on
  double gainExposure;
  double pedestal;
  double offsetTerm;
  bool lamp;
  bool noise;
  double sigma;
  uint64_t keyBase;
  int first;
};

#if defined(__x86_64__) && defined(__GNUC__)
#define ZELTO_ROWS_AVX512 1
typedef uint64_t Lanes __attribute__((vector_size(64)));
#if !defined(__clang__)
// GCC 12 takes the intrinsics' undefined pass-through operands for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// SampleRow eight pixels at once with AVX-512, from what the row sees to the
// rounded sample in one pass. The hashes are integer operations; every
// floating-point step is the scalar one's, lane by lane, rounded on its own
// (the file is built without contraction into fused multiply-adds), so the
// samples are bit for bit Sample's. The row sees either document values
// (`bytes`, a reflectance of kGlass x value / 255, the level table's
// arithmetic) or reflectances (`seen`).
template <bool kDocument>
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) void SampleRow512(
    const RowTerms& t, const uint8_t* bytes, const double* seen, int count, uint16_t* out) {
  const Lanes lanes = {0, 1, 2, 3, 4, 5, 6, 7};
  const __m512d glass = _mm512_set1_pd(kGlass);
  const __m512d full = _mm512_set1_pd(255.0);
  const __m512d gainExposure = _mm512_set1_pd(t.gainExposure);
  const __m512d pedestal = _mm512_set1_pd(t.pedestal);
  const __m512d offsetTerm = _mm512_set1_pd(t.offsetTerm);
  const __m512d scale = _mm512_set1_pd(1.0 / 9007199254740992.0);
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512d root3 = _mm512_set1_pd(std::sqrt(3.0));
  const __m512d sigmas = _mm512_set1_pd(t.sigma);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d top = _mm512_set1_pd(4095.0);
  for (int k = 0; k < count; k += 8) {
    const __mmask8 mask = count - k >= 8 ? 0xFF : static_cast<__mmask8>((1u << (count - k)) - 1u);
    const __m512d dark = _mm512_maskz_loadu_pd(mask, t.dark + k);
    __m512d light;
    if (t.lamp) {
      __m512d reflectance;
      if constexpr (kDocument) {
        const __m512i values = _mm512_cvtepu8_epi64(_mm_maskz_loadu_epi8(mask, bytes + k));
        reflectance = _mm512_div_pd(_mm512_mul_pd(glass, _mm512_cvtepi64_pd(values)), full);
      } else {
        reflectance = _mm512_maskz_loadu_pd(mask, seen + k);
      }
      light = _mm512_add_pd(_mm512_mul_pd(_mm512_maskz_loadu_pd(mask, t.white + k), reflectance), dark);
    } else {
      light = _mm512_add_pd(zero, dark);
    }
    __m512d v = _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(gainExposure, light), pedestal), offsetTerm);
    if (t.noise) {
      const Lanes key4 = ((lanes + static_cast<uint64_t>(t.first + k)) ^ t.keyBase) << 2;
      __m512d sum = zero;
      for (uint64_t i = 0; i < 4; ++i) {
        Lanes x = key4 + i + 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x = (x ^ (x >> 31)) >> 11;
        sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_cvtepi64_pd(reinterpret_cast<__m512i>(x)), scale));
      }
      const __m512d normal = _mm512_mul_pd(_mm512_sub_pd(sum, two), root3);
      v = _mm512_add_pd(v, _mm512_mul_pd(sigmas, normal));
    }
    const __m512d rounded =
        _mm512_roundscale_pd(_mm512_add_pd(v, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d clipped = _mm512_min_pd(_mm512_max_pd(rounded, zero), top);
    _mm_mask_storeu_epi16(out + k, mask, _mm512_cvtepi64_epi16(_mm512_cvttpd_epi64(clipped)));
  }
}

// dst[i] = src[n - 1 - i]: a document row in the order the pixels see it.
__attribute__((target("avx512f,avx512bw"))) void Reverse512(const uint8_t* src, int n, uint8_t* dst) {
  // Each 16-byte lane reversed by the shuffle, then the four lanes.
  alignas(64) static constexpr uint8_t kWithinLanes[64] = {
      15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10,
      9,  8,  7,  6,  5,  4,  3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4,
      3,  2,  1,  0,  15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const __m512i within = _mm512_load_si512(kWithinLanes);
  int i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_shuffle_epi8(_mm512_loadu_si512(src + n - i - 64), within);
    _mm512_storeu_si512(dst + i, _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
  }
  for (; i < n; ++i) dst[i] = src[n - 1 - i];
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// The same value as Normal, as the per-pixel path has always computed it.
double PlainNormal(uint64_t key) {
  double sum = 0;
  for (uint64_t i = 0; i < 4; ++i)
    sum += static_cast<double>(Mix(key * 4 + i) >> 11) * (1.0 / 9007199254740992.0);
  return (sum - 2.0) * std::sqrt(3.0);
}

double GainFactor(uint8_t gain) { return (gain + 2.0) / 4.0; }


bool IsListed(const Defect* list, size_t count, int channel, int pixel) {
  for (size_t i = 0; i < count; ++i) {
    if (list[i].channel == channel && list[i].pixel == pixel) return true;
  }
  return false;
}

double PixelResponse(int channel, int pixel) {
  if (pixel < Optics::kBlackPixels) return 0.0;
  const double p = pixel;
  const double half = Optics::kSensorPixels / 2.0;
  const double u = (p - half) / half;
  double response = (1.0 + 0.06 * std::sin(2 * kPi * p / 2300.0 + 1.1 * channel) +
                     0.03 * std::sin(2 * kPi * p / 530.0 + 2.3 * channel + 0.4)) *
                    (1.0 - 0.05 * u * u);
  if (IsListed(kWeakPixels, std::size(kWeakPixels), channel, pixel)) response *= kWeakResponse;
  if (IsListed(kDeadPixels, std::size(kDeadPixels), channel, pixel)) response *= kDeadResponse;
  return response;
}

double PixelDarkCurrent(int channel, int pixel) {
  return 14.0 + 8.0 * Uniform((static_cast<uint64_t>(channel) << 32) ^ static_cast<uint64_t>(pixel) ^
                              0xDA4Cull);
}

}  // namespace

Optics::Optics() : document_(Document::Chart()) {
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < kSensorPixels; ++p) {
      response_[c][p] = PixelResponse(c, p);
      whiteResponse_[c][p] = kWhite[c] * response_[c][p];
      darkCurrent_[c][p] = PixelDarkCurrent(c, p);
    }
  }
}

void Optics::Configure(const OpticsConfig& config) {
  const bool relight = config.lampStrength != config_.lampStrength;
  config_ = config;
  if (!relight) return;
  // (kWhite * response) * strength, as ExpectedSignal multiplies them, so
  // both paths stay bit for bit equal (a strength of 1 changes nothing).
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < kSensorPixels; ++p) whiteResponse_[c][p] = kWhite[c] * response_[c][p] * config_.lampStrength;
  }
}

bool Optics::OnWrite(uint8_t reg, uint8_t value) {
  // The lamp follows register 3 bit 0x01; the engine owns the register.
  if (reg == 3) lampOn_ = (value & kLampBit) != 0;
  return false;
}

bool Optics::OnRead(uint8_t, uint8_t*) { return false; }

bool Optics::IsDeadPixel(int channel, int pixel) {
  return IsListed(kDeadPixels, std::size(kDeadPixels), channel, pixel);
}

bool Optics::IsWeakPixel(int channel, int pixel) {
  return IsListed(kWeakPixels, std::size(kWeakPixels), channel, pixel);
}

double Optics::RowPosition(int channel, double carriage) { return carriage + kRowSpacing * channel; }

double Optics::Reflectance(int channel, int pixel, double position) const {
  const int top = DocumentTop();
  if (position < top) {
    const OpticsConfig& c = config_;
    const bool onMark = c.markPresent && pixel >= c.markLeft && position >= c.markTop &&
                        position < c.markTop + c.markHeight;
    return onMark ? kMarkReflectance : StripWhite(pixel);
  }
  const int x = DocumentLeft() - 1 - pixel;
  const int y = static_cast<int>(std::floor(position)) - top;
  return kGlass * document_.Sample(channel, x, y) / 255.0;
}

double Optics::ExpectedSignal(const FrontEnd& frontEnd, int channel, int pixel, double carriage,
                              double exposure) const {
  const double light =
      lampOn_ ? kWhite[channel] * Response(channel, pixel) * config_.lampStrength *
                    Reflectance(channel, pixel, RowPosition(channel, carriage))
              : 0.0;
  return GainFactor(frontEnd.gain[channel]) * exposure * (light + DarkCurrent(channel, pixel)) +
         kPedestal[channel] - kOffsetStep * (frontEnd.offset[channel] - kOffsetReference);
}

uint16_t Optics::Sample(const FrontEnd& frontEnd, int channel, int pixel, double carriage,
                        double exposure, uint64_t lineSerial) const {
  if (channel == config_.deadChannel) return 0;
  double value = ExpectedSignal(frontEnd, channel, pixel, carriage, exposure);
  if (config_.noise) {
    const uint64_t key = Mix(config_.noiseSeed) ^ (lineSerial << 16) ^
                         (static_cast<uint64_t>(channel) << 13) ^ static_cast<uint64_t>(pixel);
    value += config_.noiseSigma * PlainNormal(key);
  }
  const double rounded = std::floor(value + 0.5);
  if (rounded < 0) return 0;
  if (rounded > 4095) return 4095;
  return static_cast<uint16_t>(rounded);
}

void Optics::SampleRow(const FrontEnd& frontEnd, int channel, int first, int count,
                       double carriage, double exposure, uint64_t lineSerial,
                       uint16_t* out) const {
  if (count <= 0) return;
  if (channel == config_.deadChannel) {
    std::fill(out, out + count, uint16_t{0});
    return;
  }
  // Every term below is computed with the operations, in the order, that
  // ExpectedSignal and Sample use, so each sample is bit for bit theirs.
  const double* whiteResponse = whiteResponse_[channel];
  const double* dark = darkCurrent_[channel];
  const double gainExposure = GainFactor(frontEnd.gain[channel]) * exposure;
  const double pedestal = kPedestal[channel];
  const double offsetTerm = kOffsetStep * (frontEnd.offset[channel] - kOffsetReference);

  const bool noise = config_.noise;
  const double sigma = config_.noiseSigma;
  const uint64_t keyBase =
      Mix(config_.noiseSeed) ^ (lineSerial << 16) ^ (static_cast<uint64_t>(channel) << 13);
  const RowTerms terms{whiteResponse + first, dark + first, gainExposure, pedestal, offsetTerm,
                       lampOn_, noise, sigma, keyBase, first};

  // Scratch rows kept between calls, so that no plane allocates.
  thread_local std::vector<double> reflectance;
  thread_local std::vector<uint8_t> row;
  thread_local std::vector<uint8_t> seenValues;
  thread_local std::vector<double> values;
  if (reflectance.size() < static_cast<size_t>(count)) reflectance.resize(static_cast<size_t>(count));
  if (seenValues.size() < static_cast<size_t>(count)) seenValues.resize(static_cast<size_t>(count));
  if (values.size() < static_cast<size_t>(count)) values.resize(static_cast<size_t>(count));
  double* seen = reflectance.data();
  [[maybe_unused]] const bool wide = VectorKernels();
  const double position = RowPosition(channel, carriage);
  const int top = DocumentTop();
  const bool onDocument = position >= top;
  if (!onDocument) {
    const OpticsConfig& c = config_;
    const bool markRow = c.markPresent && position >= c.markTop && position < c.markTop + c.markHeight;
    for (int i = 0; i < count; ++i)
      seen[i] = markRow && first + i >= c.markLeft ? kMarkReflectance : StripWhite(first + i);
  } else {
    // The document values the pixels see, in pixel order: sensor pixel p
    // sees document column DocumentLeft() - 1 - p, the lid beyond the
    // document's edges.
    const int y = static_cast<int>(std::floor(position)) - top;
    const int width = document_.Width600();
    if (row.size() < static_cast<size_t>(width > 0 ? width : 0)) row.resize(static_cast<size_t>(width));
    if (width > 0) document_.Plane(channel, y, row.data());
    const int left = DocumentLeft() - 1 - first;  // the column of pixel `first`
    // Pixels begin..end - 1 see columns left - begin down to left - end + 1.
    const int begin = std::clamp(left - width + 1, 0, count);
    const int end = std::clamp(left + 1, begin, count);
    uint8_t* values8 = seenValues.data();
    std::fill(values8, values8 + begin, kLidReflectance);
    if (end > begin) {
      const uint8_t* columns = row.data() + (left - end + 1);
#if defined(ZELTO_ROWS_AVX512)
      if (wide)
        Reverse512(columns, end - begin, values8 + begin);
      else
#endif
        std::reverse_copy(columns, columns + (end - begin), values8 + begin);
    }
    std::fill(values8 + end, values8 + count, kLidReflectance);
  }

#if defined(ZELTO_ROWS_AVX512)
  if (wide) {
    if (onDocument)
      SampleRow512<true>(terms, seenValues.data(), nullptr, count, out);
    else
      SampleRow512<false>(terms, nullptr, seen, count, out);
    return;
  }
#endif
  if (onDocument) {
    // The reflectance of document value v is levels[v].
    double levels[256];
    for (int v = 0; v < 256; ++v) levels[v] = kGlass * static_cast<uint8_t>(v) / 255.0;
    for (int i = 0; i < count; ++i) seen[i] = levels[seenValues[static_cast<size_t>(i)]];
  }
  // The noise-free values first, then the noise, rounding and clipping.
  const double* white = terms.white;
  const double* darkAt = terms.dark;
  double* v = values.data();
  if (lampOn_) {
    for (int i = 0; i < count; ++i) v[i] = gainExposure * (white[i] * seen[i] + darkAt[i]) + pedestal - offsetTerm;
  } else {
    for (int i = 0; i < count; ++i) v[i] = gainExposure * (0.0 + darkAt[i]) + pedestal - offsetTerm;
  }
  if (!noise) {
    for (int i = 0; i < count; ++i)
      out[i] = static_cast<uint16_t>(std::min(std::max(Floor(v[i] + 0.5), 0.0), 4095.0));
    return;
  }
  FinishPlain(v, keyBase, sigma, first, count, out);
}

}  // namespace sim
