// The vector forms of the colour emit step. Each level's kernels are
// compiled for that level alone (function target attributes), so the
// library still runs on any x86-64 and picks its level at run time.
#include "scan/colour_emit.h"

#include <cstddef>
#include <cstring>


// ZELTO_PORTABLE_EMIT builds only the plain loops, as on other processors.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(ZELTO_PORTABLE_EMIT)
#define ZELTO_X86 1
#include <immintrin.h>
#endif

namespace zelto {

namespace {

// The portable forms, also the tails of the vector ones. `Sample` reads the
// low byte of either plane form.
inline uint32_t Sample(const uint8_t* plane, size_t p) { return plane[p]; }
inline uint32_t Sample(const uint32_t* plane, size_t p) { return plane[p] & 0xFF; }

template <typename Plane>
void EmitPlain(const Plane* first, const Plane* middle, const Plane* third, size_t pixels, uint8_t* out) {
  for (size_t p = pixels; p-- > 0;) {
    out[0] = static_cast<uint8_t>(Sample(first, p));
    out[1] = static_cast<uint8_t>(Sample(middle, p));
    out[2] = static_cast<uint8_t>(Sample(third, p));
    out += 3;
  }
}

// The tables in locals: a byte store may alias anything, so table pointers
// read through the struct would be reloaded after every store.
template <typename Plane>
void EmitMappedPlain(const Plane* first, const Plane* middle, const Plane* third, const EmitTables& t,
                     size_t pixels, uint8_t* out) {
  const uint8_t* const firstTable = t.first;
  const uint8_t* const middleTable = t.middle;
  const uint8_t* const thirdTable = t.third;
  for (size_t p = pixels; p-- > 0;) {
    out[0] = firstTable[Sample(first, p)];
    out[1] = middleTable[Sample(middle, p)];
    out[2] = thirdTable[Sample(third, p)];
    out += 3;
  }
}

#if defined(ZELTO_X86)

// Byte shuffles that turn 16 samples of each plane into 48 output bytes,
// mirrored: output byte q of the group is channel q % 3 of pixel q / 3,
// which is sample 15 - q / 3 of that channel's plane. Chunk k (bytes 16k to
// 16k + 15) takes from plane c the bytes masks[k][c] select (-128 for none).
// Each mask is written twice, for the two 128-bit lanes of AVX2.
struct InterleaveMasks {
  alignas(32) int8_t masks[3][3][32];
  constexpr InterleaveMasks() : masks{} {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 32; ++j) {
          const int q = 16 * k + j % 16;
          masks[k][c][j] = static_cast<int8_t>(q % 3 == c ? 15 - q / 3 : -128);
        }
  }
};
constexpr InterleaveMasks kInterleave;
static_assert(kInterleave.masks[0][0][0] == 15 && kInterleave.masks[0][1][1] == 15 &&
              kInterleave.masks[0][0][3] == 14 && kInterleave.masks[2][2][15] == 0 &&
              kInterleave.masks[0][1][0] == -128);

// --- SSSE3: 16 pixels a step --------------------------------------------------

__attribute__((target("ssse3"), always_inline)) inline __m128i Mask128(int k, int c) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.masks[k][c]));
}

// 16 samples of each plane (ascending) to 48 mirrored, interleaved bytes.
__attribute__((target("ssse3"), always_inline)) inline void Interleave16(__m128i f, __m128i m, __m128i t,
                                                                         uint8_t* out) {
  for (int k = 0; k < 3; ++k) {
    const __m128i chunk = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(f, Mask128(k, 0)), _mm_shuffle_epi8(m, Mask128(k, 1))),
                                       _mm_shuffle_epi8(t, Mask128(k, 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), chunk);
  }
}

__attribute__((target("ssse3"), always_inline)) inline __m128i Load16(const uint8_t* plane) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane));
}
// The low bytes of 16 samples.
__attribute__((target("ssse3"), always_inline)) inline __m128i Load16(const uint32_t* plane) {
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i* at = reinterpret_cast<const __m128i*>(plane);
  const __m128i a = _mm_and_si128(_mm_loadu_si128(at), low), b = _mm_and_si128(_mm_loadu_si128(at + 1), low);
  const __m128i c = _mm_and_si128(_mm_loadu_si128(at + 2), low), d = _mm_and_si128(_mm_loadu_si128(at + 3), low);
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

template <typename Plane>
__attribute__((target("ssse3"))) void EmitSsse3(const Plane* first, const Plane* middle, const Plane* third,
                                               size_t pixels, uint8_t* out) {
  size_t p = pixels;
  while (p >= 16) {
    p -= 16;
    Interleave16(Load16(first + p), Load16(middle + p), Load16(third + p), out);
    out += 48;
  }
  EmitPlain(first, middle, third, p, out);
}

// --- AVX2: 32 pixels a step ---------------------------------------------------

__attribute__((target("avx2"), always_inline)) inline __m256i Mask256(int k, int c) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kInterleave.masks[k][c]));
}

