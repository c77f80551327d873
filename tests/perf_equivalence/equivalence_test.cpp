// The scanning path, byte for byte, against a plain reference written
// straight from the line format and the algorithms: chart lines encoded by
// the simulated scanner's encoder go through the library's decoder, plane
// rings, line engine, resampling, widening and zoom, and every output byte
// must equal what the reference makes of the same samples. The reference
// knows nothing of the library's tables, cursors or fast paths, so any
// optimisation that changes one byte in any mode fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/library.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/colour_emit.h"
#include "scan/line_acquisition.h"
#include "scan/line_engine.h"
#include "scan/resampling.h"
#include "scan/scan_state.h"
#include "scan/zoom.h"
#include "sim/document.h"
#include "sim/stream_encoder.h"
#include "tests/scan/scripted_stream.h"

namespace zelto {
namespace {

enum class Mode { Colour, Grey, LineArt };

// One raw line as the controller saw it: three planes of samples (colour),
// one (grey), or the packed bytes of line art in plane 0.
struct RawLine {
  std::vector<uint32_t> planes[3];
};

// ---------------------------------------------------------------------------
// Test image: chart rows with sensor-like noise; 12-bit samples carry a
// ripple so that every difference category up to 12 appears.

const sim::Document& Chart() {
  static const sim::Document chart = sim::Document::Chart();
  return chart;
}

// `flat`: the chart as drawn, without noise, so that flat areas give long
// runs of zero differences.
uint32_t ChartValue(int channel, uint32_t x, uint32_t pixels, uint32_t line, bool twelveBit, bool flat = false) {
  const int width = Chart().Width600();
  const int cx = static_cast<int>(static_cast<uint64_t>(x) * static_cast<uint64_t>(width) / pixels);
  const int cy = static_cast<int>((line * 157 + 40) % static_cast<uint32_t>(Chart().Height600()));
  const uint32_t v = Chart().Sample(channel, cx, cy);
  if (flat) return twelveBit ? v * 16 : v;
  const uint32_t hash = (x * 2654435761u) ^ (line * 40503u) ^ (static_cast<uint32_t>(channel) * 977u);
  if (twelveBit) {
    const uint32_t s = v * 16 + (hash >> 9) % 16;
    return s > 4095 ? 4095 : s;
  }
  const int noisy = static_cast<int>(v) + static_cast<int>((hash >> 13) % 5) - 2;
  return static_cast<uint32_t>(std::clamp(noisy, 0, 255));
}

RawLine MakeRawLine(Mode mode, uint32_t pixels, uint32_t line, bool twelveBit, bool flat = false) {
  RawLine raw;
  if (mode == Mode::LineArt) {
    const uint32_t bytes = (pixels - 1) / 8 + 1;
    for (uint32_t b = 0; b < bytes; ++b) {
      uint32_t byte = 0;
      for (uint32_t bit = 0; bit < 8; ++bit) {
        const uint32_t x = std::min(b * 8 + bit, pixels - 1);
        byte = (byte << 1) | (ChartValue(1, x, pixels, line, false) < 128 ? 1u : 0u);
      }
      raw.planes[0].push_back(byte);
    }
    return raw;
  }
  const int planes = mode == Mode::Colour ? 3 : 1;
  for (int c = 0; c < planes; ++c)
    for (uint32_t x = 0; x < pixels; ++x)
      raw.planes[c].push_back(ChartValue(mode == Mode::Grey ? 1 : c, x, pixels, line, twelveBit, flat));
  return raw;
}

void AppendRawLine(std::vector<uint8_t>& stream, const RawLine& raw, Mode mode, sim::LineFormat format) {
  if (mode == Mode::LineArt) {
    for (uint32_t b : raw.planes[0]) stream.push_back(static_cast<uint8_t>(b));
    return;
  }
  const int planes = mode == Mode::Colour ? 3 : 1;
  for (int c = 0; c < planes; ++c) {
    std::vector<uint16_t> samples(raw.planes[c].begin(), raw.planes[c].end());
    sim::AppendLine(stream, samples.data(), static_cast<int>(samples.size()), format);
  }
}

// ---------------------------------------------------------------------------
// The reference, one step at a time.

struct Tables {
  uint8_t red[256], green[256], blue[256];
};

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  out.push_back(b[0]);
  out.push_back(b[1]);
}

uint8_t Reverse(uint32_t byte) {
  uint8_t r = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (byte & (1u << bit)) r = static_cast<uint8_t>(r | (0x80 >> bit));
  return r;
}

// A native line from the raw planes that feed it: mirrored, mapped or passed
// through, in the caller's channel order.
std::vector<uint8_t> ReferenceNativeLine(Mode mode, const std::vector<uint32_t>& red,
                                         const std::vector<uint32_t>& green,
                                         const std::vector<uint32_t>& blue, bool sixteen, bool redFirst,
                                         const Tables& t) {
  std::vector<uint8_t> out;
  if (mode == Mode::LineArt) {
    const size_t bytes = red.size();
    for (size_t j = 0; j < bytes; ++j) out.push_back(Reverse(red[bytes - 1 - j] & 0xFF));
    return out;
  }
  const size_t pixels = red.size();
  for (size_t i = 0; i < pixels; ++i) {
    const size_t p = pixels - 1 - i;
    if (mode == Mode::Grey) {
      if (sixteen) Put16(out, red[p]);
      else out.push_back(t.green[red[p] & 0xFF]);
      continue;
    }
    const uint32_t first = redFirst ? red[p] : blue[p];
    const uint32_t third = redFirst ? blue[p] : red[p];
    if (sixteen) {
      Put16(out, first);
      Put16(out, green[p]);
      Put16(out, third);
    } else {
      out.push_back((redFirst ? t.red : t.blue)[first & 0xFF]);
      out.push_back(t.green[green[p] & 0xFF]);
      out.push_back((redFirst ? t.blue : t.red)[third & 0xFF]);
    }
  }
  return out;
}

// Widening above 600 per inch: the doubled line, then the doubled pixels (or
// bits) the accumulator keeps; the last pixel written fills the line.
std::vector<uint8_t> ReferenceExpand(Mode mode, const std::vector<uint8_t>& native, uint32_t r,
                                     uint32_t outputPixels, uint32_t pixelBytes) {
  if (mode == Mode::LineArt) {
    static const uint8_t kNibble[16] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
                                        0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};
    std::vector<uint8_t> scratch;
    for (uint8_t b : native) {
      scratch.push_back(kNibble[b >> 4]);
      scratch.push_back(kNibble[b & 0x0F]);
    }
    const uint32_t m = outputPixels / 8;
    std::vector<uint8_t> out(m, 0);
    int32_t acc = 0;
    uint64_t inBit = 0;
    uint32_t outBit = 0;
    while (outBit / 8 < m) {
      acc -= static_cast<int32_t>(r);
      if (acc < 0) {
        acc += 1200;
        const uint32_t bit = inBit / 8 < scratch.size() ? (scratch[inBit / 8] >> (7 - inBit % 8)) & 1u : 0u;
        if (bit) out[outBit / 8] = static_cast<uint8_t>(out[outBit / 8] | (0x80 >> (outBit % 8)));
        ++outBit;
      }
      ++inBit;
    }
    return out;
  }
  std::vector<uint8_t> doubled;
  for (size_t p = 0; p < native.size() / pixelBytes; ++p)
    for (int copy = 0; copy < 2; ++copy)
      doubled.insert(doubled.end(), native.begin() + static_cast<long>(p * pixelBytes),
                     native.begin() + static_cast<long>((p + 1) * pixelBytes));
  std::vector<uint8_t> out;
  int32_t acc = 0;
  for (size_t k = 0; k < doubled.size() / pixelBytes && out.size() < outputPixels * pixelBytes; ++k) {
    acc -= static_cast<int32_t>(r);
    if (acc < 0) {
      acc += 1200;
      out.insert(out.end(), doubled.begin() + static_cast<long>(k * pixelBytes),
                 doubled.begin() + static_cast<long>((k + 1) * pixelBytes));
    }
  }
  while (out.size() < outputPixels * pixelBytes) {
    const std::vector<uint8_t> last(out.end() - pixelBytes, out.end());
    out.insert(out.end(), last.begin(), last.end());
  }
  return out;
}

