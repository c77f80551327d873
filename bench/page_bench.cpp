// A whole letter page (8.5 x 11 inches) at 600 per inch in colour, pulled
// through LD_ReadScan as a host pulls it, 64 lines a call. The device is the
// simulated scanner's still-image driver endpoint behind an in-process
// device handle: every register access and every 61440-byte stream block
// goes through the platform layer, the port protocol and the simulated
// bridge and controller, but no socket and no thread. The controller's image
// stream is a band of chart rows encoded by the simulator's stream encoder
// beforehand and served again and again, so producing the stream costs a
// copy: the figures are the library's work plus the copies and bookkeeping
// of the simulated driver.
//
// Each page is a real scan request: LD_SetScanParameter runs the whole scan
// start on the simulated scanner's own image stream (not timed); then the
// stream is handed over to the band and only the LD_ReadScan calls for the
// page's lines are timed. Counters:
//   - bytes_per_second: output bytes delivered to the host;
//   - page_cpu_seconds: CPU seconds per page (the benchmark runs on the
//     calling thread only, so CPU time is the library's and the simulator's);
//   - peak_rss_mb and rss_before_scan_mb: the process's peak resident size
//     after the pages (getrusage) and its resident size once the scanner is
//     open and calibrated, before the first page's scan request;
//   - library_allocations_per_page: platform allocations made while the
//     page was read (0: nothing is allocated per line).
// The LibraryOnly variant starts the scan in the same way but then fills
// each data block straight from the band through the data block's test
// seam, one copy a block as a device's transfer would make: no register
// polls, no port protocol and no simulated driver, so its figure is the
// library's own work.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "api/library.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"
#include "scan/line_engine.h"
#include "scan/scan_state.h"
#include "sim/document.h"
#include "sim/engine.h"
#include "sim/simulated_scanner.h"
#include "sim/stream_encoder.h"
#include "tests/support/in_process_sim.h"
#include "zeltold.h"

namespace {

using namespace zelto;

constexpr uint32_t kPagePixels = 5100;  // 8.5 inches at 600 per inch
constexpr uint32_t kPageLines = 6600;   // 11 inches at 600 per inch
constexpr uint32_t kLinesPerCall = 64;
constexpr int kBandRows = 96;           // distinct chart rows in the stream

double ResidentMegabytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A sensor-like sample: the chart's value with a little deterministic noise,
// so that compressed lines carry the short differences a real sensor gives.
uint16_t NoisySample(const sim::Document& chart, int channel, int x, int y) {
  const int v = chart.Sample(channel, x % chart.Width600(), y % chart.Height600());
  const uint32_t hash = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u) ^
                        (static_cast<uint32_t>(channel) * 97u);
  const int noisy = v + static_cast<int>((hash >> 13) % 3) - 1;
  return static_cast<uint16_t>(noisy < 0 ? 0 : noisy > 255 ? 255 : noisy);
}

// The stream of kBandRows chart rows spread over the page, three planes a
// row, in the given format.
std::vector<uint8_t> EncodeBand(sim::LineFormat format) {
  const sim::Document chart = sim::Document::Chart();
  std::vector<uint8_t> stream;
  std::vector<uint16_t> plane(kPagePixels);
  for (int row = 0; row < kBandRows; ++row) {
    const int y = row * static_cast<int>(kPageLines) / kBandRows;
    for (int channel = 0; channel < 3; ++channel) {
      for (uint32_t x = 0; x < kPagePixels; ++x) plane[x] = NoisySample(chart, channel, static_cast<int>(x), y);
      sim::AppendLine(stream, plane.data(), static_cast<int>(kPagePixels), format);
    }
  }
  return stream;
}

// Serves `band` over and over, from wherever the last read stopped.
sim::StreamSource EndlessBand(std::shared_ptr<const std::vector<uint8_t>> band) {
  auto position = std::make_shared<size_t>(0);
  sim::StreamSource source;
  source.read = [band, position](uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
      const size_t run = std::min(length - done, band->size() - *position);
      std::memcpy(out + done, band->data() + *position, run);
      done += run;
      *position = (*position + run) % band->size();
    }
    return length;
  };
  return source;
}

// The band served through the data block's test seam (a plain function,
// hence the file-scope state): one copy into the block, nothing else.
const std::vector<uint8_t>* g_directBand = nullptr;
size_t g_directPosition = 0;
uint32_t FillFromBand(uint8_t* block, uint32_t size) {
  const std::vector<uint8_t>& band = *g_directBand;
  size_t done = 0;
  while (done < size) {
    const size_t run = std::min<size_t>(size - done, band.size() - g_directPosition);
    std::memcpy(block + done, band.data() + g_directPosition, run);
    done += run;
    g_directPosition = (g_directPosition + run) % band.size();
  }
  return 1;
}

