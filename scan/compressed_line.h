// The compressed line decoder's parts, for the decoder and its tests.
//
// A plane is its first sample (one byte, or 12 bits in 1.5 bytes) and then
// one code word per further sample: a category prefix (00 is 0, 01 is 1,
// 10 is 2, 110 is 3, 1110 is 4, ... eleven 1-bits are 12) and that many bits
// of difference; then the end marker 0xFF. The decoder reads the bits as a
// byte-at-a-time reader would: before each step it fetches the fewest bytes
// that give it 12 undecoded bits (for a long word, the whole word), decodes
// every whole short word of those 12 bits, at most six, or one long word.
// Where that reader stops decides the refills and the end of the line, so
// the fast path, which reads a word at a time, must leave the stream where
// the byte reader would have.
#pragma once

#include <cstdint>

#include "scan/data_block.h"

namespace zelto {

// 12-bit windows from this one on start with six 1-bits: a word of
// category 7 to 12, decoded on its own.
inline constexpr uint32_t kFirstLongCodeWindow = 0xFC0;
inline constexpr uint32_t kDecodeWindows = 4096;

// The undecoded bits, shared by both readers: the oldest at the top of
// `buffer`, zeros below the `count` that are valid.
struct BitState {
  uint64_t buffer;
  uint32_t count;
};

// One step of the table: for a window below kFirstLongCodeWindow, the
// running sums of the differences of its whole short words (padded with the
// total up to six), how many there are and the bits they take; for a long
// window, count and length 0.
struct alignas(16) FastStep {
  int16_t sums[6];
  uint8_t count;
  uint8_t length;
};
const FastStep& FastStepOf(uint32_t window);

// The 12-bit reading's tables: for a kPairBits-bit window, the bits its
// first one or two whole short code words take (0 when the first is long,
// and for a window of zeros) and the sum of their differences; for a 12-bit
// window, its first short word (length 0 for a long word).
inline constexpr int kPairBits = 14;
inline constexpr uint32_t kPairWindows = 1u << kPairBits;
struct PairEntry {
  uint8_t length;
  int8_t sum;
};
struct WordEntry {
  int8_t difference;
  uint8_t length;
};
PairEntry PairEntryOf(uint32_t window);
const WordEntry& WordEntryOf(uint32_t window);

// The end of a line, after its last sample: the whole bytes among the
// undecoded `bits` were read past the last code word, and the first 0xFF
// among them is the end marker, the bytes after it belong to the next line
// and are given back; without one, bytes are read up to the marker ahead.
// Returns false when a refill failed on the way. The caller commits.
bool SynchroniseOnEndMarker(StreamCursor& stream, const BitState& bits);

}  // namespace zelto