uint32_t Sample(const std::vector<uint8_t>& line, size_t index, bool sixteen) {
  if (!sixteen) return line[index];
  uint16_t v;
  std::memcpy(&v, line.data() + 2 * index, 2);
  return v;
}

// The zoom: output line j from source lines iy and iy + 1, in double
// precision in the order of the formula; an edge pixel (no right neighbour
// in the source line) takes its top-left corner everywhere.
std::vector<uint8_t> ReferenceZoomLine(const std::vector<std::vector<uint8_t>>& source, uint32_t j,
                                       uint32_t res, uint32_t resZ, uint32_t outputPixels, uint32_t channels,
                                       bool sixteen) {
  const double s = static_cast<double>(res) / static_cast<double>(resZ);
  const double y = static_cast<double>(j) / s;
  const uint32_t iy = static_cast<uint32_t>(y);
  const double fy = y - static_cast<double>(iy);
  const std::vector<uint8_t>& a = source.at(iy);
  const std::vector<uint8_t>& b = source.at(iy + 1);
  const uint32_t sourcePixels = static_cast<uint32_t>(a.size() / (channels * (sixteen ? 2 : 1)));
  std::vector<uint8_t> out;
  for (uint32_t x = 0; x < outputPixels; ++x) {
    const double sx = static_cast<double>(x) / s;
    const uint32_t ix = static_cast<uint32_t>(sx);
    const double fx = sx - static_cast<double>(ix);
    const bool edge = ix + 1 >= sourcePixels;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint32_t left = std::min(ix, sourcePixels - 1) * channels + ch;
      const double tl = Sample(a, left, sixteen);
      const double tr = edge ? tl : Sample(a, left + channels, sixteen);
      const double bl = edge ? tl : Sample(b, left, sixteen);
      const double br = edge ? tl : Sample(b, left + channels, sixteen);
      const double top = (tr - tl) * fx + tl;
      const double bottom = (br - bl) * fx + bl;
      const double value = (bottom - top) * fy + (top + 0.5);
      const int64_t v = static_cast<int64_t>(value);
      if (sixteen) Put16(out, static_cast<uint32_t>(v));
      else out.push_back(static_cast<uint8_t>(v));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cases.

struct Case {
  const char* name;
  Mode mode;
  sim::LineFormat format;
  bool redFirst;
  uint32_t pixels;      // raw line pixels; above 600 the delivered line's
  uint32_t r;           // scan resolution (resZ when zoomed)
  uint32_t zoomRes;     // the caller's resolution when zoomed, else 0
  uint32_t yResolution; // vertical resolution: the colour delay
  uint32_t blockSize;   // data block size: small ones make lines straddle blocks
  uint32_t lines;       // output lines to compare
  bool flat = false;    // noise-free chart lines
  bool identity = false;  // identity tables, as hosts pass them
};

bool IsTwelveBit(sim::LineFormat f) {
  return f == sim::LineFormat::Plain12 || f == sim::LineFormat::Compressed12;
}
bool IsCompressed(sim::LineFormat f) {
  return f == sim::LineFormat::Compressed8 || f == sim::LineFormat::Compressed12;
}

using F = sim::LineFormat;
const Case kCases[] = {
    // Native colour at every data format, both channel orders.
    {"Colour8Plain600", Mode::Colour, F::Plain8, false, 5100, 600, 0, 600, 61440, 24},
    {"Colour8CompressedFlat", Mode::Colour, F::Compressed8, false, 5100, 600, 0, 600, 61440, 24, true},
    {"Colour16CompressedFlatOddBlocks", Mode::Colour, F::Compressed12, true, 2551, 300, 0, 300, 331, 20, true},
    {"Grey8CompressedFlatOddBlocks", Mode::Grey, F::Compressed8, false, 1031, 300, 0, 300, 29, 20, true},
    {"Colour8Compressed600RedFirst", Mode::Colour, F::Compressed8, true, 5100, 600, 0, 600, 61440, 24},
    {"Colour16Plain600", Mode::Colour, F::Plain12, false, 5100, 600, 0, 600, 61440, 12},
    {"Colour16Compressed600RedFirst", Mode::Colour, F::Compressed12, true, 5100, 600, 0, 600, 61440, 12},
    // Odd widths and small blocks: lines, code words and 12-bit pairs
    // straddle block boundaries; every ring length.
    {"Colour8CompressedOddBlocks", Mode::Colour, F::Compressed8, false, 1277, 300, 0, 300, 997, 20},
    {"Colour16PlainOddBlocks", Mode::Colour, F::Plain12, true, 1277, 150, 0, 150, 61, 20},
    {"Colour8PlainDelay8", Mode::Colour, F::Plain8, true, 333, 600, 0, 1200, 4093, 30},
    {"Colour16CompressedTiny", Mode::Colour, F::Compressed12, false, 7, 600, 0, 600, 13, 30},
    // Identity tables: the engine's fast path, from byte ring slots (plain)
    // and from 32-bit ones (compressed), at widths that leave every tail of
    // the vector steps, both channel orders, every ring length.
    {"Colour8PlainIdentity600", Mode::Colour, F::Plain8, false, 5100, 600, 0, 600, 61440, 24, false, true},
    {"Colour8PlainIdentityOddBlocksRedFirst", Mode::Colour, F::Plain8, true, 1277, 300, 0, 300, 997, 20, false, true},
    {"Colour8PlainIdentityDelay8", Mode::Colour, F::Plain8, false, 95, 600, 0, 1200, 61, 30, false, true},
    {"Colour8PlainIdentityTiny", Mode::Colour, F::Plain8, true, 7, 150, 0, 150, 13, 30, false, true},
    {"Colour8CompressedIdentityRedFirst", Mode::Colour, F::Compressed8, true, 5100, 600, 0, 600, 61440, 24, false, true},
    {"Colour8CompressedIdentityOdd", Mode::Colour, F::Compressed8, false, 1031, 300, 0, 300, 331, 20, false, true},
    {"Colour8PlainIdentityAt800", Mode::Colour, F::Plain8, false, 2551, 800, 0, 1200, 61440, 10, false, true},
    // Grey and line art.
    {"Grey8Plain", Mode::Grey, F::Plain8, false, 5100, 600, 0, 600, 61440, 20},
    {"Grey8Compressed", Mode::Grey, F::Compressed8, false, 2551, 300, 0, 300, 1031, 20},
    {"Grey16Plain", Mode::Grey, F::Plain12, false, 2551, 300, 0, 300, 1031, 20},
    {"Grey16Compressed", Mode::Grey, F::Compressed12, false, 5100, 600, 0, 600, 61440, 20},
    {"LineArt", Mode::LineArt, F::Plain8, false, 5100, 600, 0, 600, 61440, 20},
    {"LineArtOddWidth", Mode::LineArt, F::Plain8, false, 1001, 300, 0, 300, 77, 20},
    // Resampled below 600: lines kept and dropped.
    {"Colour8At200", Mode::Colour, F::Compressed8, false, 1700, 200, 0, 300, 61440, 20},
    {"Grey16At75", Mode::Grey, F::Plain12, false, 638, 75, 0, 150, 61440, 10},
    // Widened above 600.
    {"Colour8At1200", Mode::Colour, F::Plain8, false, 5100, 1200, 0, 1200, 61440, 10},
    {"Colour8At800RedFirst", Mode::Colour, F::Compressed8, true, 2551, 800, 0, 1200, 61440, 10},
    {"Colour16At1199", Mode::Colour, F::Compressed12, false, 1001, 1199, 0, 1200, 61440, 10},
    {"Grey8At1000", Mode::Grey, F::Plain8, false, 3001, 1000, 0, 1200, 61440, 10},
    {"Grey16At1200", Mode::Grey, F::Plain12, false, 999, 1200, 0, 1200, 61440, 10},
    {"LineArtAt1200", Mode::LineArt, F::Plain8, false, 5100, 1200, 0, 1200, 61440, 10},
    {"LineArtAt700", Mode::LineArt, F::Plain8, false, 1003, 700, 0, 1200, 61440, 10},
    // Zoomed: the caller's resolution, scanned at resolution + 50.
    {"ZoomColour8At300", Mode::Colour, F::Compressed8, false, 2975, 350, 300, 600, 61440, 12},
    {"ZoomColour16At300RedFirst", Mode::Colour, F::Plain12, true, 2975, 350, 300, 600, 61440, 12},
    {"ZoomGrey8At100", Mode::Grey, F::Plain8, false, 750, 150, 100, 150, 61440, 12},
    {"ZoomGrey16At250", Mode::Grey, F::Compressed12, false, 1500, 300, 250, 300, 61440, 12},
    {"ZoomColour8At700", Mode::Colour, F::Plain8, false, 2200, 750, 700, 1200, 61440, 8},
    {"ZoomGrey8At1150", Mode::Grey, F::Compressed8, false, 1800, 1200, 1150, 1200, 61440, 8},
};

class Equivalence : public ::testing::TestWithParam<Case> {};

TEST_P(Equivalence, EveryOutputByteMatchesThePlainReference) {
  const Case& c = GetParam();
  const bool twelveBit = c.mode != Mode::LineArt && IsTwelveBit(c.format);
  const bool compressed = c.mode != Mode::LineArt && IsCompressed(c.format);
  const bool sixteen = twelveBit;
  const bool zoom = c.zoomRes != 0;
  const uint8_t colourCode = c.mode == Mode::Colour  ? kColourCodeColour
                             : c.mode == Mode::Grey ? kColourCodeGrey
                                                    : kColourCodeLineArt;
  const uint32_t channels = c.mode == Mode::Colour ? 3 : 1;
  const uint32_t sampleBytes = sixteen ? 2 : 1;

  // The pixels a delivered line has at r, and the zoom's output width.
  // Above 600 `pixels` is the delivered width and the raw line has the
  // 600 per inch pixels under it, rounded down: widening then often runs
  // short of doubled pixels and repeats its last one.
  const uint32_t deliveredPixels = c.pixels;
  const uint32_t rawPixels = c.r > 600 ? c.pixels * 600 / c.r : c.pixels;
  const uint32_t zoomWidth = zoom ? deliveredPixels * c.zoomRes / c.r : 0;

  // Tables that move every value (a fixed shuffle per channel), or identity.
  Tables t;
  std::mt19937 random(12345);
  for (uint8_t* table : {t.red, t.green, t.blue}) {
    for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v);
    if (!c.identity) std::shuffle(table, table + 256, random);
  }

  // Raw lines, as many as the reads will take.
  const uint32_t preload = c.mode == Mode::Colour ? 15 + 2 * ColourDelayForVerticalResolution(c.yResolution) : 9;
  const uint32_t native = NativeResolution(c.r);
  const uint32_t nativeNeeded =
      (zoom ? (c.lines * c.r / c.zoomRes + 3) : c.lines) * native / std::min(c.r, native) + 4;
  std::vector<RawLine> raw;
  std::vector<uint8_t> stream;
  std::vector<uint64_t> lineEnds;  // stream offset after each raw line
  for (uint32_t n = 0; n < preload + nativeNeeded; ++n) {
    raw.push_back(MakeRawLine(c.mode, rawPixels, n, twelveBit, c.flat));
    AppendRawLine(stream, raw.back(), c.mode, c.format);
    lineEnds.push_back(stream.size());
  }

  // The reference: native lines, then kept, dropped or widened, then zoomed.
  std::vector<std::vector<uint8_t>> nativeLines;
  const uint32_t delay = ColourDelayForVerticalResolution(c.yResolution);
  for (uint32_t t0 = 0; t0 < nativeNeeded; ++t0) {
    if (c.mode == Mode::Colour) {
      const uint32_t base = 15 + t0;
      nativeLines.push_back(ReferenceNativeLine(c.mode, raw[base + 2 * delay].planes[0], raw[base + delay].planes[1],
                                                raw[base].planes[2], sixteen, c.redFirst, t));
    } else {
      nativeLines.push_back(ReferenceNativeLine(c.mode, raw[9 + t0].planes[0], {}, {}, sixteen, c.redFirst, t));
    }
  }
  std::vector<std::vector<uint8_t>> delivered;
  if (IsNativeResolution(c.r)) {
    delivered = nativeLines;
  } else {
    int32_t acc = 0;
    for (const auto& line : nativeLines) {
      acc -= static_cast<int32_t>(c.r);
      if (acc < 0) {
        acc += static_cast<int32_t>(native);
        delivered.push_back(c.r <= 600 ? line
                                       : ReferenceExpand(c.mode, line, c.r, deliveredPixels,
                                                         channels * sampleBytes));
      }
    }
  }
  std::vector<uint8_t> expected;
  for (uint32_t j = 0; j < c.lines; ++j) {
    const std::vector<uint8_t> line =
        zoom ? ReferenceZoomLine(delivered, j, c.zoomRes, c.r, zoomWidth, channels, sixteen) : delivered.at(j);
    expected.insert(expected.end(), line.begin(), line.end());
  }

  // The library, set up as scan start and LD_SetScanParameter leave it.
  scantest::ScriptedStream source(c.blockSize);
  source.Append(stream);
  g_library.scan.reading = ReadingState{};
  scantest::SetUpEngine(colourCode, rawPixels, twelveBit, compressed, c.redFirst, sixteen);
  std::memcpy(g_library.scan.tables.redTable, t.red, 256);
  std::memcpy(g_library.scan.tables.greenTable, t.green, 256);
  std::memcpy(g_library.scan.tables.blueTable, t.blue, 256);
  g_library.chip.settings.resolution = static_cast<uint16_t>(std::min<uint32_t>(c.r, 600));
  g_library.scan.job = ScanJob{};
  g_library.scan.job.jobMode = c.mode == Mode::Colour ? kModeColour : c.mode == Mode::Grey ? kModeGrey : kModeLineArt;
  g_library.scan.job.jobPixels = rawPixels;
  g_library.scan.job.jobLineBytes = c.mode == Mode::Colour ? 3 * rawPixels : rawPixels;
  g_library.scan.reading.scanResolution = static_cast<uint16_t>(c.r);
  g_library.scan.reading.outputPixels = deliveredPixels;
  g_library.scan.reading.verticalAccumulator = 0;
  if (zoom) {
    g_library.scan.reading.zoomOn = 1;
    g_library.scan.reading.zoomResolution = c.zoomRes;
    g_library.scan.reading.zoomScanResolution = c.r;
    g_library.scan.reading.zoomBaseWidth = zoomWidth;
  }
  g_library.scan.reading.scanRunning = 1;
  ASSERT_EQ(PreloadRawLines(g_library.scan, static_cast<uint16_t>(c.yResolution)), 1u);
  if (!IsNativeResolution(c.r)) {
    ASSERT_EQ(AllocateLineBuffer(g_library.scan), 1u);
  }
  if (zoom) {
    ASSERT_EQ(AllocateZoomLines(g_library.scan), 1u);
  }

  // Calls of uneven sizes, as a host may make them.
  const uint32_t lineBytes = static_cast<uint32_t>(expected.size() / c.lines);
  std::vector<uint8_t> actual(expected.size() + 64, 0xA5);
  const uint32_t callSizes[] = {1, 2, 5, 3, 7};
  uint32_t done = 0;
  for (uint32_t call = 0; done < c.lines; ++call) {
    const uint32_t count = std::min(callSizes[call % 5], c.lines - done);
    uint8_t* at = actual.data() + static_cast<size_t>(done) * lineBytes;
    const ReadResult result = zoom ? ReadZoomedLines(g_library.scan, at, count) : ReadResampledLines(g_library.scan, at, count);
    ASSERT_EQ(result, ReadResult::Done) << "call " << call;
    done += count;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "byte " << i << " of line " << i / lineBytes << " (pixel byte "
                                      << i % lineBytes << ")";
  }
  // The reader stopped right after a raw line's last byte (its end marker
  // when compressed): nothing of the next line was taken.
  EXPECT_TRUE(std::binary_search(lineEnds.begin(), lineEnds.end(), source.Consumed()))
      << "stopped at stream byte " << source.Consumed();
  // Nothing written past the last line.
  for (size_t i = expected.size(); i < actual.size(); ++i) ASSERT_EQ(actual[i], 0xA5);
  ReleaseReadingState(g_library.scan.reading);
}

INSTANTIATE_TEST_SUITE_P(Modes, Equivalence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// The byte-at-a-time reader of the compressed format, as plain as it can be
// written: each step tops the accumulator up (two bytes below 4 bits, one
// below 12), takes the next 12 bits, and decodes from them every whole code
// word of category 0 to 6 from the left (at most six), or one longer word.
// It records the furthest byte it fetched, which decides when the data
// block is refilled.
struct PlainReader {
  const std::vector<uint8_t>& stream;
  size_t position = 0;
  size_t furthest = 0;  // bytes fetched so far, stepped-back ones included

  uint32_t Next() {
    const uint32_t byte = stream.at(position++);
    furthest = std::max(furthest, position);
    return byte;
  }

  // Category and code length of the code word at the top of `bits` bits of
  // `window`, or -1 when it does not fit or is of category 7 or more.
  static int ShortCategory(uint32_t window, int available, int* codeLength) {
    if (available < 2) return -1;
    const uint32_t two = (window >> (available - 2)) & 3u;
    if (two != 3) {
      *codeLength = 2;
      return static_cast<int>(two);
    }
    int ones = 0;
    while (ones < available && ((window >> (available - 1 - ones)) & 1u)) ++ones;
    if (ones >= 6 || ones == available) return -1;
    *codeLength = ones + 1;
    return ones + 1;
  }

  static int32_t Difference(uint32_t extra, int category) {
    if (category == 0) return 0;
    return (extra >> (category - 1)) ? static_cast<int32_t>(extra)
                                     : static_cast<int32_t>(extra) - ((1 << category) - 1);
  }

  // Returns the values written, the table step's overrun included.
  int DecodeLine(int count, bool twelveBit, std::vector<uint32_t>& out) {
    out.assign(static_cast<size_t>(count) + 5, 0);
    uint32_t acc = 0;
    int bits = 0;
    const uint32_t b0 = Next();
    if (twelveBit) {
      const uint32_t b1 = Next();
      out[0] = b0 * 16 + (b1 >> 4);
      acc = b1 & 0x0F;
      bits = 4;
    } else {
      out[0] = b0;
    }
    int i = 1;
    while (i < count) {
      if (bits < 4) {
        acc = (acc << 8) | Next();
        acc = (acc << 8) | Next();
        bits += 16;
      } else if (bits < 12) {
        acc = (acc << 8) | Next();
        bits += 8;
      }
      const uint32_t window = (acc >> (bits - 12)) & 0xFFF;
      if (window < 0xFC0) {
        int used = 0, values = 0;
        while (values < 6) {
          int codeLength = 0;
          const int category = ShortCategory(window, 12 - used, &codeLength);
          if (category < 0 || codeLength + category > 12 - used) break;
          const uint32_t extra = (window >> (12 - used - codeLength - category)) & ((1u << category) - 1u);
          out[static_cast<size_t>(i)] = out[static_cast<size_t>(i - 1)] + static_cast<uint32_t>(Difference(extra, category));
          ++i;
          ++values;
          used += codeLength + category;
        }
        bits -= used;
      } else {
        int ones = 6;
        while (ones < 11 && ((window >> (11 - ones)) & 1u)) ++ones;
        const int category = ones + 1 > 12 ? 12 : ones + 1;  // six ones: 7 ... eleven ones: 12
        const int length = (category == 12 ? 11 : ones + 1) + category;
        while (bits < length) {
          acc = (acc << 8) | Next();
          bits += 8;
        }
        bits -= length;
        const uint32_t extra = (acc >> bits) & ((1u << category) - 1u);
        out[static_cast<size_t>(i)] = out[static_cast<size_t>(i - 1)] + static_cast<uint32_t>(Difference(extra, category));
        ++i;
      }
    }
    // The end marker: the first 0xFF among the whole bytes read past the
    // last code, else the next 0xFF ahead.
    const int whole = bits / 8;
    for (int k = 0; k < whole; ++k) {
      if (((acc >> (8 * (whole - 1 - k))) & 0xFF) == 0xFF) {
        position -= static_cast<size_t>(whole - 1 - k);
        return i;
      }
    }
    while (Next() != 0xFF) {
    }
    return i;
  }
};

// Plane after plane, the library's decoder reads a stream as the plain
// reader does: the same samples, the same position after every plane, and
// the data block refilled exactly when the plain reader would first need
// the next block.
TEST(DecoderEquivalence, PositionsAndRefillsFollowThePlainReader) {
  struct Shape {
    bool twelveBit;
    uint32_t pixels;
    uint32_t blockSize;
    bool flat;
  };
  const Shape shapes[] = {{false, 5100, 61440, false}, {false, 1277, 997, false}, {false, 7, 17, false},
                          {true, 5100, 4099, false},   {true, 1001, 263, false},  {true, 1, 19, false},
                          {false, 5100, 1021, true},   {false, 43, 23, true},     {true, 2551, 509, true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << (shape.twelveBit ? "12-bit " : "8-bit ") << shape.pixels << " pixels, blocks of "
                                    << shape.blockSize);
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint32_t>> planes;
    for (uint32_t line = 0; line < 12; ++line) {
      const RawLine raw = MakeRawLine(Mode::Colour, shape.pixels, line, shape.twelveBit, shape.flat);
      AppendRawLine(stream, raw, Mode::Colour,
                    shape.twelveBit ? sim::LineFormat::Compressed12 : sim::LineFormat::Compressed8);
      for (const auto& plane : raw.planes) planes.push_back(plane);
    }
    stream.insert(stream.end(), 64, 0xFF);  // the plain reader may look past the last line
    scantest::ScriptedStream source(shape.blockSize);
    source.Append(stream);
    PlainReader plain{stream};
    std::vector<uint32_t> expected;
    std::vector<uint32_t> actual(shape.pixels + 5);
    for (size_t p = 0; p < planes.size(); ++p) {
      const int written = plain.DecodeLine(static_cast<int>(shape.pixels), shape.twelveBit, expected);
      ASSERT_EQ(DecodeCompressedLine(g_library.scan.stream, actual.data(), static_cast<int32_t>(shape.pixels), shape.twelveBit ? 1 : 0), 1u);
      for (uint32_t x = 0; x < shape.pixels; ++x) ASSERT_EQ(actual[x], planes[p][x]) << "plane " << p << " pixel " << x;
      // Values written past the line, as the table step writes them.
      for (uint32_t x = shape.pixels; x < static_cast<uint32_t>(written); ++x) {
        ASSERT_EQ(actual[x], expected[x]) << "plane " << p << " overrun " << x;
      }
      ASSERT_EQ(source.Consumed(), plain.position) << "plane " << p;
      const uint64_t refills = (plain.furthest + shape.blockSize - 1) / shape.blockSize;
      ASSERT_EQ(source.Refills(), refills) << "plane " << p;
    }
  }
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// Malformed data decodes to whatever it yields, but the library must yield
// exactly what the plain reader does: runs of zero bytes (long zero runs),
// stray 0xFF bytes and random bytes, decoded as lines of many widths.
TEST(DecoderEquivalence, MalformedStreamsFollowThePlainReaderToo) {
  std::mt19937 random(2024);
  std::vector<uint8_t> stream;
  while (stream.size() < 200000) {
    const uint32_t kind = random() % 6;
    const uint32_t run = 1 + random() % (kind < 3 ? 90 : 12);
    for (uint32_t k = 0; k < run; ++k) {
      const uint8_t byte = kind < 3 ? 0x00 : kind == 3 ? 0xFF : static_cast<uint8_t>(random());
      stream.push_back(byte);
    }
  }
  stream.insert(stream.end(), 64, 0xFF);
  for (const bool twelveBit : {false, true}) {
    for (const uint32_t blockSize : {61440u, 977u, 31u}) {
      SCOPED_TRACE(testing::Message() << (twelveBit ? "12-bit" : "8-bit") << ", blocks of " << blockSize);
      scantest::ScriptedStream source(blockSize);
      source.Append(stream);
      PlainReader plain{stream};
      std::vector<uint32_t> expected;
      std::vector<uint32_t> actual;
      for (uint32_t line = 0; plain.position + 4096 < stream.size() && line < 3000; ++line) {
        const uint32_t pixels = 1 + (line * 37) % 300;
        actual.assign(pixels + 5, 0);
        const int written = plain.DecodeLine(static_cast<int>(pixels), twelveBit, expected);
        ASSERT_EQ(DecodeCompressedLine(g_library.scan.stream, actual.data(), static_cast<int32_t>(pixels), twelveBit ? 1 : 0), 1u);
        // The line's values and those its last table step wrote past it.
        for (int x = 0; x < written; ++x) ASSERT_EQ(actual[static_cast<size_t>(x)], expected[static_cast<size_t>(x)]) << "line " << line << " value " << x;
        ASSERT_EQ(source.Consumed(), plain.position) << "line " << line;
        ASSERT_EQ(source.Refills(), (plain.furthest + blockSize - 1) / blockSize) << "line " << line;
      }
    }
  }
}

// Twelve-bit lines written code word by code word, in runs of one kind:
// words of 6 and 8 bits (what 12-bit samples give, two a probe of the word
// reading), words of 8 to 12 bits, words of 2 to 4 bits (several a 12-bit
// step, so the steps followed beside the words group them), zero runs of
// every length (read twelve at a time from any point of a step) and long
// words of every category. Lines end after every word count, so the line's
// end falls at every point of a step and of a word pair, some lines stop
// before their last word (the reader then reads on to a marker), and small
// blocks put the refills everywhere. The library must give the plain
// reader's values, those its last step writes past the line, its position
// and its refills.
TEST(DecoderEquivalence, TwelveBitWordRunsFollowThePlainReader) {
  std::mt19937 random(1212);
  std::vector<uint8_t> stream;
  uint64_t pending = 0;  // bits not yet in `stream`, at the bottom
  uint32_t pendingBits = 0;
  auto put = [&](uint32_t value, uint32_t bits) {
    for (uint32_t k = bits; k-- > 0;) {
      pending = pending << 1 | ((value >> k) & 1u);
      if (++pendingBits == 8) {
        stream.push_back(static_cast<uint8_t>(pending));
        pending = 0;
        pendingBits = 0;
      }
    }
  };
  auto putWord = [&](uint32_t category) {
    if (category == 0) return put(0, 2);
    if (category == 1) put(1, 2);
    else if (category == 2) put(2, 2);
    else if (category == 12) put(0x7FF, 11);
    else put(((1u << (category - 1)) - 1) << 1, category);  // (category - 1) ones and a 0
    const uint32_t magnitude = (1u << (category - 1)) + random() % (1u << (category - 1));
    put((random() & 1) != 0 ? magnitude : magnitude ^ ((1u << category) - 1), category);
  };
  std::vector<uint32_t> counts;
  for (int line = 0; line < 4000; ++line) {
    const uint32_t words = 1 + random() % 90;
    put(random() % 4096, 12);
    for (uint32_t w = 0; w < words;) {
      const uint32_t kind = random() % 5;
      const uint32_t run = std::min<uint32_t>(words - w, 1 + random() % (kind == 3 ? 40 : 12));
      for (uint32_t k = 0; k < run; ++k) {
        const uint32_t category = kind == 0   ? 3 + random() % 2
                                  : kind == 1 ? 4 + random() % 3
                                  : kind == 2 ? random() % 3
                                  : kind == 3 ? 0
                                              : (random() % 3 == 0 ? 7 + random() % 6 : random() % 7);
        putWord(category);
      }
      w += run;
    }
    if (pendingBits != 0) put(0, 8 - pendingBits);
    stream.push_back(0xFF);
    // Most lines end after their last word; some earlier.
    counts.push_back(random() % 4 != 0 ? words + 1 : 1 + random() % (words + 1));
  }
  stream.insert(stream.end(), 64, 0xFF);
  for (const uint32_t blockSize : {61440u, 1021u, 263u, 37u, 17u}) {
    SCOPED_TRACE(testing::Message() << "blocks of " << blockSize);
    scantest::ScriptedStream source(blockSize);
    source.Append(stream);
    PlainReader plain{stream};
    std::vector<uint32_t> expected;
    std::vector<uint32_t> actual;
    for (size_t line = 0; line < counts.size() && plain.position + 4096 < stream.size(); ++line) {
      const uint32_t pixels = counts[line];
      actual.assign(pixels + 5, 0);
      const int written = plain.DecodeLine(static_cast<int>(pixels), true, expected);
      ASSERT_EQ(DecodeCompressedLine(g_library.scan.stream, actual.data(), static_cast<int32_t>(pixels), 1), 1u);
      for (int x = 0; x < written; ++x)
        ASSERT_EQ(actual[static_cast<size_t>(x)], expected[static_cast<size_t>(x)]) << "line " << line << " value " << x;
      ASSERT_EQ(source.Consumed(), plain.position) << "line " << line;
      ASSERT_EQ(source.Refills(), (plain.furthest + blockSize - 1) / blockSize) << "line " << line;
    }
  }
}

// Malformed compressed data can leave samples outside 0..255: the 8-bit
// emitters index the tables with the low 8 bits only, as the reference does.
TEST(EmitEquivalence, OutOfRangeSamplesIndexTheTablesByTheirLowByte) {
  Tables t;
  std::mt19937 random(99);
  for (uint8_t* table : {t.red, t.green, t.blue}) {
    for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v);
    std::shuffle(table, table + 256, random);
  }
  std::memcpy(g_library.scan.tables.redTable, t.red, 256);
  std::memcpy(g_library.scan.tables.greenTable, t.green, 256);
  std::memcpy(g_library.scan.tables.blueTable, t.blue, 256);
  const uint32_t kOdd[] = {0x100, 0x1FF, 0xFFFFFF80u, 0x12345678u, 4095, 0x80000001u, 256 + 17};
  for (uint32_t pixels : {1u, 2u, 3u, 5u, 8u, 13u}) {
    std::vector<uint32_t> planes[3];
    for (int c = 0; c < 3; ++c)
      for (uint32_t p = 0; p < pixels; ++p) planes[c].push_back(kOdd[(p * 3 + static_cast<uint32_t>(c)) % 7] + p);
    for (bool redFirst : {false, true}) {
      std::vector<uint8_t> out(3 * pixels + 4, 0xA5);
      EmitColourLine8(g_library.scan.tables, planes[0].data(), planes[1].data(), planes[2].data(), pixels, redFirst, out.data());
      const auto expected = ReferenceNativeLine(Mode::Colour, planes[0], planes[1], planes[2], false, redFirst, t);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3 * pixels), expected) << pixels << " pixels";
      EXPECT_EQ(out[3 * pixels], 0xA5);
    }
    std::vector<uint8_t> grey(pixels + 4, 0xA5);
    EmitGreyLine8(g_library.scan.tables, planes[0].data(), pixels, grey.data());
    EXPECT_EQ(std::vector<uint8_t>(grey.begin(), grey.begin() + pixels),
              ReferenceNativeLine(Mode::Grey, planes[0], {}, {}, false, false, t));
    EXPECT_EQ(grey[pixels], 0xA5);
    // 16-bit output keeps the low 16 bits.
    std::vector<uint8_t> wide(6 * pixels + 4, 0xA5);
    EmitColourLine16(planes[0].data(), planes[1].data(), planes[2].data(), pixels, true, wide.data());
    EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.begin() + 6 * pixels),
              ReferenceNativeLine(Mode::Colour, planes[0], planes[1], planes[2], true, true, t));
    EXPECT_EQ(wide[6 * pixels], 0xA5);
  }
}

