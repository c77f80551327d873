// How fast each encoder turns scanned rows into its format, on a band of
// the test chart at 600 pixels per inch (colour unless the name says grey or
// line art) with a scanner's sensor noise (plus or minus 2) on every
// sample; the output goes to a callback that only counts it. Bytes per
// second are input bytes; "ratio" is output over input.
//
// BM_PngPage/R/T writes one inch of a colour page at R pixels per inch with T
// compressing threads; BM_PngLibpng/R writes the same rows straight through
// libpng (one thread), the single-threaded writer it replaces, for the
// speed-up and the size in one run: scripts/bench-png.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <map>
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

// One inch of the chart (600 lines at 600 per inch) at `resolution`: a 300
// per inch row takes every other pixel and line, a 1200 per inch one each
// pixel and line twice (with noise of its own).
Band MakeBand(unsigned channels, unsigned bits, unsigned resolution = 600) {
  const sim::Document chart = sim::Document::Chart();
  Band band;
  const uint32_t lines = kLines * resolution / 600;
  band.info = {static_cast<uint32_t>(chart.Width600()) * resolution / 600, lines, channels, bits, resolution};
  const size_t rowBytes = host::RowBytes(band.info);
  band.rows.assign(rowBytes * lines, 0);
  std::vector<uint8_t> rgb600(size_t{static_cast<uint32_t>(chart.Width600())} * 3);
  std::vector<uint8_t> rgb(size_t{band.info.width} * 3);
  uint32_t random = 12345;
  auto noisy = [&](uint8_t v) {
    random = random * 1664525u + 1013904223u;
    const int n = static_cast<int>(v) + static_cast<int>((random >> 24) % 5) - 2;
    return static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
  };
  for (uint32_t y = 0; y < lines; ++y) {
    chart.Row(kFirstLine + static_cast<int>(y * 600 / resolution), rgb600.data());
    for (uint32_t x = 0; x < band.info.width; ++x) {
      std::memcpy(&rgb[size_t{x} * 3], &rgb600[size_t{x * 600 / resolution} * 3], 3);
    }
    uint8_t* row = band.rows.data() + y * rowBytes;
    for (uint32_t x = 0; x < band.info.width; ++x) {
      const uint8_t* p = &rgb[size_t{x} * 3];
      if (bits == 1) {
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

void Encode(benchmark::State& state, host::ImageFormat format, const Band& band, int pngLevel,
            unsigned pngThreads = 0) {
  host::EncoderOptions options;
  options.pngLevel = pngLevel;
  options.pngThreads = pngThreads;
  size_t written = 0;
  for (auto _ : state) {
    written = 0;
    auto sink = host::CallbackSink([&](const uint8_t*, size_t n) {
      written += n;
      return true;
    });
    auto encoder = host::CreateImageEncoder(format, std::move(sink), options);
    std::string error;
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

const Band& ColourAt(unsigned resolution) {
  static std::map<unsigned, Band> bands;
  auto found = bands.find(resolution);
  if (found == bands.end()) found = bands.emplace(resolution, MakeBand(3, 8, resolution)).first;
  return found->second;
}

// BM_Png/LEVEL/THREADS at 600 per inch.
void BM_Png(benchmark::State& state) {
  Encode(state, host::ImageFormat::Png, Colour(), static_cast<int>(state.range(0)),
         static_cast<unsigned>(state.range(1)));
}
BENCHMARK(BM_Png)
    ->ArgsProduct({{0, 1, 3, 6, 9}, {1, 3}})
    ->ArgNames({"level", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PngPage(benchmark::State& state) {
  Encode(state, host::ImageFormat::Png, ColourAt(static_cast<unsigned>(state.range(0))), 6,
         static_cast<unsigned>(state.range(1)));
}
BENCHMARK(BM_PngPage)
    ->ArgsProduct({{300, 600, 1200}, {1, 3}})
    ->ArgNames({"dpi", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same rows through libpng alone, as one page was written before the
// bands: the reference for speed and size.
void LibpngWrite(const Band& band, int level, size_t* written) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *written = 0;
    return;
  }
  png_set_write_fn(png, written, [](png_structp p, png_bytep, png_size_t n) {
    *static_cast<size_t*>(png_get_io_ptr(p)) += n;
  }, [](png_structp) {});
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, band.info.width, band.info.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const auto perMetre = static_cast<png_uint_32>(band.info.resolution / 0.0254 + 0.5);
  png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const size_t rowBytes = host::RowBytes(band.info);
  for (uint32_t y = 0; y < band.info.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(band.rows.data() + y * rowBytes));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

void Libpng(benchmark::State& state, const Band& band, int level) {
  size_t written = 0;
  for (auto _ : state) {
    written = 0;
    LibpngWrite(band, level, &written);
    if (written == 0) state.SkipWithError("libpng failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * band.rows.size()));
  state.counters["ratio"] = static_cast<double>(written) / static_cast<double>(band.rows.size());
}
void BM_PngLibpng(benchmark::State& state) {
  Libpng(state, ColourAt(static_cast<unsigned>(state.range(0))), 6);
}
BENCHMARK(BM_PngLibpng)->ArgName("dpi")->Arg(300)->Arg(600)->Arg(1200)->Unit(benchmark::kMillisecond);
// BM_PngLibpngLevel/LEVEL at 600 per inch.
void BM_PngLibpngLevel(benchmark::State& state) { Libpng(state, Colour(), static_cast<int>(state.range(0))); }
BENCHMARK(BM_PngLibpngLevel)->ArgName("level")->Arg(0)->Arg(1)->Arg(3)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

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
