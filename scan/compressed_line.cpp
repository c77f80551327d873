// The compressed line decoder.
//
// Bit reader: a 32-bit accumulator into which each byte is shifted at the low
// end (acc = acc * 256 + byte, modulo 2^32) and the count of undecoded bits at
// its low end. Each step peeks the next 12 bits; a window that does not start
// with six 1-bits holds one to six whole code words of categories 0..6 and is
// decoded by one table probe. Longer code words (categories 7..12) take the
// slow path.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bit length and value count of each window on their own, four kilobytes
// that stay in the first-level cache: the fast zone's step-to-step chain
// waits only for this load, while the sums (a 64 KiB table) feed the stores.
struct StepShape {
  uint8_t length;
  uint8_t count;
};
struct ShapeTable {
  StepShape shapes[kFastDecodeEntries];
  constexpr ShapeTable() : shapes{} {
    for (uint32_t w = 0; w < kFastDecodeEntries; ++w) shapes[w] = {kTable.entries[w].length, kTable.entries[w].count};
  }
};
constexpr ShapeTable kShapes;
static_assert(sizeof(kShapes) == 2 * kFastDecodeEntries);
static_assert(kShapes.shapes[0x004].length == 11 && kShapes.shapes[0x004].count == 5);

// The fast zone's running value: in SSE2 the last decoded value broadcast to
// four lanes, so that a step's stores and the next base come from vector
// operations alone, with no trip through an integer register.
#if defined(__SSE2__)
struct Running {
  __m128i lanes;
};
inline Running RunningFrom(uint32_t value) { return {_mm_set1_epi32(static_cast<int32_t>(value))}; }
inline uint32_t ValueOf(Running r) { return static_cast<uint32_t>(_mm_cvtsi128_si32(r.lanes)); }
// Six copies of the value (a window of six zero differences).
inline void StoreFlat(uint32_t* out, Running r) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r.lanes);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4), r.lanes);
}
// Twenty-four copies (four such windows).
inline void StoreFlat24(uint32_t* out, Running r) {
  for (uint32_t k = 0; k < 24; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), r.lanes);
}
// Writes the six running sums of a step added to the value (values past the
// step's count are rewritten by the next step or fall into the overrun) and
// returns the value after the step's last difference.
inline Running StoreStep(uint32_t* out, const FastStep& step, Running r) {
  const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&step));
  const __m128i first = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(sums, sums), 16), r.lanes);
  const __m128i rest = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(sums, sums), 16), r.lanes);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4), rest);
  return {_mm_shuffle_epi32(rest, 0x55)};  // lane 1 of the rest: the sixth sum
}
#else
struct Running {
  uint32_t value;
};
inline Running RunningFrom(uint32_t value) { return {value}; }
inline uint32_t ValueOf(Running r) { return r.value; }
inline void StoreFlat(uint32_t* out, Running r) {
  for (int k = 0; k < 6; ++k) out[k] = r.value;
}
inline void StoreFlat24(uint32_t* out, Running r) {
  for (int k = 0; k < 24; ++k) out[k] = r.value;
}
inline Running StoreStep(uint32_t* out, const FastStep& step, Running r) {
  for (int k = 0; k < 6; ++k) out[k] = r.value + static_cast<uint32_t>(static_cast<int32_t>(step.sums[k]));
  return {out[5]};
}
#endif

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

// The fast zone needs this many bytes past the reader to be worth entering.
constexpr uint32_t kFastZoneBytes = 16;

inline uint64_t LoadBigEndian64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return __builtin_bswap64(value);
}

inline int32_t Extend(uint32_t extra, uint32_t category) {
  return (extra >> (category - 1)) != 0 ? static_cast<int32_t>(extra)
                                        : static_cast<int32_t>(extra) - ((1 << category) - 1);
}

}  // namespace

const FastDecodeEntry* FastDecodeTable() { return kTable.entries; }

