// The compressed line decoder: a fast path that reads the stream a 64-bit
// word at a time while the block holds enough bytes, a byte-at-a-time path
// for the rest, one bit state between them, and the end-of-line
// synchronisation. Each step peeks the next 12 bits; a window that does not
// start with six 1-bits holds one to six whole short code words (categories
// 0..6) and is decoded by one table probe; a longer word (categories 7..12)
// is decoded on its own. Twelve-bit lines are read two code words a probe
// in the fast path, the 12-bit steps followed beside them.
#include "scan/compressed_line.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/line_acquisition.h"

namespace zelto {

namespace {

// The category and prefix length of the short code word at bit `at` of a
// 12-bit window (bit 0 the first); false when the word there is long, or
// its prefix or difference bits run past the window.
constexpr bool ShortCodeAt(uint32_t window, int at, int& category, int& prefix) {
  const int remaining = 12 - at;
  if (remaining < 2) return false;
  const uint32_t two = (window >> (remaining - 2)) & 3u;
  if (two != 3) {
    category = static_cast<int>(two);
    prefix = 2;
  } else {
    int ones = 0;
    while (ones < remaining && ((window >> (remaining - 1 - ones)) & 1u) != 0) ++ones;
    if (ones >= 6 || ones == remaining) return false;  // a long word, or cut off
    category = ones + 1;                                // 110 is 3, 1110 is 4, ...
    prefix = ones + 1;
  }
  return prefix + category <= remaining;
}

constexpr int32_t Extend(uint32_t extra, uint32_t category) {
  return (extra >> (category - 1)) != 0 ? static_cast<int32_t>(extra)
                                        : static_cast<int32_t>(extra) - ((1 << category) - 1);
}

// The steps of every window, and on their own the lengths and the counts,
// 4 KiB each, that stay in the first-level cache: the fast path's
// step-to-step chain waits only for the length, one byte load indexed by
// the window itself, while the sums (a 64 KiB table) feed the stores.
static_assert(sizeof(FastStep) == 16, "one step per 16 bytes");

struct StepTables {
  alignas(16) FastStep steps[kDecodeWindows];
  uint8_t lengths[kDecodeWindows];
  uint8_t counts[kDecodeWindows];
  constexpr StepTables() : steps{}, lengths{}, counts{} {
    for (uint32_t window = 0; window < kFirstLongCodeWindow; ++window) {
      FastStep step{};
      int used = 0;
      int sum = 0;
      int category = 0;
      int prefix = 0;
      while (step.count < 6 && ShortCodeAt(window, used, category, prefix)) {
        used += prefix + category;
        const uint32_t extra = (window >> (12 - used)) & ((1u << category) - 1u);
        sum += category == 0 ? 0 : Extend(extra, static_cast<uint32_t>(category));
        step.sums[step.count++] = static_cast<int16_t>(sum);
      }
      for (uint32_t k = step.count; k < 6; ++k) step.sums[k] = static_cast<int16_t>(sum);
      step.length = static_cast<uint8_t>(used);
      steps[window] = step;
      lengths[window] = step.length;
      counts[window] = step.count;
    }
  }
};
constexpr StepTables kTables;
static_assert(sizeof(kTables.lengths) + sizeof(kTables.counts) == 8 * 1024);
static_assert(kTables.steps[0x000].count == 6 && kTables.steps[0x000].length == 12);
static_assert(kTables.steps[0x004].count == 5 && kTables.steps[0x004].length == 11 &&
              kTables.steps[0x004].sums[4] == -1);
static_assert(kTables.steps[0x00C].count == 4 && kTables.steps[0x00C].length == 8);
static_assert(kTables.steps[0xFB4].count == 1 && kTables.steps[0xFB4].length == 12 &&
              kTables.steps[0xFB4].sums[0] == 52);
static_assert(kTables.steps[0xFC0].count == 0 && kTables.steps[0xFFF].length == 0);

// The category and prefix length of the short code word at bit `at` of a
// `width`-bit window: as ShortCodeAt, for a window of any width up to 16.
constexpr bool ShortCodeIn(uint32_t window, int width, int at, int& category, int& prefix) {
  if (at + 12 <= width) return ShortCodeAt((window >> (width - at - 12)) & 0xFFFu, 0, category, prefix);
  const int remaining = width - at;  // fewer than 12 bits: the window's last ones
  return ShortCodeAt(window & ((1u << remaining) - 1u), 12 - remaining, category, prefix);
}

// The difference of the short word of `category` and `prefix` at bit `at`.
constexpr int DifferenceAt(uint32_t window, int width, int at, int category, int prefix) {
  if (category == 0) return 0;
  const uint32_t extra = (window >> (width - at - prefix - category)) & ((1u << category) - 1u);
  return Extend(extra, static_cast<uint32_t>(category));
}

// The 12-bit reading's tables. Twelve-bit samples give one code word of 6 to
// 10 bits nearly every step, so a 12-bit step holds one word and its chain
// (window, length probe, shift) is taken once a value. The word reading
// probes a wider window for the length of its first two whole short words
// and the sum of their differences, so that one probe covers two values,
// and follows the 12-bit steps beside it (see DecodeFast). A window of
// zeros (flat areas, taken apart) or one whose first word is long has
// length 0. `words`, indexed by 12 bits, gives the first word of the window.
// 40 KiB in all, which stay in the first-level cache; a 15- or 16-bit window
// (72 or 136 KiB) would not, and pairs two 8-bit words, which the 12-bit
// samples here do not give.
struct WordTables {
  // The lengths apart from the sums, so that the chain's load is indexed by
  // the window itself, with no address computed before it.
  uint8_t pairLengths[kPairWindows];
  int8_t pairSums[kPairWindows];
  WordEntry words[kDecodeWindows];
  constexpr WordTables() : pairLengths{}, pairSums{}, words{} {
    for (uint32_t window = 0; window < kDecodeWindows; ++window) {
      int category = 0;
      int prefix = 0;
      if (!ShortCodeAt(window, 0, category, prefix)) continue;
      words[window] = {static_cast<int8_t>(DifferenceAt(window, 12, 0, category, prefix)),
                       static_cast<uint8_t>(prefix + category)};
    }
    for (uint32_t window = 1; window < kPairWindows; ++window) {
      int category = 0;
      int prefix = 0;
      if (!ShortCodeIn(window, kPairBits, 0, category, prefix)) continue;
      int used = prefix + category;
      int sum = DifferenceAt(window, kPairBits, 0, category, prefix);
      if (ShortCodeIn(window, kPairBits, used, category, prefix)) {
        sum += DifferenceAt(window, kPairBits, used, category, prefix);
        used += prefix + category;
      }
      pairLengths[window] = static_cast<uint8_t>(used);
      pairSums[window] = static_cast<int8_t>(sum);
    }
  }
};
constexpr WordTables kWordTables;
static_assert(sizeof(kWordTables) == 40 * 1024, "the word reading's tables stay in the first-level cache");
static_assert(kWordTables.pairLengths[0] == 0 && kWordTables.pairLengths[1] == 4 &&
              kWordTables.pairLengths[0x3F00] == 0);
// 110 001 and 1110 0000 (-6 then -15): 14 bits; 1110 0000 1110 00: one word.
static_assert(kWordTables.pairLengths[0b11000111100000] == 14 && kWordTables.pairSums[0b11000111100000] == -21);
static_assert(kWordTables.pairLengths[0b11100000111000] == 8 && kWordTables.pairSums[0b11100000111000] == -15);
static_assert(kWordTables.words[0b111000000000].difference == -15 && kWordTables.words[0b111000000000].length == 8 &&
              kWordTables.words[0xFC0].length == 0);

// The fast path's running value: in SSE2 the last decoded value broadcast to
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


// A word of `length` bits after a step that has used `used` bits less 12:
// the step's new use, or the word's own when it starts the next step. On
// x86-64 a conditional move on the add's flags, two cycles of the chain
// through `used`; which way it goes depends on the data, and the compiler
// would otherwise branch.
inline int32_t AddOrRestart(int32_t used, int32_t length, int32_t lengthLess12) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm("addl %[length], %[used]\n\tcmovgl %[restart], %[used]"
      : [used] "+r"(used)
      : [length] "r"(length), [restart] "r"(lengthLess12)
      : "cc");
  return used;
#else
  return used + length > 0 ? lengthLess12 : used + length;
#endif
}

// The line being decoded: where the next value goes, the end of the line
// (a step may write up to five values past it) and the last value.
struct LineCursor {
  uint32_t* out;
  uint32_t* end;
  uint32_t previous;
};

// The fast path needs this many bytes past the reader to be worth entering.
constexpr uint32_t kFastZoneBytes = 16;

inline uint64_t LoadBigEndian64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return __builtin_bswap64(value);
}

