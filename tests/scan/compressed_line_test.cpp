// The compressed line decoder, the plain formats and the byte fetch.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "api/library.h"
#include "chart_lines.h"
#include "scan/compressed_line.h"
#include "scan/line_acquisition.h"
#include "scripted_stream.h"
#include "sim/stream_encoder.h"
#include "sim/stream_reference_decoder.h"

namespace zelto::scantest {
namespace {

std::vector<uint32_t> Decode(int count, bool twelveBit, uint32_t* ok = nullptr) {
  std::vector<uint32_t> plane(static_cast<size_t>(count) + 6, 0xDEADu);
  const uint32_t result = DecodeCompressedLine(g_library.scan.stream, plane.data(), count, twelveBit ? 1 : 0);
  if (ok != nullptr) *ok = result;
  plane.resize(static_cast<size_t>(count > 0 ? count : 1));
  return plane;
}

TEST(CompressedLine, SixZeroDifferencesThenTheMarkerWithNothingOfTheNextLineRead) {
  ScriptedStream stream;
  stream.Append({0x80, 0x00, 0x0F, 0xFF, 0x42});
  uint32_t ok = 0;
  EXPECT_EQ(Decode(7, false, &ok), std::vector<uint32_t>(7, 0x80));
  EXPECT_EQ(ok, 1u);
  EXPECT_EQ(stream.Consumed(), 4u);
}

// The end-of-line step on its own: the bytes already fetched, of which the
// last `undecoded` bits were not decoded, and what follows in the stream.
// The first 0xFF among the whole undecoded bytes ends the line and the
// bytes after it are given back; a partial byte never counts, even all
// ones; without a marker the bytes ahead are read up to one.
TEST(CompressedLine, EndMarkerSynchronisation) {
  struct Case {
    const char* name;
    std::vector<uint8_t> fetched;
    uint32_t undecoded;
    std::vector<uint8_t> ahead;
    uint64_t consumed;
  } cases[] = {
      {"marker first of two whole bytes", {0x12, 0xFF, 0x34}, 16, {0x55}, 2},
      {"marker last whole byte", {0x12, 0x00, 0xFF}, 16, {0x55}, 3},
      {"marker after a partial byte", {0x12, 0x34, 0xFF}, 13, {0x55}, 3},
      {"marker second of three whole bytes", {0x00, 0xFF, 0xFF}, 24, {0x55}, 2},
      {"all-ones partial byte is no marker", {0x1F, 0xFE}, 13, {0x00, 0xFF, 0x55}, 4},
      {"no whole byte: the marker ahead", {0xFF}, 7, {0x01, 0x02, 0xFF, 0x55}, 4},
      {"no undecoded bits", {0x12}, 0, {0xFF, 0x55}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream;
    stream.filler = 0xFF;  // a missed marker ends at the script's end
    stream.Append(c.fetched);
    stream.Append(c.ahead);
    StreamCursor cursor(g_library.scan.stream);
    uint64_t fetchedBits = 0;
    for (size_t k = 0; k < c.fetched.size(); ++k) {
      uint32_t byte = 0;
      ASSERT_TRUE(cursor.Next(byte));
      fetchedBits = fetchedBits << 8 | byte;
    }
    // The last `undecoded` bits, from the top of the buffer.
    const BitState bits{c.undecoded == 0 ? 0 : fetchedBits << (64 - c.undecoded), c.undecoded};
    EXPECT_TRUE(SynchroniseOnEndMarker(cursor, bits));
    cursor.Commit();
    EXPECT_EQ(stream.Consumed(), c.consumed);
  }
  // A refill that fails on the way to the marker.
  ScriptedStream stream(2);
  stream.Append({0x01, 0x02, 0x03, 0xFF});
  stream.FailRefill(2);
  StreamCursor cursor(g_library.scan.stream);
  EXPECT_FALSE(SynchroniseOnEndMarker(cursor, BitState{0, 0}));
}

// Lines whose marker is already in the accumulator when the last sample is
// decoded, with too few bits left for a comparison of the whole accumulator:
// the marker must be recognised there, and the next line left alone.
struct EndOfLineCase {
  std::vector<uint8_t> plane;
  int count;
  std::vector<uint32_t> samples;
};

TEST(CompressedLine, MarkerAlreadyReadEndsTheLineWithoutEatingTheNextPlane) {
  const EndOfLineCase cases[] = {
      {{0x80, 0x03, 0xFF}, 4, {0x80, 0x80, 0x80, 0x80}},
      {{0x64, 0x7A, 0x69, 0xA1, 0xFF}, 6, {0x64, 0x65, 0x69, 0x6D, 0x71, 0x71}},
  };
  for (const EndOfLineCase& c : cases) {
    SCOPED_TRACE(c.count);
    ScriptedStream stream;
    stream.Append(c.plane);
    // The next plane: one sample 0x5A and its marker.
    stream.Append({0x5A, 0xFF});
    EXPECT_EQ(Decode(c.count, false), c.samples);
    EXPECT_EQ(stream.Consumed(), c.plane.size());
    EXPECT_EQ(Decode(1, false), std::vector<uint32_t>{0x5A});
    EXPECT_EQ(stream.Consumed(), c.plane.size() + 2);
  }
}

TEST(CompressedLine, CategoryEightAddsOrSubtracts128) {
  struct Case {
    std::vector<uint8_t> plane;
    std::vector<uint32_t> samples;
  } cases[] = {
      {{0x00, 0xFE, 0x80, 0xFF}, {0x00, 0x80}},
      {{0xFF, 0xFE, 0x7F, 0xFF}, {0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    stream.Append(c.plane);
    EXPECT_EQ(Decode(2, false), c.samples);
    EXPECT_EQ(stream.Consumed(), 4u);
  }
}

TEST(CompressedLine, SinglePixelReadsFirstSampleThenSynchronisesOnTheMarker) {
  // 8-bit: the sample, two stray bytes, the marker. 12-bit: sample 0xABC in
  // 1.5 bytes, then the marker.
  ScriptedStream stream;
  stream.Append({0x33, 0x10, 0x20, 0xFF, 0xAB, 0xCF, 0xFF, 0x77});
  EXPECT_EQ(Decode(1, false), std::vector<uint32_t>{0x33});
  EXPECT_EQ(stream.Consumed(), 4u);
  EXPECT_EQ(Decode(1, true), std::vector<uint32_t>{0xABC});
  EXPECT_EQ(stream.Consumed(), 7u);
}

TEST(CompressedLine, LongCodeWordsOfEveryCategoryInTwelveBits) {
  // The largest and smallest difference of every category, both signs.
  std::vector<uint16_t> samples = {0};
  for (int category = 1; category <= 12; ++category) {
    for (int magnitude : {(1 << category) - 1, 1 << (category - 1)}) {
      samples.push_back(static_cast<uint16_t>(magnitude));
      samples.push_back(0);
    }
  }
  const std::vector<uint8_t> bytes =
      sim::EncodeLine(samples.data(), static_cast<int>(samples.size()), sim::LineFormat::Compressed12);
  ScriptedStream stream;
  stream.Append(bytes);
  const std::vector<uint32_t> decoded = Decode(static_cast<int>(samples.size()), true);
  EXPECT_EQ(decoded, std::vector<uint32_t>(samples.begin(), samples.end()));
  EXPECT_EQ(stream.Consumed(), bytes.size());
}

// Every block size from 1 to 67 puts a block boundary at every byte of the
// line: inside code words, inside the first 12-bit sample and inside the
// marker search. The decoded values and the end position must not change.
TEST(CompressedLine, BlockBoundariesAnywhereChangeNothing) {
  for (bool twelveBit : {false, true}) {
    const std::vector<uint16_t> line = ChartPlane(1, 3800, twelveBit);
    const int count = 200;
    const sim::LineFormat format = twelveBit ? sim::LineFormat::Compressed12 : sim::LineFormat::Compressed8;
    const std::vector<uint8_t> first = sim::EncodeLine(line.data() + 600, count, format);
    const std::vector<uint8_t> second = sim::EncodeLine(line.data() + 1900, 3, format);
    for (uint32_t blockSize = 1; blockSize <= 67; ++blockSize) {
      SCOPED_TRACE(testing::Message() << "twelveBit " << twelveBit << " block " << blockSize);
      ScriptedStream stream(blockSize);
      stream.Append(first);
      stream.Append(second);
      EXPECT_EQ(Decode(count, twelveBit), std::vector<uint32_t>(line.begin() + 600, line.begin() + 600 + count));
      EXPECT_EQ(stream.Consumed(), first.size());
      EXPECT_EQ(Decode(3, twelveBit), std::vector<uint32_t>(line.begin() + 1900, line.begin() + 1903));
      EXPECT_EQ(stream.Consumed(), first.size() + second.size());
    }
  }
}

// The table decoder against the bit-by-bit reference on random lines of
// random differences of every size, including a count that ends inside a
// table entry.
TEST(CompressedLine, TableDecoderAgreesWithBitByBitReference) {
  std::mt19937 random(12345);
  for (bool twelveBit : {false, true}) {
    const int maximum = twelveBit ? 4095 : 255;
    for (int round = 0; round < 200; ++round) {
      const int count = 1 + static_cast<int>(random() % 300);
      std::vector<uint16_t> samples(static_cast<size_t>(count));
      int value = static_cast<int>(random() % (maximum + 1));
      for (int i = 0; i < count; ++i) {
        const int spread = 1 << (random() % (twelveBit ? 13 : 9));
        value += static_cast<int>(random() % (2 * spread + 1)) - spread;
        value = value < 0 ? 0 : (value > maximum ? maximum : value);
        samples[static_cast<size_t>(i)] = static_cast<uint16_t>(value);
      }
      const sim::LineFormat format = twelveBit ? sim::LineFormat::Compressed12 : sim::LineFormat::Compressed8;
      const std::vector<uint8_t> bytes = sim::EncodeLine(samples.data(), count, format);
      std::vector<uint32_t> reference(static_cast<size_t>(count));
      ASSERT_EQ(sim::DecodeLineBitByBit(bytes.data(), bytes.size(), count, twelveBit, reference.data()),
                bytes.size());
      ScriptedStream stream(1 + static_cast<uint32_t>(random() % 97));
      stream.Append(bytes);
      ASSERT_EQ(Decode(count, twelveBit), reference) << "round " << round;
      ASSERT_EQ(stream.Consumed(), bytes.size());
    }
  }
}

// The step table holds, for every window, exactly the code words a plain
// bit-by-bit reading finds in it, as running sums padded with the total.
TEST(CompressedLine, FastTableMatchesTheCategoryCode) {
  for (uint32_t window = 0; window < kDecodeWindows; ++window) {
    const FastStep& entry = FastStepOf(window);
    if (window >= kFirstLongCodeWindow) {
      EXPECT_EQ(entry.count, 0) << window;
      EXPECT_EQ(entry.length, 0) << window;
      continue;
    }
    uint32_t used = 0;
    int found = 0;
    int32_t expected[8] = {};
    // Decode code words bit by bit while they fit in the window.
    for (;;) {
      uint32_t bits[12];
      const uint32_t remaining = 12 - used;
      for (uint32_t b = 0; b < remaining; ++b) bits[b] = (window >> (11 - used - b)) & 1u;
      uint32_t prefix = 0;
      int category = -1;
      if (remaining >= 2) {
        if (bits[0] == 0) { category = static_cast<int>(bits[1]); prefix = 2; }
        else if (bits[1] == 0) { category = 2; prefix = 2; }
        else {
          uint32_t ones = 2;
          while (ones < remaining && bits[ones] == 1) ++ones;
          if (ones < remaining && ones < 6) { category = static_cast<int>(ones) + 1; prefix = ones + 1; }
        }
      }
      if (category < 0 || prefix + static_cast<uint32_t>(category) > remaining || found == 6) break;
      uint32_t extra = 0;
      for (int b = 0; b < category; ++b) extra = (extra << 1) | bits[prefix + static_cast<uint32_t>(b)];
      expected[found++] = category == 0 ? 0
                          : (extra >> (category - 1)) ? static_cast<int32_t>(extra)
                                                      : static_cast<int32_t>(extra) - ((1 << category) - 1);
      used += prefix + static_cast<uint32_t>(category);
    }
    ASSERT_EQ(entry.count, found) << std::hex << window;
    ASSERT_EQ(entry.length, used) << std::hex << window;
    int32_t sum = 0;
    for (int k = 0; k < 6; ++k) {
      if (k < found) sum += expected[k];
      ASSERT_EQ(entry.sums[k], sum) << std::hex << window << " sum " << k;
    }
  }
}

// The 12-bit word reading's tables against the category code read bit by
// bit: a wide window gives the bits of its first one or two whole short
// words (0 for a window of zeros, which is read apart, and for a long first
// word) and their differences' sum; a 12-bit window its first short word.
TEST(CompressedLine, WordTablesMatchTheCategoryCode) {
  // The short word at bit `at` of a `width`-bit window: its length and
  // difference, or length 0 when it is long or runs past the window.
  auto wordAt = [](uint32_t window, uint32_t width, uint32_t at, int32_t& difference) -> uint32_t {
    auto bit = [&](uint32_t k) { return at + k < width ? (window >> (width - 1 - at - k)) & 1u : 2u; };
    uint32_t ones = 0;
    while (bit(ones) == 1) ++ones;
    if (bit(ones) == 2 && ones < 6) return 0;  // the prefix is cut off
    if (ones >= 6) return 0;
    const uint32_t category = ones == 0 ? bit(1) : ones == 1 ? 2 : ones + 1;
    const uint32_t prefix = ones < 2 ? 2 : ones + 1;
    if (at + prefix + category > width || bit(1) == 2) return 0;
    uint32_t extra = 0;
    for (uint32_t k = 0; k < category; ++k) extra = extra << 1 | bit(prefix + k);
    difference = category == 0                   ? 0
                 : (extra >> (category - 1)) != 0 ? static_cast<int32_t>(extra)
                                                  : static_cast<int32_t>(extra) - ((1 << category) - 1);
    return prefix + category;
  };
  for (uint32_t window = 0; window < kPairWindows; ++window) {
    int32_t firstDifference = 0;
    int32_t secondDifference = 0;
    const uint32_t first = wordAt(window, kPairBits, 0, firstDifference);
    const uint32_t second = first == 0 ? 0 : wordAt(window, kPairBits, first, secondDifference);
    const PairEntry entry = PairEntryOf(window);
    ASSERT_EQ(entry.length, window == 0 ? 0 : first + second) << std::hex << window;
    if (entry.length != 0) {
      ASSERT_EQ(entry.sum, firstDifference + secondDifference) << std::hex << window;
    }
  }
  for (uint32_t window = 0; window < kDecodeWindows; ++window) {
    int32_t difference = 0;
    const uint32_t length = wordAt(window, 12, 0, difference);
    const WordEntry& entry = WordEntryOf(window);
    ASSERT_EQ(entry.length, length) << std::hex << window;
    if (length == 0) continue;
    ASSERT_EQ(entry.difference, difference) << std::hex << window;
  }
}

// A byte reader written plainly from the line format: before each peek it
// tops the accumulator up to 12 bits, takes every whole short code word of
// the window (or one long word), and at the line's end looks for the marker
// among the whole bytes read past the last code before it reads on. Bytes
// past the script read as 0xFF, as the test stream's filler is set to.
struct PlainReader {
  const std::vector<uint8_t>& bytes;
  size_t position = 0;
  uint32_t Next() { return position < bytes.size() ? bytes[position++] : (++position, 0xFFu); }
};

int32_t Difference(uint32_t extra, uint32_t category) {
  if (category == 0) return 0;
  return (extra >> (category - 1)) != 0 ? static_cast<int32_t>(extra)
                                        : static_cast<int32_t>(extra) - ((1 << category) - 1);
}

// Returns the bytes the line took; `plane` gets the samples.
size_t PlainDecode(const std::vector<uint8_t>& bytes, int count, bool twelveBit, std::vector<uint32_t>& plane) {
  PlainReader in{bytes};
  uint32_t acc = 0, bits = 0;
  const uint32_t first = in.Next();
  if (twelveBit) {
    const uint32_t second = in.Next();
    plane[0] = first * 16 + (second >> 4);
    acc = second & 0x0F;
    bits = 4;
  } else {
    plane[0] = first;
  }
  int i = 1;
  while (i < count) {
    if (bits < 4) {
      acc = (acc << 8) | in.Next();
      acc = (acc << 8) | in.Next();
      bits += 16;
    } else if (bits < 12) {
      acc = (acc << 8) | in.Next();
      bits += 8;
    }
    const uint32_t window = (acc >> (bits - 12)) & 0xFFF;
    auto bit = [&](uint32_t at) { return (window >> (11 - at)) & 1u; };
    uint32_t ones = 0;
    while (ones < 12 && bit(ones) == 1) ++ones;
    if (ones >= 6) {
      // One long word: 1111110 is category 7, up to eleven ones for 12.
      const uint32_t category = ones >= 11 ? 12 : ones + 1;
      const uint32_t length = ones >= 11 ? 23 : 2 * category;
      while (bits < length) {
        acc = (acc << 8) | in.Next();
        bits += 8;
      }
      bits -= length;
      plane[static_cast<size_t>(i)] = plane[static_cast<size_t>(i) - 1] +
                                      static_cast<uint32_t>(Difference((acc >> bits) & ((1u << category) - 1), category));
      ++i;
      continue;
    }
    // Short words from the left while they fit, at most six.
    uint32_t used = 0;
    for (int taken = 0; taken < 6; ++taken) {
      uint32_t run = 0;
      while (used + run < 12 && bit(used + run) == 1) ++run;
      uint32_t category, prefix;
      if (run == 0 || run == 1) {
        if (used + 2 > 12) break;
        category = run == 0 ? bit(used + 1) : 2;
        prefix = 2;
      } else {
        if (run >= 6 || used + run >= 12) break;
        category = run + 1;
        prefix = run + 1;
      }
      if (used + prefix + category > 12) break;
      uint32_t extra = 0;
      for (uint32_t b = 0; b < category; ++b) extra = (extra << 1) | bit(used + prefix + b);
      plane[static_cast<size_t>(i)] = plane[static_cast<size_t>(i) - 1] + static_cast<uint32_t>(Difference(extra, category));
      ++i;
      used += prefix + category;
    }
    bits -= used;
  }
  const uint32_t whole = bits / 8;
  for (uint32_t k = 0; k < whole; ++k)
    if (((acc >> (8 * (whole - 1 - k))) & 0xFF) == 0xFF) return in.position - (whole - 1 - k);
  while (in.Next() != 0xFF) {
  }
  return in.position;
}

// Any bytes at all, in blocks of any size: the decoder gives the plain
// reader's samples, stops where it stops, and writes at most five values
// past the line.
TEST(CompressedLine, ArbitraryBytesDecodeAsThePlainReaderDoes) {
  std::mt19937 random(2024);
  for (int round = 0; round < 30000; ++round) {
    const int style = static_cast<int>(random() % 4);
    std::vector<uint8_t> bytes(20 + random() % 200);
    for (uint8_t& byte : bytes) {
      const uint32_t v = random();
      switch (style) {
        case 0: byte = static_cast<uint8_t>(v); break;                                     // anything
        case 1: byte = v % 4 == 0 ? 0xFF : v % 4 == 1 ? 0x00 : static_cast<uint8_t>(v >> 8); break;
        case 2: byte = (v & 1) != 0 ? 0xFF : static_cast<uint8_t>((v >> 8) | 0xF0); break;  // long words
        default: byte = v % 5 == 0 ? 0xFF : static_cast<uint8_t>((v >> 8) & 0x0F); break;    // short words
      }
    }
    bytes.push_back(0xFF);
    const int count = 1 + static_cast<int>(random() % 120);
    const bool twelveBit = (random() & 1) != 0;
    std::vector<uint32_t> expected(static_cast<size_t>(count) + 6, 0);
    const size_t length = PlainDecode(bytes, count, twelveBit, expected);
    if (length > bytes.size()) continue;  // ran past the script
    ScriptedStream stream((random() & 1) != 0 ? 1 + random() % 80 : 4096);
    stream.filler = 0xFF;
    stream.Append(bytes);
    std::vector<uint32_t> plane(static_cast<size_t>(count) + 8, 0xDEADu);
    ASSERT_EQ(DecodeCompressedLine(g_library.scan.stream, plane.data(), count, twelveBit ? 1 : 0), 1u);
    ASSERT_EQ(plane[static_cast<size_t>(count) + 5], 0xDEADu) << "round " << round;
    plane.resize(static_cast<size_t>(count));
    expected.resize(static_cast<size_t>(count));
    ASSERT_EQ(plane, expected) << "round " << round;
    ASSERT_EQ(stream.Consumed(), length) << "round " << round;
  }
}

TEST(PlainLine, TwelveBitOddCountStartsTheNextPlaneAfterTheFifthByte) {
  ScriptedStream stream(2);
  stream.Append({0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
  uint32_t plane1[8] = {}, plane2[8] = {};
  ASSERT_EQ(ReadRawLine(g_library.scan.stream, kRawGrey, plane1, nullptr, nullptr, 3, 0, 0, 1), 1u);
  EXPECT_EQ(plane1[0], 0xABCu);
  EXPECT_EQ(plane1[1], 0xDEFu);
  EXPECT_EQ(plane1[2], 0x123u);  // low nibble 4 dropped
  EXPECT_EQ(stream.Consumed(), 5u);
  ASSERT_EQ(ReadRawLine(g_library.scan.stream, kRawGrey, plane2, nullptr, nullptr, 2, 0, 0, 1), 1u);
  EXPECT_EQ(plane2[0], 0x567u);
  EXPECT_EQ(plane2[1], 0x89Au);
}

TEST(PlainLine, EightBitColourPlanesInOrderAndLineArtBytes) {
  ScriptedStream stream(4);
  stream.Append({1, 2, 3, 4, 5, 6, 7, 8, 9, 0x81, 0x42});
  uint32_t r[8] = {}, g[8] = {}, b[8] = {}, art[8] = {};
  ASSERT_EQ(ReadRawLine(g_library.scan.stream, kRawColour, r, g, b, 3, 0, 0, 0), 1u);
  EXPECT_EQ((std::vector<uint32_t>{r[0], r[1], r[2], g[0], g[1], g[2], b[0], b[1], b[2]}),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Line art is read as plain bytes even when compression is asked for.
  ASSERT_EQ(ReadRawLine(g_library.scan.stream, kRawLineArt, art, nullptr, nullptr, 16, 2, 1, 0), 1u);
  EXPECT_EQ(art[0], 0x81u);
  EXPECT_EQ(art[1], 0x42u);
  EXPECT_EQ(stream.Consumed(), 11u);
}

TEST(PlainLine, NoPixelsReadNothing) {
  ScriptedStream stream(4);
  uint32_t plane[8] = {};
  EXPECT_EQ(ReadRawLine(g_library.scan.stream, kRawColour, plane, plane, plane, 0, 0, 0, 0), 1u);
  EXPECT_EQ(ReadRawLine(g_library.scan.stream, kRawGrey, plane, nullptr, nullptr, -3, 0, 0, 1), 1u);
  EXPECT_EQ(stream.Refills(), 0u);
}

TEST(ByteFetch, FailedRefillInTheMiddleOfAPlaneReturnsZeroAndKeepsThePosition) {
  for (bool compressed : {false, true}) {
    ScriptedStream stream(8);
    const std::vector<uint16_t> line = ChartPlane(0, 2500, false);
    stream.Append(sim::EncodeLine(line.data(), 64, compressed ? sim::LineFormat::Compressed8
                                                              : sim::LineFormat::Plain8));
    stream.FailRefill(2);
    uint32_t plane[64 + 5] = {};
    EXPECT_EQ(ReadRawLine(g_library.scan.stream, kRawGrey, plane, nullptr, nullptr, 64, 0, compressed ? 1 : 0, 0), 0u);
    EXPECT_EQ(g_library.scan.dataBlock.blockPos, 8u);
    EXPECT_EQ(plane[0], line[0]);
  }
}

TEST(ByteFetch, ReadDataByteRefillsAnEmptyBlock) {
  ScriptedStream stream(2);
  stream.Append({7, 8, 9});
  uint8_t byte = 0;
  for (uint8_t expected : {7, 8, 9}) {
    ASSERT_EQ(ReadDataByte(g_library.scan.stream, &byte), 1u);
    EXPECT_EQ(byte, expected);
  }
  EXPECT_EQ(stream.Refills(), 2u);
  stream.FailRefill(3);
  ASSERT_EQ(ReadDataByte(g_library.scan.stream, &byte), 1u);  // the filler, still in block 2
  EXPECT_EQ(ReadDataByte(g_library.scan.stream, &byte), 0u);
}

// Every format round-trips chart lines of all three planes.
TEST(StreamRoundTrip, ChartLinesInEveryFormat) {
  struct Format {
    sim::LineFormat format;
    uint8_t compressed;
    uint8_t twelveBit;
  } formats[] = {{sim::LineFormat::Plain8, 0, 0},
                 {sim::LineFormat::Plain12, 0, 1},
                 {sim::LineFormat::Compressed8, 1, 0},
                 {sim::LineFormat::Compressed12, 1, 1}};
  for (const Format& f : formats) {
    for (int y : kChartRows) {
      for (int count : {5100, 2551, 1}) {
        SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(f.format) << " row " << y
                                        << " count " << count);
        std::vector<uint16_t> planes[3];
        ScriptedStream stream(61440);
        for (int c = 0; c < 3; ++c) planes[c] = ChartPlane(c, y, f.twelveBit != 0);
        std::vector<uint8_t> bytes;
        for (int c = 0; c < 3; ++c) sim::AppendLine(bytes, planes[c].data(), count, f.format);
        stream.Append(bytes);
        std::vector<uint32_t> out[3];
        for (auto& o : out) o.assign(static_cast<size_t>(count) + 5, 0);
        ASSERT_EQ(ReadRawLine(g_library.scan.stream, kRawColour, out[0].data(), out[1].data(), out[2].data(), count, 0,
                              f.compressed, f.twelveBit),
                  1u);
        for (int c = 0; c < 3; ++c)
          for (int i = 0; i < count; ++i)
            ASSERT_EQ(out[c][static_cast<size_t>(i)], planes[c][static_cast<size_t>(i)]) << c << " " << i;
        EXPECT_EQ(stream.Consumed(), bytes.size());
      }
    }
  }
}

}  // namespace
}  // namespace zelto::scantest