// 32 samples of each plane (ascending) to 96 mirrored, interleaved bytes.
// The shuffles work per lane: lane 1 (samples 16..31) makes output bytes
// 0..47, lane 0 bytes 48..95; the lane swaps put them in order.
__attribute__((target("avx2"), always_inline)) inline void Interleave32(__m256i f, __m256i m, __m256i t,
                                                                        uint8_t* out) {
  __m256i chunk[3];
  for (int k = 0; k < 3; ++k)
    chunk[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(f, Mask256(k, 0)), _mm256_shuffle_epi8(m, Mask256(k, 1))),
                               _mm256_shuffle_epi8(t, Mask256(k, 2)));
  __m256i* to = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(to, _mm256_permute2x128_si256(chunk[0], chunk[1], 0x31));
  _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(chunk[2], chunk[0], 0x21));
  _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(chunk[1], chunk[2], 0x20));
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* plane) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane));
}
// The low bytes of 32 samples: packed per lane, then the dwords put back
// in sample order.
__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint32_t* plane) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i* at = reinterpret_cast<const __m256i*>(plane);
  const __m256i a = _mm256_and_si256(_mm256_loadu_si256(at), low);
  const __m256i b = _mm256_and_si256(_mm256_loadu_si256(at + 1), low);
  const __m256i c = _mm256_and_si256(_mm256_loadu_si256(at + 2), low);
  const __m256i d = _mm256_and_si256(_mm256_loadu_si256(at + 3), low);
  const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <typename Plane>
__attribute__((target("avx2"))) void EmitAvx2(const Plane* first, const Plane* middle, const Plane* third,
                                             size_t pixels, uint8_t* out) {
  size_t p = pixels;
  while (p >= 32) {
    p -= 32;
    Interleave32(Load32(first + p), Load32(middle + p), Load32(third + p), out);
    out += 96;
  }
  // The rest goes to SSE code, which is not VEX-encoded: clear the upper
  // halves first, or every SSE instruction after it (here and in the
  // caller, until the next vzeroupper) pays the mixed-state penalty. The
  // compiler adds no vzeroupper before this tail call of its own.
  _mm256_zeroupper();
  EmitSsse3(first, middle, third, p, out);
}

// --- AVX-512 VBMI: the table look-ups ----------------------------------------

#define ZELTO_VBMI_TARGET "avx512f,avx512bw,avx512vbmi,avx2"

// A 256-byte table in four registers: two two-register permutes look up
// the low and the high half, bit 7 of the index picks one.
struct Table512 {
  __m512i q0, q1, q2, q3;
};
__attribute__((target(ZELTO_VBMI_TARGET), always_inline)) inline Table512 LoadTable(const uint8_t* t) {
  return {_mm512_loadu_si512(t), _mm512_loadu_si512(t + 64), _mm512_loadu_si512(t + 128),
          _mm512_loadu_si512(t + 192)};
}
__attribute__((target(ZELTO_VBMI_TARGET), always_inline)) inline __m512i Look(const Table512& t, __m512i x) {
  const __m512i low = _mm512_permutex2var_epi8(t.q0, x, t.q1);
  const __m512i high = _mm512_permutex2var_epi8(t.q2, x, t.q3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// Byte permutes that interleave 64 samples of each plane into 192 output
// bytes, mirrored (output byte q: channel q % 3 of pixel q / 3, sample
// 63 - q / 3): for chunk k (64 bytes), `pair` takes the first and middle
// channels from the first two planes (index 64 and up: the second), and
// `third` the third channel from the third plane, under `thirdMask`.
struct PermuteMasks {
  alignas(64) uint8_t pair[3][64];
  alignas(64) uint8_t third[3][64];
  uint64_t thirdMask[3];
  constexpr PermuteMasks() : pair{}, third{}, thirdMask{} {
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 64; ++j) {
        const int q = 64 * k + j;
        const int sample = 63 - q / 3;
        pair[k][j] = static_cast<uint8_t>(q % 3 == 1 ? 64 + sample : sample);
        third[k][j] = static_cast<uint8_t>(sample);
        if (q % 3 == 2) thirdMask[k] |= uint64_t{1} << j;
      }
  }
};
constexpr PermuteMasks kPermute;
static_assert(kPermute.pair[0][0] == 63 && kPermute.pair[0][1] == 127 && kPermute.third[2][63] == 0 &&
              kPermute.thirdMask[0] == 0x4924924924924924u);

// Indices of the low bytes of 32 words in two registers, repeated for the
// high half of a result.
struct WordBytes {
  alignas(64) uint8_t low[64];
  constexpr WordBytes() : low{} {
    for (int j = 0; j < 64; ++j) low[j] = static_cast<uint8_t>(4 * (j % 32));
  }
};
constexpr WordBytes kWordBytes;

__attribute__((target(ZELTO_VBMI_TARGET), always_inline)) inline __m512i Load64(const uint8_t* plane) {
  return _mm512_loadu_si512(plane);
}
// The low bytes of 64 words: two two-register permutes, one per half.
__attribute__((target(ZELTO_VBMI_TARGET), always_inline)) inline __m512i Load64(const uint32_t* plane) {
  const __m512i index = _mm512_load_si512(kWordBytes.low);
  const __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(plane), index, _mm512_loadu_si512(plane + 16));
  const __m512i high =
      _mm512_permutex2var_epi8(_mm512_loadu_si512(plane + 32), index, _mm512_loadu_si512(plane + 48));
  return _mm512_mask_blend_epi8(0xFFFFFFFF00000000u, low, high);
}

