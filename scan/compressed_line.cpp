// The compressed line decoder.
//
// Bit reader: a 32-bit accumulator into which each byte is shifted at the low
// end (acc = acc * 256 + byte, modulo 2^32) and the count of undecoded bits at
// its low end. Each step peeks the next 12 bits; a window that does not start
// with six 1-bits holds one to six whole code words of categories 0..6 and is
// decoded by one table probe. Longer code words (categories 7..12) take the
// slow path.
#include "scan/data_block.h"
#include "scan/line_acquisition.h"

namespace zelto {

namespace {

// Category s of a code word starting the window, its code word length and
// whether it fits in `available` bits; -1 when the window starts a category
// 7..12 word or the word is cut off.
struct TableBuilder {
  FastDecodeEntry entries[kFastDecodeEntries];

  constexpr TableBuilder() : entries{} {
    for (uint32_t index = 0; index < kFastDecodeEntries; ++index) {
      FastDecodeEntry entry{};
      if (index < kFirstLongCodeWindow) {
        int used = 0;
        while (entry.count < 6) {
          const int remaining = 12 - used;
          int category = -1;
          int codeLength = 0;
          // Read the prefix.
          if (remaining >= 2) {
            const uint32_t two = (index >> (remaining - 2)) & 3u;
            if (two == 0) { category = 0; codeLength = 2; }
            else if (two == 1) { category = 1; codeLength = 2; }
            else if (two == 2) { category = 2; codeLength = 2; }
            else {
              // 11...: count the ones.
              int ones = 0;
              while (ones < remaining && ((index >> (remaining - 1 - ones)) & 1u) != 0) ++ones;
              if (ones >= 6 || ones == remaining) {
                category = -1;  // a long word, or cut off by the window
              } else {
                category = ones + 1;  // 110 is 3, 1110 is 4, ...
                codeLength = ones + 1;
              }
            }
          }
          if (category < 0) break;
          const int total = codeLength + category;
          if (total > remaining) break;
          const uint32_t extra = category == 0
                                     ? 0
                                     : (index >> (remaining - total)) & ((1u << category) - 1u);
          int difference = 0;
          if (category > 0) {
            difference = (extra >> (category - 1)) != 0
                             ? static_cast<int>(extra)
                             : static_cast<int>(extra) - ((1 << category) - 1);
          }
          entry.differences[entry.count] = static_cast<int8_t>(difference);
          ++entry.count;
          used += total;
        }
        entry.length = static_cast<uint8_t>(used);
      }
      entries[index] = entry;
    }
  }
};

constexpr TableBuilder kTable;

// The hot loop's form of the table: the running sums of each window's
// differences, padded with the total, so that a step writes six values
// without a branch on the count (values past the count are rewritten by the
// next step, or fall into the five allowed past the line's end).
struct alignas(16) FastStep {
  int16_t sums[6];
  uint8_t count;
  uint8_t length;
};
static_assert(sizeof(FastStep) == 16, "one step per 16 bytes");
struct StepTable {
  FastStep steps[kFastDecodeEntries];
  constexpr StepTable() : steps{} {
    for (uint32_t w = 0; w < kFastDecodeEntries; ++w) {
      const FastDecodeEntry& e = kTable.entries[w];
      int sum = 0;
      for (uint32_t k = 0; k < 6; ++k) {
        if (k < e.count) sum += e.differences[k];
        steps[w].sums[k] = static_cast<int16_t>(sum);
      }
      steps[w].count = e.count;
      steps[w].length = e.length;
    }
  }
};
constexpr StepTable kSteps;

static_assert(kTable.entries[0x000].count == 6 && kTable.entries[0x000].length == 12);
static_assert(kTable.entries[0x004].count == 5 && kTable.entries[0x004].length == 11 &&
              kTable.entries[0x004].differences[4] == -1);
static_assert(kTable.entries[0x00C].count == 4 && kTable.entries[0x00C].length == 8);
static_assert(kTable.entries[0xFB4].count == 1 && kTable.entries[0xFB4].length == 12 &&
              kTable.entries[0xFB4].differences[0] == 52);
static_assert(kTable.entries[0xFC0].count == 0 && kTable.entries[0xFFF].length == 0);

// Category and total length of a category 7..12 word from its window.
struct LongCode {
  uint8_t category;
  uint8_t length;
};
constexpr LongCode LongCodeOf(uint32_t window) {
  if (window < 0xFE0) return {7, 14};
  if (window < 0xFF0) return {8, 16};
  if (window < 0xFF8) return {9, 18};
  if (window < 0xFFC) return {10, 20};
  if (window < 0xFFE) return {11, 22};
  return {12, 23};
}

inline int32_t Extend(uint32_t extra, uint32_t category) {
  return (extra >> (category - 1)) != 0 ? static_cast<int32_t>(extra)
                                        : static_cast<int32_t>(extra) - ((1 << category) - 1);
}

}  // namespace

const FastDecodeEntry* FastDecodeTable() { return kTable.entries; }

uint32_t DecodeCompressedLine(uint32_t* plane, int32_t pixelCount, uint8_t twelveBit) {
  StreamCursor stream;
  uint32_t byte = 0;
  uint32_t acc = 0;
  uint32_t bits = 0;

  if (!stream.Next(byte)) return stream.Commit(), 0;
  if (twelveBit != 0) {
    uint32_t second = 0;
    if (!stream.Next(second)) return stream.Commit(), 0;
    plane[0] = byte * 16 + (second >> 4);
    acc = second & 0x0F;
    bits = 4;
  } else {
    plane[0] = byte;
  }

  const FastStep* steps = kSteps.steps;
  uint32_t previous = plane[0];
  int32_t i = 1;
  while (i < pixelCount) {
    if (bits < 4) {
      uint32_t a = 0, b = 0;
      if (!stream.Next(a)) return stream.Commit(), 0;
      if (!stream.Next(b)) return stream.Commit(), 0;
      acc = (acc << 16) | (a << 8) | b;
      bits += 16;
    } else if (bits < 12) {
      if (!stream.Next(byte)) return stream.Commit(), 0;
      acc = (acc << 8) | byte;
      bits += 8;
    }
    const uint32_t window = (acc >> (bits - 12)) & 0xFFF;
    if (window == 0) {
      // Six zero differences: the common case of flat image areas, taken
      // without waiting for the table.
      uint32_t* at = plane + i;
      at[0] = previous;
      at[1] = previous;
      at[2] = previous;
      at[3] = previous;
      at[4] = previous;
      at[5] = previous;
      i += 6;
      bits -= 12;
    } else if (window < kFirstLongCodeWindow) [[likely]] {
      const FastStep& step = steps[window];
      // All of the entry's values are written, up to five past the line.
      uint32_t* at = plane + i;
      const uint32_t base = previous;
      at[0] = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[0]));
      at[1] = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[1]));
      at[2] = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[2]));
      at[3] = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[3]));
      at[4] = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[4]));
      previous = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[5]));
      at[5] = previous;
      i += step.count;
      bits -= step.length;
    } else {
      const LongCode code = LongCodeOf(window);
      while (bits < code.length) {
        if (!stream.Next(byte)) return stream.Commit(), 0;
        acc = (acc << 8) | byte;
        bits += 8;
      }
      bits -= code.length;
      const uint32_t extra = (acc >> bits) & ((1u << code.category) - 1u);
      previous += static_cast<uint32_t>(Extend(extra, code.category));
      plane[i] = previous;
      ++i;
    }
  }

  // End of line. The whole bytes among the undecoded bits were read past
  // the last code; the first 0xFF among them is the end marker, and bytes
  // after it belong to the next line. Without one, the marker is still ahead.
  const uint32_t wholeBytes = bits / 8;
  for (uint32_t k = 0; k < wholeBytes; ++k) {
    const uint32_t shift = 8 * (wholeBytes - 1 - k);
    if (((acc >> shift) & 0xFF) == 0xFF) {
      stream.StepBack(wholeBytes - 1 - k);
      stream.Commit();
      return 1;
    }
  }
  do {
    if (!stream.Next(byte)) return stream.Commit(), 0;
  } while (byte != 0xFF);
  stream.Commit();
  return 1;
}

}  // namespace zelto