// Every vector level this processor has, from byte and from 32-bit planes,
// with identity and with shuffled tables, at widths around each level's
// step (16, 32, 64 pixels): the plain reference's bytes, nothing past them.
TEST(EmitEquivalence, EveryVectorLevelMatchesThePlainReference) {
  Tables shuffled;
  Tables identity;
  std::mt19937 random(7);
  for (int v = 0; v < 256; ++v) identity.red[v] = identity.green[v] = identity.blue[v] = static_cast<uint8_t>(v);
  for (uint8_t* table : {shuffled.red, shuffled.green, shuffled.blue}) {
    for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v);
    std::shuffle(table, table + 256, random);
  }
  std::vector<SimdLevel> levels;
  for (SimdLevel level : {SimdLevel::Generic, SimdLevel::Ssse3, SimdLevel::Avx2, SimdLevel::Avx512Vbmi})
    if (level <= CpuSimdLevel()) levels.push_back(level);
  for (const uint32_t pixels : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 127u, 200u, 5100u}) {
    // Samples with bits above the low byte, as malformed data leaves them.
    std::vector<uint32_t> planes[3];
    std::vector<uint8_t> bytes[3];
    for (int c = 0; c < 3; ++c) {
      for (uint32_t p = 0; p < pixels; ++p) {
        const uint32_t sample = static_cast<uint32_t>(random());
        planes[c].push_back(sample % 3 == 0 ? sample : sample & 0xFF);
        bytes[c].push_back(static_cast<uint8_t>(sample));
      }
    }
    std::vector<uint32_t> byteSamples[3];
    for (int c = 0; c < 3; ++c) byteSamples[c].assign(bytes[c].begin(), bytes[c].end());
    for (const bool redFirst : {false, true}) {
      for (const Tables* t : {&identity, &shuffled}) {
        const EmitTables tables{redFirst ? t->red : t->blue, t->green, redFirst ? t->blue : t->red};
        const EmitTables* mapping = t == &identity ? nullptr : &tables;
        const int first = redFirst ? 0 : 2, third = redFirst ? 2 : 0;
        const auto fromWords = ReferenceNativeLine(Mode::Colour, planes[0], planes[1], planes[2], false, redFirst, *t);
        const auto fromBytes =
            ReferenceNativeLine(Mode::Colour, byteSamples[0], byteSamples[1], byteSamples[2], false, redFirst, *t);
        for (const SimdLevel level : levels) {
          SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << ", " << pixels << " pixels, "
                                          << (redFirst ? "red" : "blue") << " first, "
                                          << (mapping == nullptr ? "identity" : "shuffled") << " tables");
          std::vector<uint8_t> out(3 * pixels + 8, 0xA5);
          EmitColourWords8(level, planes[first].data(), planes[1].data(), planes[third].data(), mapping, pixels,
                           out.data());
          EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3 * pixels), fromWords);
          EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3 * pixels, out.end()), std::vector<uint8_t>(8, 0xA5));
          std::fill(out.begin(), out.end(), 0xA5);
          EmitColourBytes8(level, bytes[first].data(), bytes[1].data(), bytes[third].data(), mapping, pixels,
                           out.data());
          EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3 * pixels), fromBytes);
          EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3 * pixels, out.end()), std::vector<uint8_t>(8, 0xA5));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelto
