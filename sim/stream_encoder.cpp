#include "sim/stream_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "sim/vector_kernels.h"

namespace sim {

namespace {

// Code words of categories 0 to 12, right-aligned, and their lengths.
struct CodeWord {
  uint16_t bits;
  uint8_t length;
};
constexpr CodeWord kCodeWords[13] = {
    {0x000, 2},  {0x001, 2},  {0x002, 2},  {0x006, 3},  {0x00E, 4},   {0x01E, 5},  {0x03E, 6},
    {0x07E, 7},  {0x0FE, 8},  {0x1FE, 9},  {0x3FE, 10}, {0x7FE, 11},  {0x7FF, 11},
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  void Put(uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      current_ = static_cast<uint8_t>((current_ << 1) | ((bits >> i) & 1u));
      if (++filled_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        filled_ = 0;
      }
    }
  }

  // Pads the open byte with 1-bits.
  void PadWithOnes() {
    if (filled_ != 0) Put((1u << (8 - filled_)) - 1u, 8 - filled_);
  }

 private:
  std::vector<uint8_t>& out_;
  uint8_t current_ = 0;
  int filled_ = 0;
};

void AppendPlain12(std::vector<uint8_t>& out, const uint16_t* samples, int count) {
  if (count <= 0) return;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(count / 2) * 3 + (count % 2) * 2);
  uint8_t* b = out.data() + start;
  int i = 0;
  for (; i + 1 < count; i += 2, b += 3) {
    const uint32_t first = samples[i] & 0xFFFu;
    const uint32_t second = samples[i + 1] & 0xFFFu;
    b[0] = static_cast<uint8_t>(first >> 4);
    b[1] = static_cast<uint8_t>(((first & 0xFu) << 4) | (second >> 8));
    b[2] = static_cast<uint8_t>(second & 0xFFu);
  }
  if (i < count) {
    const uint32_t last = samples[i] & 0xFFFu;
    b[0] = static_cast<uint8_t>(last >> 4);
    b[1] = static_cast<uint8_t>((last & 0xFu) << 4);
  }
}

// Plain 12-bit a byte at a time, for the reference.
void AppendPlain12ByteByByte(std::vector<uint8_t>& out, const uint16_t* samples, int count) {
  int i = 0;
  for (; i + 1 < count; i += 2) {
    const uint32_t a = samples[i] & 0xFFFu;
    const uint32_t b = samples[i + 1] & 0xFFFu;
    out.push_back(static_cast<uint8_t>(a >> 4));
    out.push_back(static_cast<uint8_t>(((a & 0xFu) << 4) | (b >> 8)));
    out.push_back(static_cast<uint8_t>(b & 0xFFu));
  }
  if (i < count) {
    const uint32_t a = samples[i] & 0xFFFu;
    out.push_back(static_cast<uint8_t>(a >> 4));
    out.push_back(static_cast<uint8_t>((a & 0xFu) << 4));
  }
}

void AppendCompressedBitByBit(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                      bool twelveBit) {
  const uint32_t mask = twelveBit ? 0xFFFu : 0xFFu;
  BitWriter writer(out);
  // The first sample is sent whole, even for an empty line.
  int previous = count > 0 ? static_cast<int>(samples[0] & mask) : 0;
  writer.Put(static_cast<uint32_t>(previous), twelveBit ? 12 : 8);
  for (int i = 1; i < count; ++i) {
    const int sample = static_cast<int>(samples[i] & mask);
    const int difference = sample - previous;
    previous = sample;
    const int category = DifferenceCategory(difference);
    writer.Put(kCodeWords[category].bits, kCodeWords[category].length);
    if (category > 0) {
      // Negative differences are sent as their ones' complement in s bits.
      const uint32_t extra = difference > 0
                                 ? static_cast<uint32_t>(difference)
                                 : static_cast<uint32_t>(difference + (1 << category) - 1);
      writer.Put(extra, category);
    }
  }
  writer.PadWithOnes();
  out.push_back(0xFF);
}

// Every difference's code word and extra bits as one table entry: the bits,
// right-aligned, above the count in the low 8 bits (at most 11 + 12 = 23
// bits, so an entry fits 31 bits). Index: the difference plus the largest
// magnitude, 255 or 4095.
class CodeTable {
 public:
  explicit CodeTable(int largest) : largest_(largest), entries_(2 * static_cast<size_t>(largest) + 1) {
    for (int difference = -largest; difference <= largest; ++difference) {
      // At most 12 for the differences of 12-bit samples; the bound also
      // tells the compiler the look-up stays inside the code words.
      const unsigned category = static_cast<unsigned>(std::min(DifferenceCategory(difference), 12));
      const CodeWord word = kCodeWords[category];
      const uint32_t extra = difference >= 0
                                 ? static_cast<uint32_t>(difference)
                                 : static_cast<uint32_t>(difference + (1 << category) - 1);
      const uint32_t bits = (uint32_t{word.bits} << category) | extra;
      const uint32_t length = word.length + category;
      entries_[static_cast<size_t>(difference + largest)] = (bits << 8) | length;
    }
  }
  // The entries, indexed by the difference itself.
  const uint32_t* centre() const { return entries_.data() + largest_; }