__attribute__((target(ZELTO_VBMI_TARGET), always_inline)) inline void Interleave64(__m512i f, __m512i m, __m512i t,
                                                                                 uint8_t* out) {
  for (int k = 0; k < 3; ++k) {
    const __m512i pair = _mm512_permutex2var_epi8(f, _mm512_load_si512(kPermute.pair[k]), m);
    const __m512i chunk =
        _mm512_mask_permutexvar_epi8(pair, kPermute.thirdMask[k], _mm512_load_si512(kPermute.third[k]), t);
    _mm512_storeu_si512(out + 64 * k, chunk);
  }
}

// 64 pixels a step, identity tables.
template <typename Plane>
__attribute__((target(ZELTO_VBMI_TARGET))) void EmitVbmi(const Plane* first, const Plane* middle,
                                                        const Plane* third, size_t pixels, uint8_t* out) {
  size_t p = pixels;
  while (p >= 64) {
    p -= 64;
    Interleave64(Load64(first + p), Load64(middle + p), Load64(third + p), out);
    out += 192;
  }
  EmitAvx2(first, middle, third, p, out);
}

// 64 pixels a step, each plane's bytes looked up first.
template <typename Plane>
__attribute__((target(ZELTO_VBMI_TARGET))) void EmitMappedVbmi(const Plane* first, const Plane* middle,
                                                              const Plane* third, const EmitTables& tables,
                                                              size_t pixels, uint8_t* out) {
  const Table512 tf = LoadTable(tables.first), tm = LoadTable(tables.middle), tt = LoadTable(tables.third);
  size_t p = pixels;
  while (p >= 64) {
    p -= 64;
    Interleave64(Look(tf, Load64(first + p)), Look(tm, Load64(middle + p)), Look(tt, Load64(third + p)), out);
    out += 192;
  }
  EmitMappedPlain(first, middle, third, tables, p, out);
}

#endif  // ZELTO_X86

template <typename Plane>
void Emit(SimdLevel level, const Plane* first, const Plane* middle, const Plane* third, const EmitTables* tables,
          uint32_t pixels, uint8_t* out) {
#if defined(ZELTO_X86)
  if (tables == nullptr) {
    if (level == SimdLevel::Avx512Vbmi) return EmitVbmi(first, middle, third, pixels, out);
    if (level == SimdLevel::Avx2) return EmitAvx2(first, middle, third, pixels, out);
    if (level == SimdLevel::Ssse3) return EmitSsse3(first, middle, third, pixels, out);
  } else if (level == SimdLevel::Avx512Vbmi) {
    // Below this level the plain loop, bound by its three table loads a
    // pixel, measured faster than 256-entry look-ups built of byte shuffles.
    return EmitMappedVbmi(first, middle, third, *tables, pixels, out);
  }
#else
  (void)level;
#endif
  if (tables == nullptr) return EmitPlain(first, middle, third, pixels, out);
  EmitMappedPlain(first, middle, third, *tables, pixels, out);
}

SimdLevel DetectSimdLevel() {
#if defined(ZELTO_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx2"))
    return SimdLevel::Avx512Vbmi;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
  if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
#endif
  return SimdLevel::Generic;
}

}  // namespace

SimdLevel CpuSimdLevel() {
  static const SimdLevel level = DetectSimdLevel();
  return level;
}

namespace {
struct Identity {
  uint8_t bytes[256];
  constexpr Identity() : bytes{} {
    for (int v = 0; v < 256; ++v) bytes[v] = static_cast<uint8_t>(v);
  }
};
constexpr Identity kIdentity;
}  // namespace

bool IsIdentityTable(const uint8_t* table) { return std::memcmp(table, kIdentity.bytes, 256) == 0; }

void EmitColourBytes8(SimdLevel level, const uint8_t* first, const uint8_t* middle, const uint8_t* third,
                      const EmitTables* tables, uint32_t pixels, uint8_t* out) {
  Emit(level, first, middle, third, tables, pixels, out);
}

void EmitColourWords8(SimdLevel level, const uint32_t* first, const uint32_t* middle, const uint32_t* third,
                      const EmitTables* tables, uint32_t pixels, uint8_t* out) {
  Emit(level, first, middle, third, tables, pixels, out);
}

}  // namespace zelto