// Decodes while the line lasts and eight bytes past the reader lie in the
// block. The bits come from a 64-bit buffer filled a whole word at a time,
// with no branch on the bit count. On leaving, the stream and the bit state
// are put back exactly where the byte-at-a-time reader would have them.
// That reader fetches, before each step, the fewest bytes that give it 12
// undecoded bits, and for a long word the fewest that hold the word; so its
// reach is the larger of what the last step and the longest word needed
// (bit positions count from `start`).
//
// With `kWords` (12-bit samples) the line is first read a word pair a
// probe. The byte reader's steps are followed beside the words: a step takes
// the whole short words that lie within 12 bits of its start, so a word
// starts a new step exactly when it would take the step past 12 bits (a
// long word is a step of its own). That chain waits only for the word
// lengths, not for the next probe. Before the line's last four values, or
// near the block's end, the reading finishes the step it is in word by word
// and the 12-bit steps take over from the step's end, where the byte reader
// would be; the last step's start gives the reader's reach.
template <bool kWords>
void DecodeFast(StreamCursor& stream, BitState& bits, LineCursor& line);

// The word reading in a function of its own, so that it does not shape the
// code of the 8-bit reading.
[[gnu::noinline]] void DecodeFastWords(StreamCursor& stream, BitState& bits, LineCursor& line) {
  DecodeFast<true>(stream, bits, line);
}

