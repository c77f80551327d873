// The scanning path's inner loops on chart lines from the simulated
// scanner's encoder, each beside its baseline in the same run:
//   - the compressed decoder (8- and 12-bit) beside a bit-by-bit decoder;
//   - the line engine (colour 8-bit at 5100 pixels with three different
//     tables and with identity tables, grey, 16-bit, line art) beside a
//     plain copy of the same output bytes;
//   - the zoom at 300 per inch beside a plain copy of its output bytes.
// Every benchmark reports bytes per second: stream bytes for the decoders,
// output bytes for the rest.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "api/library.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/compressed_line.h"
#include "scan/data_block.h"
#include "scan/line_acquisition.h"
#include "scan/line_engine.h"
#include "scan/scan_state.h"
#include "scan/zoom.h"
#include "sim/document.h"
#include "sim/stream_encoder.h"
#include "sim/stream_reference_decoder.h"

namespace {

using namespace zelto;

constexpr int kChartRows[] = {0, 900, 1700, 2500, 3100, 3800, 4500, 5500, 6000};
constexpr int kLinePixels = 5100;

const sim::Document& Chart() {
  static const sim::Document chart = sim::Document::Chart();
  return chart;
}

std::vector<uint16_t> ChartPlane(int channel, int y, bool twelveBit) {
  std::vector<uint16_t> plane(kLinePixels);
  for (int x = 0; x < kLinePixels; ++x) {
    const uint16_t v = Chart().Sample(channel, x, y);
    plane[static_cast<size_t>(x)] = twelveBit ? static_cast<uint16_t>(v * 16 + ((x * 7 + y) % 16)) : v;
  }
  return plane;
}

// The stream of the chart rows, three planes a line, and the planes' counts.
struct EncodedChart {
  std::vector<uint8_t> bytes;
  int lines = 0;
};

EncodedChart EncodeChart(sim::LineFormat format, bool twelveBit, int planes) {
  EncodedChart out;
  for (int y : kChartRows) {
    for (int c = 0; c < planes; ++c) {
      const std::vector<uint16_t> plane = ChartPlane(c, y, twelveBit);
      sim::AppendLine(out.bytes, plane.data(), kLinePixels, format);
    }
    ++out.lines;
  }
  return out;
}

// Points the data block at `bytes` from its start.
void ServeFrom(std::vector<uint8_t>& bytes) {
  g_library.scan.dataBlock.data = bytes.data();
  g_library.scan.dataBlock.blockSize = static_cast<uint32_t>(bytes.size());
  g_library.scan.dataBlock.blockPos = 0;
}

// Three different tables, so that the engine takes its look-up path.
void DistinctTables() {
  for (int v = 0; v < 256; ++v) {
    g_library.scan.tables.redTable[v] = static_cast<uint8_t>(255 - v);
    g_library.scan.tables.greenTable[v] = static_cast<uint8_t>(v);
    g_library.scan.tables.blueTable[v] = static_cast<uint8_t>(v ^ 0x55);
  }
}

// ---------------------------------------------------------------------------
// Decoder

void Decoder(benchmark::State& state, bool twelveBit) {
  EncodedChart chart = EncodeChart(twelveBit ? sim::LineFormat::Compressed12 : sim::LineFormat::Compressed8,
                                   twelveBit, 3);
  std::vector<uint32_t> plane(kLinePixels + 5);
  const int planes = chart.lines * 3;
  for (auto _ : state) {
    ServeFrom(chart.bytes);
    for (int p = 0; p < planes; ++p) DecodeCompressedLine(g_library.scan.stream, plane.data(), kLinePixels, twelveBit ? 1 : 0);
    benchmark::DoNotOptimize(plane.data());
    benchmark::ClobberMemory();
  }
  if (g_library.scan.dataBlock.blockPos != chart.bytes.size()) state.SkipWithError("decoder lost its place");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chart.bytes.size()));
  g_library.scan.dataBlock = DataBlock{};
}

void BitByBitDecoder(benchmark::State& state, bool twelveBit) {
  EncodedChart chart = EncodeChart(twelveBit ? sim::LineFormat::Compressed12 : sim::LineFormat::Compressed8,
                                   twelveBit, 3);
  std::vector<uint32_t> plane(kLinePixels + 5);
  const int planes = chart.lines * 3;
  for (auto _ : state) {
    size_t at = 0;
    for (int p = 0; p < planes; ++p)
      at += sim::DecodeLineBitByBit(chart.bytes.data() + at, chart.bytes.size() - at, kLinePixels,
                                    twelveBit, plane.data());
    benchmark::DoNotOptimize(plane.data());
    benchmark::ClobberMemory();
    if (at != chart.bytes.size()) state.SkipWithError("reference decoder lost its place");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chart.bytes.size()));
}

