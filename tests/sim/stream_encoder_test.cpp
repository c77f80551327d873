// The simulated controller's stream encoder, checked byte for byte against
// hand-made lines and against the bit-by-bit reference decoder.
#include <gtest/gtest.h>

#include <vector>

#include "sim/stream_encoder.h"
#include "sim/stream_reference_decoder.h"
#include "sim/vector_kernels.h"

namespace {

using sim::EncodeLine;
using sim::LineFormat;

TEST(StreamEncoder, HandMadeLines) {
  struct Case {
    std::vector<uint16_t> samples;
    LineFormat format;
    std::vector<uint8_t> bytes;
  } cases[] = {
      // Six zero differences, padded with 1-bits, then the marker.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, LineFormat::Compressed8, {0x80, 0x00, 0x0F, 0xFF}},
      // Three zero differences: 000000 and two padding bits... 00 00 00 11, then the marker.
      {{0x80, 0x80, 0x80, 0x80}, LineFormat::Compressed8, {0x80, 0x03, 0xFF}},
      // +128 in category 8: 11111110 10000000, no padding needed.
      {{0x00, 0x80}, LineFormat::Compressed8, {0x00, 0xFE, 0x80, 0xFF}},
      // -128: extra bits 01111111.
      {{0xFF, 0x7F}, LineFormat::Compressed8, {0xFF, 0xFE, 0x7F, 0xFF}},
      // 12-bit single sample: 1.5 bytes, the low nibble padded.
      {{0xABC}, LineFormat::Compressed12, {0xAB, 0xCF, 0xFF}},
      // 12-bit plain: pairs in three bytes, an odd sample in two.
      {{0xABC, 0xDEF, 0x123}, LineFormat::Plain12, {0xAB, 0xCD, 0xEF, 0x12, 0x30}},
      {{1, 2, 0x1FF}, LineFormat::Plain8, {1, 2, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeLine(c.samples.data(), static_cast<int>(c.samples.size()), c.format), c.bytes);
  }
}

TEST(StreamEncoder, DifferenceCategories) {
  const int cases[][2] = {{0, 0}, {1, 1}, {-1, 1}, {3, 2}, {-2, 2}, {4, 3}, {-7, 3},
                          {128, 8}, {-255, 8}, {2048, 12}, {-4095, 12}};
  for (const auto& c : cases) EXPECT_EQ(sim::DifferenceCategory(c[0]), c[1]) << c[0];
}

// Every compressed line ends with 1-bit padding and the marker right after,
// so the reference decoder's check of padding and marker holds for random
// lines of both widths.
TEST(StreamEncoder, CompressedLinesEndInPaddingAndMarker) {
  uint32_t seed = 7;
  for (bool twelveBit : {false, true}) {
    for (int count = 1; count < 120; ++count) {
      std::vector<uint16_t> samples(static_cast<size_t>(count));
      for (auto& s : samples) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<uint16_t>((seed >> 8) & (twelveBit ? 0xFFF : 0xFF));
      }
      const auto bytes = EncodeLine(samples.data(), count,
                                    twelveBit ? LineFormat::Compressed12 : LineFormat::Compressed8);
      std::vector<uint32_t> decoded(static_cast<size_t>(count));
      ASSERT_EQ(sim::DecodeLineBitByBit(bytes.data(), bytes.size(), count, twelveBit, decoded.data()),
                bytes.size());
      EXPECT_EQ(decoded, std::vector<uint32_t>(samples.begin(), samples.end()));
    }
  }
}

// The fast encoder with its vector kernels (where the processor has them)
// and with its portable loops.
class KernelChoice {
 public:
  explicit KernelChoice(bool vector) { sim::AllowVectorKernels(vector); }
  ~KernelChoice() { sim::AllowVectorKernels(true); }
};

// The word-at-a-time encoder against the bit-at-a-time one: lines of every
// length up to a few bytes' worth, smooth, noisy and extreme differences.
TEST(StreamEncoder, WordWriterMatchesBitByBit) {
  for (const bool vector : {true, false}) {
    const KernelChoice choice(vector);
    uint32_t state = 12345;
    const auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return state >> 8;
    };
    for (LineFormat format : {LineFormat::Plain8, LineFormat::Plain12, LineFormat::Compressed8,
                              LineFormat::Compressed12}) {
      for (int count : {0, 1, 2, 3, 7, 8, 9, 64, 5101}) {
        for (int shape = 0; shape < 3; ++shape) {
          std::vector<uint16_t> samples(static_cast<size_t>(count));
          for (int i = 0; i < count; ++i) {
            const uint32_t r = next();
            samples[i] = static_cast<uint16_t>(shape == 0   ? 2000 + i % 5
                                               : shape == 1 ? 2048 + static_cast<int>(r % 64) - 32
                                                            : ((r & 1) ? 0xFFFF : 0));
          }
          std::vector<uint8_t> fast = {0xA5}, reference = {0xA5};  // appended after a byte
          sim::AppendLine(fast, samples.data(), count, format);
          sim::AppendLineBitByBit(reference, samples.data(), count, format);
          ASSERT_EQ(fast, reference) << "format " << static_cast<int>(format) << ", " << count
                                     << " samples, shape " << shape << (vector ? "" : ", portable");
        }
      }
    }
  }
}

// The table-driven encoder, which puts two code words at a time, against the
// bit-at-a-time one for every category 0 to 12 of both signs at its smallest
// and largest magnitude, each difference at an odd and an even place and at
// the line's end (every prefix of the lines), after a first sample with bits
// above the format's width.
TEST(StreamEncoder, EveryCategoryMatchesBitByBit) {
  for (const bool vector : {true, false}) {
    const KernelChoice choice(vector);
    for (const bool twelveBit : {false, true}) {
      const int mask = twelveBit ? 0xFFF : 0xFF;
      const int largest = twelveBit ? 12 : 8;
      std::vector<int> differences = {0};
      for (int category = 1; category <= largest; ++category) {
        for (const int magnitude : {1 << (category - 1), (1 << category) - 1})
          differences.insert(differences.end(), {magnitude, -magnitude});
      }
      for (int lead = 0; lead < 2; ++lead) {
        // Each difference from a sample it fits above or below, after `lead`
        // samples that shift it to the other place of a pair.
        std::vector<uint16_t> samples(static_cast<size_t>(lead), 0xF05A);
        for (const int d : differences) {
          const int from = d >= 0 ? 0 : mask;
          samples.push_back(static_cast<uint16_t>(from));
          samples.push_back(static_cast<uint16_t>(from + d));
        }
        const LineFormat format = twelveBit ? LineFormat::Compressed12 : LineFormat::Compressed8;
        for (int count = 1; count <= static_cast<int>(samples.size()); ++count) {
          std::vector<uint8_t> fast = {0x3C}, reference = {0x3C};
          sim::AppendLine(fast, samples.data(), count, format);
          sim::AppendLineBitByBit(reference, samples.data(), count, format);
          ASSERT_EQ(fast, reference) << (twelveBit ? "12" : "8") << "-bit, lead " << lead << ", "
                                     << count << " samples" << (vector ? "" : ", portable");
        }
      }
    }
  }
}

}  // namespace