template <bool kWords>
void DecodeFast(StreamCursor& stream, BitState& bits, LineCursor& line) {
  const FastStep* const steps = kTables.steps;
  const uint8_t* const lengths = kTables.lengths;
  const uint8_t* const counts = kTables.counts;
  const uint8_t* const start = stream.Position();
  const uint8_t* const last = start + (stream.Available() - 8);
  const uint8_t* at = start;
  uint64_t buffer = bits.buffer;
  uint32_t held = bits.count;
  uint32_t lastLength = 0;  // 0: no step taken yet
  int32_t longReach = 0;    // bytes from `start` the long words needed
  // The values go out through a pointer; both go back into the line on
  // leaving.
  uint32_t* out = line.out;
  uint32_t* const end = line.end;
  uint32_t previous = line.previous;
  // The buffer is refilled to at least 56 bits after every step. The next
  // window is taken from the shifted buffer before the refill's bits are
  // merged in (it holds at least 32 bits then), so that the refill's load
  // stays off the step-to-step dependency chain.
  if constexpr (kWords) {
    const uint8_t* const pairLengths = kWordTables.pairLengths;
    const int8_t* const pairSums = kWordTables.pairSums;
    const WordEntry* const words = kWordTables.words;
    // The bits the step begun has used, less 12: a word starts a new step
    // when it would take this above 0.
    int32_t used = 0;
    auto refill = [&] {
      buffer |= LoadBigEndian64(at) >> held;
      at += (63 - held) >> 3;
      held |= 56;
    };
    refill();
    uint32_t wide = static_cast<uint32_t>(buffer >> (64 - kPairBits));
    // One or two short words: the wide window gives their bits and the sum
    // of their differences, the first word's entry its own; two values are
    // written, the second kept if the pair is two words long. False, with
    // nothing taken, for a window of zeros or a long word. Takes at most 16
    // bits.
    auto pairStep = [&]() -> bool {
      const uint32_t length = pairLengths[wide];
      if (length == 0) [[unlikely]] return false;
      const WordEntry& first = words[buffer >> 52];
      const int32_t firstLength = first.length;
      out[0] = previous + static_cast<uint32_t>(first.difference);
      previous += static_cast<uint32_t>(pairSums[wide]);
      out[1] = previous;  // the second word's value, or a copy of the first's
      const int32_t secondLength = static_cast<int32_t>(length) - firstLength;  // 0: one word
      out += 1 + (secondLength != 0 ? 1 : 0);
      used = AddOrRestart(used, firstLength, firstLength - 12);
      used = AddOrRestart(used, secondLength, secondLength - 12);
      buffer <<= length;
      held -= length;
      wide = static_cast<uint32_t>(buffer >> (64 - kPairBits));
      return true;
    };
    // A window of zeros, or a long word: takes at most 24 bits.
    auto otherStep = [&] {
      uint32_t length;
      if (wide == 0) {
        if ((buffer >> 40) == 0 && end - out >= 12) {
          // Twelve zero differences: the words that still fit the step
          // begun, then steps of six.
          for (int k = 0; k < 12; ++k) out[k] = previous;
          out += 12;
          const int32_t fitting = (-used) >> 1;  // 0 to 6 words
          used = fitting < 6 ? -2 * fitting : 0;
          length = 24;
        } else {
          // Two of them.
          out[0] = previous;
          out[1] = previous;
          out += 2;
          for (int k = 0; k < 2; ++k) used = used + 2 > 0 ? 2 - 12 : used + 2;
          length = 4;
        }
      } else {
        const LongCode code = LongCodeOf(static_cast<uint32_t>(buffer >> 52));
        length = code.length;
        const uint32_t extra = static_cast<uint32_t>(buffer >> (64 - length)) & ((1u << code.category) - 1u);
        previous += static_cast<uint32_t>(Extend(extra, code.category));
        *out++ = previous;
        used = 0;
      }
      buffer <<= length;
      held -= length;
      wide = static_cast<uint32_t>(buffer >> (64 - kPairBits));
    };
    // Two steps a refill: the buffer holds at least 56 bits after one, and
    // the second step's window is still whole after the first. The window
    // is taken before the refill's bits are merged in (at least 24 bits are
    // left then).
    uint32_t* const fourEnd = end - 3;  // four values still in the line
    while (out < fourEnd && at <= last) {
      if (!pairStep() || !pairStep()) otherStep();
      refill();
    }
    // The rest of the step the last word belongs to (at most 12 bits, which
    // the buffer holds), whatever the line's end.
    for (;;) {
      const WordEntry& word = words[buffer >> 52];
      const int32_t wordLength = word.length;
      if (wordLength == 0 || used + wordLength > 0) break;
      previous += static_cast<uint32_t>(word.difference);
      *out++ = previous;
      used += wordLength;
      buffer <<= wordLength;
      held -= static_cast<uint32_t>(wordLength);
    }
    // The last step's reach; the 12-bit steps go on from its end.
    const int32_t consumed = static_cast<int32_t>(at - start) * 8 - static_cast<int32_t>(held);
    longReach = (consumed - used + 7) >> 3;
    if (at <= last) refill();
  } else {
    buffer |= LoadBigEndian64(at) >> held;
    at += (63 - held) >> 3;
    held |= 56;
  }
  uint32_t window = static_cast<uint32_t>(buffer >> 52);
  Running running = RunningFrom(previous);
  while (out < end && at <= last) {
    uint32_t length;
    if (window - 1u < kFirstLongCodeWindow - 1u) [[likely]] {
      // One to six short code words (not six zero differences): one table
      // probe, tested first since sensor noise makes it nearly every step.
      length = lengths[window];
      running = StoreStep(out, steps[window], running);
      out += counts[window];
    } else if (window == 0) {
      if ((buffer >> 16) == 0 && end - out > 18) {
        // Four windows of six zero differences in a row, as flat areas give
        // them (the buffer holds at least 56 bits): the four steps at once.
        // The last of them needed what a single step needs, so the byte
        // reader's reach follows from a last length of 12.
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
      // Six zero differences: the branch predicts the length, so the next
      // step need not wait for the table.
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
  line.out = out;
  line.previous = ValueOf(running);
  const int32_t consumed = static_cast<int32_t>(at - start) * 8 - static_cast<int32_t>(held);
  int32_t reach = 0;  // the byte reader had read up to `start`
  if (lastLength != 0) {
    const int32_t stepReach = (consumed - static_cast<int32_t>(lastLength) + 12 + 7) >> 3;
    reach = stepReach > 0 ? stepReach : 0;
  }
  reach = longReach > reach ? longReach : reach;
  const uint32_t readerBits = static_cast<uint32_t>(reach * 8 - consumed);
  stream.Skip(static_cast<uint32_t>(reach));
  bits.count = readerBits;
  bits.buffer = readerBits == 0 ? 0 : buffer >> (64 - readerBits) << (64 - readerBits);
}

// The byte-at-a-time path's fetch of one byte below the undecoded bits.
inline bool FetchByte(StreamCursor& stream, BitState& bits) {
  uint32_t byte = 0;
  if (!stream.Next(byte)) return false;
  bits.buffer |= static_cast<uint64_t>(byte) << (56 - bits.count);
  bits.count += 8;
  return true;
}

inline void Consume(BitState& bits, uint32_t length) {
  bits.buffer <<= length;
  bits.count -= length;
}

// One step of the byte-at-a-time path; false when a refill failed.
bool StepBytewise(StreamCursor& stream, BitState& bits, LineCursor& line) {
  if (bits.count < 4) {
    if (!FetchByte(stream, bits) || !FetchByte(stream, bits)) return false;
  } else if (bits.count < 12) {
    if (!FetchByte(stream, bits)) return false;
  }
  const uint32_t window = static_cast<uint32_t>(bits.buffer >> 52);
  uint32_t* const out = line.out;
  if (window == 0) {
    // Six zero differences: the common case of flat image areas, taken
    // without waiting for the table.
    for (int k = 0; k < 6; ++k) out[k] = line.previous;
    line.out += 6;
    Consume(bits, 12);
  } else if (window < kFirstLongCodeWindow) [[likely]] {
    // All of the step's values are written, up to five past the line.
    const FastStep& step = kTables.steps[window];
    const uint32_t base = line.previous;
    for (int k = 0; k < 6; ++k) out[k] = base + static_cast<uint32_t>(static_cast<int32_t>(step.sums[k]));
    line.previous = out[5];
    line.out += step.count;
    Consume(bits, step.length);
  } else {
    const LongCode code = LongCodeOf(window);
    while (bits.count < code.length)
      if (!FetchByte(stream, bits)) return false;
    const uint32_t extra = static_cast<uint32_t>(bits.buffer >> (64 - code.length)) & ((1u << code.category) - 1u);
    line.previous += static_cast<uint32_t>(Extend(extra, code.category));
    *line.out++ = line.previous;
    Consume(bits, code.length);
  }
  return true;
}

}  // namespace

const FastStep& FastStepOf(uint32_t window) { return kTables.steps[window & (kDecodeWindows - 1)]; }
PairEntry PairEntryOf(uint32_t window) {
  window &= kPairWindows - 1;
  return {kWordTables.pairLengths[window], kWordTables.pairSums[window]};
}
const WordEntry& WordEntryOf(uint32_t window) { return kWordTables.words[window & (kDecodeWindows - 1)]; }

bool SynchroniseOnEndMarker(StreamCursor& stream, const BitState& bits) {
  const uint32_t wholeBytes = bits.count / 8;
  const uint32_t partial = bits.count % 8;
  for (uint32_t k = 0; k < wholeBytes; ++k) {
    if (((bits.buffer >> (56 - partial - 8 * k)) & 0xFF) == 0xFF) {
      stream.StepBack(wholeBytes - 1 - k);
      return true;
    }
  }
  uint32_t byte = 0;
  do {
    if (!stream.Next(byte)) return false;
  } while (byte != 0xFF);
  return true;
}

uint32_t DecodeCompressedLine(ImageStream& source, uint32_t* plane, int32_t pixelCount, uint8_t twelveBit) {
  StreamCursor stream(source);
  BitState bits{0, 0};
  uint32_t first = 0;
  if (!stream.Next(first)) return stream.Commit(), 0;
  if (twelveBit != 0) {
    uint32_t second = 0;
    if (!stream.Next(second)) return stream.Commit(), 0;
    plane[0] = first * 16 + (second >> 4);
    bits = {static_cast<uint64_t>(second & 0x0F) << 60, 4};
  } else {
    plane[0] = first;
  }
  LineCursor line{plane + 1, plane + (pixelCount > 1 ? pixelCount : 1), plane[0]};
  while (line.out < line.end) {
    if (stream.Available() < kFastZoneBytes) {
      if (!StepBytewise(stream, bits, line)) return stream.Commit(), 0;
    } else if (twelveBit != 0) {
      DecodeFastWords(stream, bits, line);
    } else {
      DecodeFast<false>(stream, bits, line);
    }
  }
  const bool synchronised = SynchroniseOnEndMarker(stream, bits);
  stream.Commit();
  return synchronised ? 1 : 0;
}

}  // namespace zelto
