// How fast each encoder turns scanned rows into its format, on a band of
// the test chart at 600 pixels per inch (colour unless the name says grey or
// line art) with a scanner's sensor noise (plus or minus 2) on every
// sample; the output goes to a callback that only counts it. Bytes per
// second are input bytes; "ratio" is output over input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/document.h"
#include "tools/hostlib/image_encoder.h"

namespace {

constexpr uint32_t kLines = 600;  // one inch of the chart, across its patches
constexpr int kFirstLine = 1300;

struct Band {
  host::ImageInfo info;
  std::vector<uint8_t> rows;
};

// Builds the input once, outside the timing: chart rows are reduced to the asked format and packed
// one after another, rowBytes apart. One bit gives line art, one channel grey, anything else
// three-channel colour.
Band MakeBand(unsigned channels, unsigned bits) {
  const sim::Document chart = sim::Document::Chart();
  Band band;
  band.info = {static_cast<uint32_t>(chart.Width600()), kLines, channels, bits, 600};
  const size_t rowBytes = host::RowBytes(band.info);
  // The zero fill matters for line art, which only ever sets bits: a pixel left alone stays 0.
  band.rows.assign(rowBytes * kLines, 0);
  std::vector<uint8_t> rgb(size_t{band.info.width} * 3);
  // A fixed seed gives the same noise on each run, so ratios can be compared between runs.
  uint32_t random = 12345;
  auto noisy = [&](uint8_t v) {
    random = random * 1664525u + 1013904223u;
    // The top byte modulo 5 is 0 to 4, so the shift by 2 gives -2 to 2. The sum is kept as int
    // because it can leave the byte range: 1 - 2 is -1, stored as 0, and 254 + 2 is 256, stored as
    // 255.
    const int n = static_cast<int>(v) + static_cast<int>((random >> 24) % 5) - 2;
    return static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
  };
  for (uint32_t y = 0; y < kLines; ++y) {
    chart.Row(kFirstLine + static_cast<int>(y), rgb.data());
    uint8_t* row = band.rows.data() + y * rowBytes;
    for (uint32_t x = 0; x < band.info.width; ++x) {
      const uint8_t* p = &rgb[size_t{x} * 3];
      if (bits == 1) {
        // Dark pixels become 1 bits, leftmost pixel in the high bit: x = 10 sets 0x20 in row[1].
        // The green sample alone decides, without noise.
        if (p[1] < 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      } else if (channels == 1) {
        row[x] = noisy(p[1]);
      } else {
        row[3 * x] = noisy(p[0]);
        row[3 * x + 1] = noisy(p[1]);
        row[3 * x + 2] = noisy(p[2]);
      }
    }
  }
  return band;
}

void Encode(benchmark::State& state, host::ImageFormat format, const Band& band, int pngLevel) {
  host::EncoderOptions options;
  options.pngLevel = pngLevel;
  size_t written = 0;
  for (auto _ : state) {
    // Reset for each pass, so that the ratio below describes one encoding and not the sum of them.
    written = 0;
    auto sink = host::CallbackSink([&](const uint8_t*, size_t n) {
      written += n;
      return true;
    });
    auto encoder = host::CreateImageEncoder(format, std::move(sink), options);
    std::string error;
    // Each step runs only if those before it succeeded, so error keeps the text of the first
    // failure.
    bool ok = encoder->BeginPage(band.info, &error);
    ok = ok && encoder->WriteRows(band.rows.data(), band.info.height, &error);
    ok = ok && encoder->EndPage(&error) && encoder->Finish(&error);
    if (!ok) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * band.rows.size()));
  state.counters["ratio"] = static_cast<double>(written) / static_cast<double>(band.rows.size());
}

// The band is built on the first call and then shared. Callers pass it as an argument, so that
// work is done before the timed loop starts.
const Band& Colour() {
  static const Band band = MakeBand(3, 8);
  return band;
}
const Band& Grey() {
  static const Band band = MakeBand(1, 8);
  return band;
}
const Band& Lineart() {
  static const Band band = MakeBand(1, 1);
  return band;
}

void BM_Png(benchmark::State& state) {
  Encode(state, host::ImageFormat::Png, Colour(), static_cast<int>(state.range(0)));
}
// Each Arg is one PNG level, which BM_Png reads back through state.range(0).
BENCHMARK(BM_Png)->Arg(0)->Arg(1)->Arg(3)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_Jpeg(benchmark::State& state) { Encode(state, host::ImageFormat::Jpeg, Colour(), 6); }
BENCHMARK(BM_Jpeg)->Unit(benchmark::kMillisecond);
void BM_PdfColour(benchmark::State& state) { Encode(state, host::ImageFormat::Pdf, Colour(), 6); }
BENCHMARK(BM_PdfColour)->Unit(benchmark::kMillisecond);
void BM_PdfLineart(benchmark::State& state) { Encode(state, host::ImageFormat::Pdf, Lineart(), 6); }
BENCHMARK(BM_PdfLineart)->Unit(benchmark::kMillisecond);
void BM_TiffLineartG4(benchmark::State& state) { Encode(state, host::ImageFormat::Tiff, Lineart(), 6); }
BENCHMARK(BM_TiffLineartG4)->Unit(benchmark::kMillisecond);
void BM_TiffGrey(benchmark::State& state) { Encode(state, host::ImageFormat::Tiff, Grey(), 6); }
BENCHMARK(BM_TiffGrey)->Unit(benchmark::kMillisecond);
void BM_Pnm(benchmark::State& state) { Encode(state, host::ImageFormat::Pnm, Colour(), 6); }
BENCHMARK(BM_Pnm)->Unit(benchmark::kMillisecond);

}  // namespace