// The simulated scanner, its in-process device and an open scanner.
class PageRig {
 public:
  explicit PageRig(sim::LineFormat format) {
    setenv("ZELTO_OS_VERSION", "win2k", 1);
    setenv("ZELTO_REGISTRY", "/nonexistent/zelto-bench.reg", 1);
    scanner_.trace().SetLimit(0);
    band_ = std::make_shared<const std::vector<uint8_t>>(EncodeBand(format));
    device_ = std::make_unique<simtest::InProcessEndpoint>(scanner_, sim::EndpointKind::StillImage);
    {
      auto lock = scanner_.Lock();
      sim::OpticsConfig config = scanner_.controller().optics.config();
      config.noise = false;
      scanner_.controller().optics.Configure(config);
    }
    // Opened, lamp on and the front end calibrated, as a host does before
    // its first scan.
    open_ = LD_SetIOHandle(reinterpret_cast<void*>(device_->handle()), 1) == 1 && LD_OpenScanner() == 1 &&
            LD_LampOn() == 1 && LD_DeviceInit() == 1;
  }
  ~PageRig() {
    if (open_) LD_CloseScanner();
    LD_ClearIOHandle();
  }
  bool open() const { return open_; }

  // Starts a scan of the page through LD_SetScanParameter on the simulated
  // scanner's own image stream (reference search, shading, engine start and
  // the pre-load all happen there), then hands the stream over to the band.
  bool StartPage(bool compressed, bool direct) {
    scanner_.controller().engine.SetStreamSource(scanner_.controller().imageStream.Source());
    ScanParameterBlock block;
    std::memset(&block, 0, sizeof block);
    block.PixelLeft = 0;
    block.PixelTop = 0;
    block.PixelWidth = kPagePixels / 2;  // 1/300 inch
    block.PixelHeight = kPageLines / 2;
    block.BytesPerLine = 3 * kPagePixels;
    block.ScanMode = 1;
    block.ScanFunc = compressed ? 1 : 0;
    block.ScanResol = 600;
    for (int v = 0; v < 256; ++v) {
      // Distinct tables, as a host's gamma would give.
      block.RedTable[v] = static_cast<uint8_t>(255 - v);
      block.GreenTable[v] = static_cast<uint8_t>(v);
      block.BlueTable[v] = static_cast<uint8_t>((v * 7) & 0xFF);
    }
    block.GrayChnel = 1;
    if (LD_SetScanParameter(&block) != 1) {
      uint32_t code = 0;
      LD_GetScannerStatus(&code);
      std::fprintf(stderr, "LD_SetScanParameter failed with code %u\n", static_cast<unsigned>(code));
      return false;
    }
    if ((g_library.scan.reading.compressionFlag == 1) != compressed) return false;
    scanner_.controller().engine.SetStreamSource(EndlessBand(band_));
    if (direct) {
      g_directBand = band_.get();
      g_directPosition = 0;
      test::SetBlockSource(FillFromBand);
    }
    return true;
  }

 private:
  sim::SimulatedScanner scanner_{};
  std::unique_ptr<simtest::InProcessEndpoint> device_;
  std::shared_ptr<const std::vector<uint8_t>> band_;
  bool open_ = false;
};

void PageColour600(benchmark::State& state, sim::LineFormat format, bool direct = false) {
  const bool compressed = format == sim::LineFormat::Compressed8;
  PageRig rig(format);
  if (!rig.open()) {
    state.SkipWithError("the simulated scanner did not open and calibrate");
    return;
  }
  const uint32_t lineBytes = 3 * kPagePixels;
  std::vector<uint8_t> buffer(static_cast<size_t>(lineBytes) * kLinesPerCall);
  const double rssBefore = ResidentMegabytes();
  uint64_t allocations = 0;
  uint64_t pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool started = rig.StartPage(compressed, direct);
    platform::test::ResetAllocationCount();
    state.ResumeTiming();
    if (!started) {
      state.SkipWithError("scan set-up failed");
      break;
    }
    for (uint32_t line = 0; line < kPageLines; line += kLinesPerCall) {
      const uint32_t count = std::min(kLinesPerCall, kPageLines - line);
      if (LD_ReadScan(buffer.data(), count) != 1) {
        state.SkipWithError("LD_ReadScan failed");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    state.PauseTiming();
    allocations += platform::test::AllocationCount();
    test::SetBlockSource(nullptr);
    LD_StopScan();
    ++pages;
    state.ResumeTiming();
  }
  const double pageBytes = static_cast<double>(lineBytes) * kPageLines;
  state.SetBytesProcessed(static_cast<int64_t>(pageBytes * static_cast<double>(state.iterations())));
  state.counters["page_cpu_seconds"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
  state.counters["peak_rss_mb"] = PeakResidentMegabytes();
  state.counters["rss_before_scan_mb"] = rssBefore;
  state.counters["library_allocations_per_page"] =
      pages > 0 ? static_cast<double>(allocations) / static_cast<double>(pages) : 0;
}

void BM_PageColour600Plain(benchmark::State& state) { PageColour600(state, sim::LineFormat::Plain8); }
void BM_PageColour600Compressed(benchmark::State& state) {
  PageColour600(state, sim::LineFormat::Compressed8);
}
void BM_PageColour600CompressedLibraryOnly(benchmark::State& state) {
  PageColour600(state, sim::LineFormat::Compressed8, true);
}
BENCHMARK(BM_PageColour600Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageColour600Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageColour600CompressedLibraryOnly)->Unit(benchmark::kMillisecond);

}  // namespace