uint32_t DecodeCompressedLine(ImageStream& source, uint32_t* plane, int32_t pixelCount, uint8_t twelveBit) {
  StreamCursor stream(source);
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
    if (stream.Available() >= kFastZoneBytes) {
      // Fast zone: while eight bytes past the reader lie in the block, the
      // bits come from a 64-bit buffer filled a whole word at a time, with
      // no branch on the bit count. On leaving the zone the cursor is put
      // back exactly where the byte-at-a-time reader below would be, since
      // that decides the end-of-line synchronisation and when a refill
      // happens. That reader fetches, before each step, the fewest bytes
      // that give it 12 undecoded bits, and for a long word the fewest that
      // hold the word; so its reach is the larger of what the last step and
      // the longest word needed (bit positions count from `start`).
      const uint8_t* const start = stream.Position();
      const uint8_t* const last = start + (stream.Available() - 8);
      const uint8_t* at = start;
      uint64_t buffer = bits == 0 ? 0 : static_cast<uint64_t>(acc) << (64 - bits);
      uint32_t held = bits;
      uint32_t lastLength = 0;  // 0: no step taken yet
      int32_t longReach = 0;    // bytes from `start` the long words needed
      // The buffer is refilled to at least 56 bits after every step. The
      // next window is taken from the shifted buffer before the refill's
      // bits are merged in (it holds at least 33 bits then), so that the
      // refill's load stays off the step-to-step dependency chain.
      buffer |= LoadBigEndian64(at) >> held;
      at += (63 - held) >> 3;
      held |= 56;
      uint32_t window = static_cast<uint32_t>(buffer >> 52);
      // The values go out through a pointer and the running value stays in
      // vector form; both are turned back into `i` and `previous` on leaving.
      uint32_t* out = plane + i;
      uint32_t* const end = plane + pixelCount;
      Running running = RunningFrom(previous);
      while (out < end && at <= last) {
        uint32_t length;
        if (window - 1u < kFirstLongCodeWindow - 1u) [[likely]] {
          // One to six short code words (not six zero differences): one
          // table probe, tested first since sensor noise makes it nearly
          // every step.
          const StepShape shape = kShapes.shapes[window];
          length = shape.length;
          running = StoreStep(out, steps[window], running);
          out += shape.count;
        } else if (window == 0) {
          if ((buffer >> 16) == 0 && end - out > 18) {
            // Four windows of six zero differences in a row, as flat areas
            // give them (the buffer holds at least 56 bits): the four steps
            // at once. The last of them needed what a single step needs, so
            // the byte reader's reach follows from a last length of 12.
            StoreFlat24(out, running);
            out += 24;
            lastLength = 12;
            buffer <<= 48;
            held -= 48;
            buffer |= LoadBigEndian64(at) >> held;
            at += (63 - held) >> 3;
            held |= 56;
            window = static_cast<uint32_t>(buffer >> 52);
            continue;
          }
          // Six zero differences: the branch predicts the length, so the
          // next step need not wait for the table.
          StoreFlat(out, running);
          out += 6;
          length = 12;
        } else {
          const LongCode code = LongCodeOf(window);
          length = code.length;
          const int32_t consumed = static_cast<int32_t>(at - start) * 8 - static_cast<int32_t>(held);
          const int32_t reach = (consumed + static_cast<int32_t>(length) + 7) >> 3;
          longReach = reach > longReach ? reach : longReach;
          const uint32_t extra = static_cast<uint32_t>(buffer >> (64 - length)) & ((1u << code.category) - 1u);
          const uint32_t value = ValueOf(running) + static_cast<uint32_t>(Extend(extra, code.category));
          *out++ = value;
          running = RunningFrom(value);
        }
        lastLength = length;
        const uint64_t shifted = buffer << length;
        held -= length;
        window = static_cast<uint32_t>(shifted >> 52);
        buffer = shifted | (LoadBigEndian64(at) >> held);
        at += (63 - held) >> 3;
        held |= 56;
      }
      i = static_cast<int32_t>(out - plane);
      previous = ValueOf(running);
      const int32_t consumed = static_cast<int32_t>(at - start) * 8 - static_cast<int32_t>(held);
      int32_t reach = 0;  // the byte reader had read up to `start`
      if (lastLength != 0) {
        const int32_t stepReach = (consumed - static_cast<int32_t>(lastLength) + 12 + 7) >> 3;
        reach = stepReach > 0 ? stepReach : 0;
      }
      reach = longReach > reach ? longReach : reach;
      const uint32_t readerBits = static_cast<uint32_t>(reach * 8 - consumed);
      stream.Skip(static_cast<uint32_t>(reach));
      acc = readerBits == 0 ? 0 : static_cast<uint32_t>(buffer >> (64 - readerBits));
      bits = readerBits;
      continue;
    }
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