void BM_Decoder8(benchmark::State& state) { Decoder(state, false); }
void BM_Decoder12(benchmark::State& state) { Decoder(state, true); }
void BM_BitByBitDecoder8(benchmark::State& state) { BitByBitDecoder(state, false); }
void BM_BitByBitDecoder12(benchmark::State& state) { BitByBitDecoder(state, true); }
BENCHMARK(BM_Decoder8);
BENCHMARK(BM_BitByBitDecoder8);
BENCHMARK(BM_Decoder12);
BENCHMARK(BM_BitByBitDecoder12);

// A chain of table probes alone over the chart's 12-bit stream: the window
// of `kBits` bits, the probe of its length, the shift and the refill, and
// nothing else (no values, no line ends). `lengths` has 2^kBits entries. The
// counters give the probes and the time of one.
template <uint32_t kBits>
void LengthChain(benchmark::State& state, const uint8_t* lengths, const char* countName, const char* timeName) {
  const EncodedChart chart = EncodeChart(sim::LineFormat::Compressed12, true, 3);
  const uint8_t* const last = chart.bytes.data() + chart.bytes.size() - 8;
  uint64_t probes = 0;
  for (auto _ : state) {
    const uint8_t* at = chart.bytes.data();
    uint64_t value;
    std::memcpy(&value, at, 8);
    uint64_t buffer = __builtin_bswap64(value);
    at += 7;
    uint32_t held = 56;
    probes = 0;
    uint32_t window = static_cast<uint32_t>(buffer >> (64 - kBits));
    while (at <= last) {
      // The next window from the shifted buffer, before the refill, as the
      // decoder takes it.
      const uint32_t length = lengths[window];
      const uint64_t shifted = buffer << length;
      held -= length;
      window = static_cast<uint32_t>(shifted >> (64 - kBits));
      std::memcpy(&value, at, 8);
      buffer = shifted | (__builtin_bswap64(value) >> held);
      at += (63 - held) >> 3;
      held |= 56;
      ++probes;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chart.bytes.size()));
  state.counters[countName] = static_cast<double>(probes);
  state.counters[timeName] = benchmark::Counter(static_cast<double>(probes), benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
}

// The fast path's step-to-step chain alone (a long word or a marker counts
// as 12 bits). A decoder of one table probe a step cannot go below this.
void BM_DecoderStepChain12(benchmark::State& state) {
  uint8_t lengths[kDecodeWindows];
  for (uint32_t w = 0; w < kDecodeWindows; ++w) lengths[w] = FastStepOf(w).length == 0 ? 12 : FastStepOf(w).length;
  LengthChain<12>(state, lengths, "steps", "step_ns");
}
BENCHMARK(BM_DecoderStepChain12);

// The 12-bit word reading's chain alone: the wide window and the probe of
// its word pair's length.
void BM_DecoderPairChain12(benchmark::State& state) {
  std::vector<uint8_t> lengths(kPairWindows);
  for (uint32_t w = 0; w < kPairWindows; ++w) lengths[w] = static_cast<uint8_t>(PairEntryOf(w).length == 0 ? 12 : PairEntryOf(w).length);
  LengthChain<kPairBits>(state, lengths.data(), "probes", "probe_ns");
}
BENCHMARK(BM_DecoderPairChain12);

// ---------------------------------------------------------------------------
// Line engine

enum class EngineMode { Colour8, Colour8Identity, Grey8, Colour16, LineArt };

struct EngineSetup {
  std::vector<uint8_t> stream;
  uint32_t lines = 0;
  uint32_t outputLineBytes = 0;
};

EngineSetup SetUpEngine(EngineMode mode) {
  EngineSetup s;
  g_library.chip.settings = ScanSettings{};
  g_library.scan.reading = ReadingState{};
  DistinctTables();
  if (mode == EngineMode::Colour8Identity) {
    LookupTables& t = g_library.scan.tables;
    for (int v = 0; v < 256; ++v) t.redTable[v] = t.greenTable[v] = t.blueTable[v] = static_cast<uint8_t>(v);
  }
  const uint32_t pixels = kLinePixels;
  g_library.chip.settings.linePixels = pixels;
  g_library.scan.reading.colourDelay = 4;
  g_library.scan.reading.ringIndex = 8;
  switch (mode) {
    case EngineMode::Colour8:
    case EngineMode::Colour8Identity:
    case EngineMode::Colour16: {
      const bool twelve = mode == EngineMode::Colour16;
      g_library.chip.settings.colourCode = kColourCodeColour;
      g_library.chip.settings.lineBytes = 3 * pixels;
      g_library.chip.settings.engineFlags = static_cast<uint16_t>(kFlagRedFirst | (twelve ? kFlagTwelveBit : 0));
      g_library.scan.reading.sixteenBitOutput = twelve ? 1 : 0;
      s.stream = EncodeChart(twelve ? sim::LineFormat::Plain12 : sim::LineFormat::Plain8, twelve, 3).bytes;
      s.lines = static_cast<uint32_t>(std::size(kChartRows));
      s.outputLineBytes = 3 * pixels * (twelve ? 2 : 1);
      break;
    }
    case EngineMode::Grey8:
      g_library.chip.settings.colourCode = kColourCodeGrey;
      g_library.chip.settings.lineBytes = pixels;
      s.stream = EncodeChart(sim::LineFormat::Plain8, false, 1).bytes;
      s.lines = static_cast<uint32_t>(std::size(kChartRows));
      s.outputLineBytes = pixels;
      break;
    case EngineMode::LineArt: {
      g_library.chip.settings.colourCode = kColourCodeLineArt;
      g_library.chip.settings.lineBytes = (pixels - 1) / 8 + 1;
      for (int y : kChartRows) {
        for (uint32_t b = 0; b < g_library.chip.settings.lineBytes; ++b) {
          uint8_t byte = 0;
          for (uint32_t bit = 0; bit < 8; ++bit)
            byte = static_cast<uint8_t>((byte << 1) | (Chart().Sample(1, static_cast<int>(b * 8 + bit), y) < 128));
          s.stream.push_back(byte);
        }
      }
      s.lines = static_cast<uint32_t>(std::size(kChartRows));
      s.outputLineBytes = g_library.chip.settings.lineBytes;
      break;
    }
  }
  return s;
}

void LineEngine(benchmark::State& state, EngineMode mode) {
  EngineSetup s = SetUpEngine(mode);
  std::vector<uint8_t> out(static_cast<size_t>(s.lines) * s.outputLineBytes);
  for (auto _ : state) {
    ServeFrom(s.stream);
    if (ReadNativeLines(g_library.scan, out.data(), s.lines) != ReadResult::Done) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
  g_library.scan.dataBlock = DataBlock{};
}

void CopyOfOutput(benchmark::State& state, EngineMode mode) {
  EngineSetup s = SetUpEngine(mode);
  std::vector<uint8_t> source(static_cast<size_t>(s.lines) * s.outputLineBytes, 0x3C);
  std::vector<uint8_t> out(source.size());
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_LineEngineColour8(benchmark::State& state) { LineEngine(state, EngineMode::Colour8); }
void BM_LineEngineColour8Identity(benchmark::State& state) { LineEngine(state, EngineMode::Colour8Identity); }
void BM_CopyColour8(benchmark::State& state) { CopyOfOutput(state, EngineMode::Colour8); }
void BM_LineEngineGrey8(benchmark::State& state) { LineEngine(state, EngineMode::Grey8); }
void BM_CopyGrey8(benchmark::State& state) { CopyOfOutput(state, EngineMode::Grey8); }
void BM_LineEngineColour16(benchmark::State& state) { LineEngine(state, EngineMode::Colour16); }
void BM_CopyColour16(benchmark::State& state) { CopyOfOutput(state, EngineMode::Colour16); }
void BM_LineEngineLineArt(benchmark::State& state) { LineEngine(state, EngineMode::LineArt); }
void BM_CopyLineArt(benchmark::State& state) { CopyOfOutput(state, EngineMode::LineArt); }
BENCHMARK(BM_LineEngineColour8);
BENCHMARK(BM_LineEngineColour8Identity);
BENCHMARK(BM_CopyColour8);
BENCHMARK(BM_LineEngineGrey8);
BENCHMARK(BM_CopyGrey8);
BENCHMARK(BM_LineEngineColour16);
BENCHMARK(BM_CopyColour16);
BENCHMARK(BM_LineEngineLineArt);
BENCHMARK(BM_CopyLineArt);

// ---------------------------------------------------------------------------
// Zoom at 300 per inch: colour, full width (2550 output pixels), source lines
// at 350 per inch (2975 pixels), interpolated from two chart rows.

constexpr uint32_t kZoomOutputPixels = 2550;
constexpr uint32_t kZoomSourcePixels = (kZoomOutputPixels * 350 / 300) & ~3u;

std::vector<uint8_t> SourceLine350(int y) {
  std::vector<uint8_t> line(3 * kZoomSourcePixels);
  for (uint32_t x = 0; x < kZoomSourcePixels; ++x)
    for (int c = 0; c < 3; ++c)
      line[3 * x + c] = Chart().Sample(c, static_cast<int>(x * 600 / 350), y);
  return line;
}

void BM_Zoom300(benchmark::State& state) {
  const std::vector<uint8_t> upper = SourceLine350(1700), lower = SourceLine350(1702);
  std::vector<uint8_t> out(3 * kZoomOutputPixels);
  const double s = 300.0 / 350.0;
  double fy = 0.0;
  for (auto _ : state) {
    InterpolateLine(upper.data(), lower.data(), kZoomSourcePixels, 3, false, s, fy, kZoomOutputPixels,
                    out.data());
    fy = fy > 0.8 ? 0.0 : fy + 1.0 / 6.0;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_CopyZoom300(benchmark::State& state) {
  const std::vector<uint8_t> source(3 * kZoomOutputPixels, 0x3C);
  std::vector<uint8_t> out(source.size());
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Zoom300);
BENCHMARK(BM_CopyZoom300);

}  // namespace

BENCHMARK_MAIN();