 private:
  int largest_;
  std::vector<uint32_t> entries_;
};

const uint32_t* CodesOf(bool twelveBit) {
  static const CodeTable eight(0xFF), twelve(0xFFF);
  return twelveBit ? twelve.centre() : eight.centre();
}

// Collects code bits at the top of a 64-bit word, most significant first,
// and stores the word's whole bytes eight at a time after every put: the
// same bytes as BitWriter, with no branch that depends on the data.
class WordWriter {
 public:
  explicit WordWriter(uint8_t* out) : out_(out) {}

  // `bits` holds exactly `length` bits, 1 <= length <= 56. Stores eight
  // bytes (the caller leaves room for them) and keeps the whole ones.
  void Put(uint64_t bits, uint32_t length) {
    bits_ |= bits << (64 - filled_ - length);
    filled_ += length;
    const uint64_t word = __builtin_bswap64(bits_);
    std::memcpy(out_, &word, 8);
    out_ += filled_ / 8;
    bits_ <<= filled_ & ~7u;
    filled_ &= 7u;
  }

  // Pads the open byte with 1-bits and stores it; returns the end of what
  // was written.
  uint8_t* Finish() {
    if (filled_ != 0) {
      const uint32_t pad = 8 - filled_;
      bits_ |= ((uint64_t{1} << pad) - 1) << (64 - filled_ - pad);
      *out_++ = static_cast<uint8_t>(bits_ >> 56);
      filled_ = 0;
    }
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t bits_ = 0;
  uint32_t filled_ = 0;  // 0..7 between puts
};

#if defined(__x86_64__) && defined(__GNUC__)
#define ZELTO_ENCODER_AVX512 1
#if !defined(__clang__)
// GCC 12 takes the intrinsics' undefined pass-through operands for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// The code words of differences 1..2 x pairs (of samples[i] from
// samples[i - 1], masked to `mask`) two at a time, as the pairs the scalar
// loop puts: pairs[p] holds differences 2p + 1 and 2p + 2 as one right-aligned
// word below bit 56 and its length in the top 8 bits. Sixteen differences at
// a time: the category by counting leading zeros, the code word and its
// length from a sixteen-entry permutation.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512cd"))) void CodePairs512(
    const uint16_t* samples, int pairs, int mask, uint64_t* out) {
  alignas(64) static constexpr uint32_t kBits[16] = {0x000, 0x001, 0x002, 0x006, 0x00E, 0x01E,
                                                     0x03E, 0x07E, 0x0FE, 0x1FE, 0x3FE, 0x7FE,
                                                     0x7FF, 0, 0, 0};
  alignas(64) static constexpr uint32_t kLengths[16] = {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 0, 0, 0};
  const __m512i codeBits = _mm512_load_si512(kBits);
  const __m512i codeLengths = _mm512_load_si512(kLengths);
  const __m512i width = _mm512_set1_epi32(mask);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i thirtyTwo = _mm512_set1_epi32(32);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const int differences = 2 * pairs;
  for (int k = 0; k < differences; k += 16) {
    const __mmask16 lanes =
        differences - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (differences - k)) - 1u);
    const __m512i sample = _mm512_and_si512(
        _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, samples + k + 1)), width);
    const __m512i previous = _mm512_and_si512(
        _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, samples + k)), width);
    const __m512i difference = _mm512_sub_epi32(sample, previous);
    const __m512i category = _mm512_sub_epi32(thirtyTwo, _mm512_lzcnt_epi32(_mm512_abs_epi32(difference)));
    // Negative differences are sent as their ones' complement in s bits.
    const __m512i negative = _mm512_srai_epi32(difference, 31);
    const __m512i ones = _mm512_sub_epi32(_mm512_sllv_epi32(one, category), one);
    const __m512i extra = _mm512_add_epi32(difference, _mm512_and_si512(negative, ones));
    const __m512i bits = _mm512_or_si512(
        _mm512_sllv_epi32(_mm512_permutexvar_epi32(category, codeBits), category), extra);
    const __m512i length = _mm512_add_epi32(_mm512_permutexvar_epi32(category, codeLengths), category);
    // The first of each pair in the low half of a 64-bit lane, the second
    // in the high half.
    const __m512i secondLength = _mm512_srli_epi64(length, 32);
    const __m512i pairBits = _mm512_or_si512(
        _mm512_sllv_epi64(_mm512_and_si512(bits, low32), secondLength), _mm512_srli_epi64(bits, 32));
    const __m512i pairLength = _mm512_add_epi64(_mm512_and_si512(length, low32), secondLength);
    const int left = (differences - k) / 2;
    const __mmask8 store = left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1u);
    _mm512_mask_storeu_epi64(out + k / 2, store,
                             _mm512_or_si512(pairBits, _mm512_slli_epi64(pairLength, 56)));
  }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

void AppendCompressed(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                      bool twelveBit) {
  const int mask = twelveBit ? 0xFFF : 0xFF;
  const uint32_t* codes = CodesOf(twelveBit);
  // At most 16 (8-bit) or 23 (12-bit) bits a sample, and room for the
  // padding, the marker and the eight bytes every put stores.
  const size_t start = out.size();
  const size_t n = static_cast<size_t>(count > 0 ? count : 0);
  out.resize(start + (twelveBit ? 3 : 2) * n + 16);
  WordWriter writer(out.data() + start);
  int previous = count > 0 ? samples[0] & mask : 0;
  writer.Put(static_cast<uint64_t>(previous), twelveBit ? 12 : 8);
  // Two code words a put: at most 46 bits with the 7 left open.
  int i = 1;
#if defined(ZELTO_ENCODER_AVX512)
  if (VectorKernels() && count > 2) {
    thread_local std::vector<uint64_t> pairs;
    const int pairCount = (count - 1) / 2;
    if (pairs.size() < static_cast<size_t>(pairCount)) pairs.resize(static_cast<size_t>(pairCount));
    uint64_t* entries = pairs.data();
    CodePairs512(samples, pairCount, mask, entries);
    for (int p = 0; p < pairCount; ++p)
      writer.Put(entries[p] & ((uint64_t{1} << 56) - 1), static_cast<uint32_t>(entries[p] >> 56));
    i += 2 * pairCount;
    previous = samples[i - 1] & mask;
  }
#endif
  for (; i + 1 < count; i += 2) {
    const int first = samples[i] & mask;
    const int second = samples[i + 1] & mask;
    const uint32_t a = codes[first - previous];
    const uint32_t b = codes[second - first];
    previous = second;
    const uint32_t secondLength = b & 0xFFu;
    writer.Put((uint64_t{a >> 8} << secondLength) | (b >> 8), (a & 0xFFu) + secondLength);
  }
  if (i < count) {
    const int sample = samples[i] & mask;
    const uint32_t a = codes[sample - previous];
    writer.Put(a >> 8, a & 0xFFu);
  }
  uint8_t* end = writer.Finish();
  *end++ = 0xFF;
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

int DifferenceCategory(int difference) {
  int magnitude = std::abs(difference);
  int category = 0;
  while (magnitude != 0) {
    ++category;
    magnitude >>= 1;
  }
  return category;
}

void AppendLine(std::vector<uint8_t>& out, const uint16_t* samples, int count, LineFormat format) {
  switch (format) {
    case LineFormat::Plain8: {
      const size_t start = out.size();
      out.resize(start + static_cast<size_t>(count > 0 ? count : 0));
      for (int i = 0; i < count; ++i) out[start + i] = static_cast<uint8_t>(samples[i] & 0xFFu);
      return;
    }
    case LineFormat::Plain12:
      AppendPlain12(out, samples, count);
      return;
    case LineFormat::Compressed8:
      AppendCompressed(out, samples, count, false);
      return;
    case LineFormat::Compressed12:
      AppendCompressed(out, samples, count, true);
      return;
  }
}

void AppendLineBitByBit(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                        LineFormat format) {
  switch (format) {
    case LineFormat::Plain8:
      for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(samples[i] & 0xFFu));
      return;
    case LineFormat::Plain12:
      AppendPlain12ByteByByte(out, samples, count);
      return;
    case LineFormat::Compressed8:
      AppendCompressedBitByBit(out, samples, count, false);
      return;
    case LineFormat::Compressed12:
      AppendCompressedBitByBit(out, samples, count, true);
      return;
  }
}

std::vector<uint8_t> EncodeLine(const uint16_t* samples, int count, LineFormat format) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(count > 0 ? count : 0) * 2 + 4);
  AppendLine(out, samples, count, format);
  return out;
}

}  // namespace sim
