// Resampling beside a plain copy of the same output bytes: lines kept and
// dropped at 200 per inch (from native 300), and native 600 per inch lines
// widened to 1200 and to 800 per inch (ExpandLine), colour 8-bit at full
// width. Bytes per second are output bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "api/library.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/data_block.h"
#include "scan/resampling.h"
#include "scan/scan_state.h"
#include "sim/document.h"
#include "sim/stream_encoder.h"

namespace {

using namespace zelto;

// The function-local static builds the chart on the first call and then shares it. The callers
// here sample it only while preparing input, before their timed loops.
const sim::Document& Chart() {
  static const sim::Document chart = sim::Document::Chart();
  return chart;
}

// Fills three tables that differ from one another: inverted, identity and bits flipped by 0x55.
// For example, v = 1 gives 254, 1 and 84. They stay in the global library state after the
// benchmark that set them.
void SetTables() {
  for (int v = 0; v < 256; ++v) {
    g_library.scan.tables.redTable[v] = static_cast<uint8_t>(255 - v);
    g_library.scan.tables.greenTable[v] = static_cast<uint8_t>(v);
    g_library.scan.tables.blueTable[v] = static_cast<uint8_t>(v ^ 0x55);
  }
}

// A native 600 per inch colour line of the chart as the line buffer holds it.
std::vector<uint8_t> NativeColourLine(uint32_t pixels, int y) {
  std::vector<uint8_t> line(3 * pixels);
  // Samples are interleaved by pixel, so channel 1 of pixel 2 lands in byte 7.
  for (uint32_t x = 0; x < pixels; ++x)
    for (int c = 0; c < 3; ++c) line[3 * x + c] = Chart().Sample(c, static_cast<int>(x), y);
  return line;
}

// Prepares the global reading state by hand and times ExpandLine alone. The native line is sampled
// once, before the loop.
void Widen(benchmark::State& state, uint32_t resolution) {
  constexpr uint32_t kNativePixels = 5100;
  // Multiplying before dividing keeps the fraction: 5100 * 800 / 600 is 6800, whereas 800 / 600
  // taken first would truncate to 1.
  const uint32_t width = kNativePixels * resolution / 600;
  std::vector<uint8_t> native = NativeColourLine(kNativePixels, 1700);
  std::vector<uint8_t> out(3 * width);
  // The library state is global and shared by the benchmarks, so it starts from defaults and takes
  // only the fields set here.
  g_library.chip.settings = ScanSettings{};
  g_library.chip.settings.colourCode = kColourCodeColour;
  g_library.chip.settings.linePixels = kNativePixels;
  g_library.scan.reading = ReadingState{};
  g_library.scan.reading.scanResolution = static_cast<uint16_t>(resolution);
  g_library.scan.reading.outputPixels = width;
  // The state borrows this local vector's storage, so the vector must stay alive and unresized
  // until the reset after the loop.
  g_library.scan.reading.lineBuffer = native.data();
  g_library.scan.reading.lineBufferBytes = static_cast<uint32_t>(native.size());
  for (auto _ : state) {
    ExpandLine(g_library.scan, out.data(), 0);
    benchmark::DoNotOptimize(out.data());
    // With DoNotOptimize, this makes the compiler treat the output as used, so the writes can't be
    // dropped.
    benchmark::ClobberMemory();
  }
  g_library.scan.reading = ReadingState{};
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

// The byte count must equal the output size of the benchmark it is compared with, or the two rates
// describe different work.
void CopyOf(benchmark::State& state, size_t bytes) {
  const std::vector<uint8_t> source(bytes, 0x3C);
  std::vector<uint8_t> out(bytes);
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Widen1200(benchmark::State& state) { Widen(state, 1200); }
// 10200 is Widen's output width at 1200: 5100 * 1200 / 600.
void BM_CopyWiden1200(benchmark::State& state) { CopyOf(state, 3 * 10200); }
void BM_Widen800(benchmark::State& state) { Widen(state, 800); }
void BM_CopyWiden800(benchmark::State& state) { CopyOf(state, 3 * 6800); }
BENCHMARK(BM_Widen1200);
BENCHMARK(BM_CopyWiden1200);
BENCHMARK(BM_Widen800);
BENCHMARK(BM_CopyWiden800);

// 200 per inch from native 300: nine raw colour lines (plain 8-bit, 1700
// pixels) read, six delivered.
void BM_Resample200(benchmark::State& state) {
  constexpr uint32_t kPixels = 1700;
  // Nine lines at 300 per inch cover the same height as six at 200: 9 * 200 / 300 = 6.
  constexpr uint32_t kRawLines = 9;
  std::vector<uint8_t> stream;
  std::vector<uint16_t> plane(kPixels);
  for (uint32_t line = 0; line < kRawLines; ++line)
    for (int c = 0; c < 3; ++c) {
      for (uint32_t x = 0; x < kPixels; ++x)
        plane[x] = Chart().Sample(c, static_cast<int>(x * 3), static_cast<int>(line * 200));
      // Each line goes in as three successive planes, not interleaved pixels. Samples come from
      // every third chart column, 0 to 5097, and every 200th row, 0 to 1600.
      sim::AppendLine(stream, plane.data(), static_cast<int>(kPixels), sim::LineFormat::Plain8);
    }
  g_library.chip.settings = ScanSettings{};
  g_library.chip.settings.colourCode = kColourCodeColour;
  g_library.chip.settings.linePixels = kPixels;
  g_library.chip.settings.lineBytes = 3 * kPixels;
  g_library.chip.settings.resolution = 300;
  SetTables();
  g_library.scan.reading = ReadingState{};
  g_library.scan.reading.scanResolution = 200;
  // Equal to linePixels, so the width is unchanged and only the number of lines differs.
  g_library.scan.reading.outputPixels = kPixels;
  g_library.scan.reading.colourDelay = 2;
  g_library.scan.reading.ringIndex = 4;
  std::vector<uint8_t> lineBuffer(3 * kPixels);
  g_library.scan.reading.lineBuffer = lineBuffer.data();
  g_library.scan.reading.lineBufferBytes = static_cast<uint32_t>(lineBuffer.size());
  std::vector<uint8_t> out(6 * 3 * kPixels);
  for (auto _ : state) {
    g_library.scan.dataBlock.data = stream.data();
    g_library.scan.dataBlock.blockSize = static_cast<uint32_t>(stream.size());
    // Each iteration rewinds the block and clears the accumulator, so every pass starts from the
    // same position and state instead of where the last one ended.
    g_library.scan.dataBlock.blockPos = 0;
    g_library.scan.reading.verticalAccumulator = 0;
    if (ReadResampledLines(g_library.scan, out.data(), 6) != ReadResult::Done) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Drops the pointers to the local stream and line buffer before those vectors are destroyed.
  g_library.scan.dataBlock = DataBlock{};
  g_library.scan.reading = ReadingState{};
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
// 6 * 3 * 1700 is 30600 bytes, the size of BM_Resample200's output.
void BM_CopyResample200(benchmark::State& state) { CopyOf(state, 6 * 3 * 1700); }
BENCHMARK(BM_Resample200);
BENCHMARK(BM_CopyResample200);

}  // namespace
