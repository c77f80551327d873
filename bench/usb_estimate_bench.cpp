// What a colour page costs on a real USB 2.0 link, from the requests the
// library makes of the simulated scanner's still-image driver: each register
// request is one control transfer, each ReadFile/WriteFile one bulk transfer.
// One run per case (letter page, 8.5 x 11 inches, colour, 300 or 600 per
// inch, plain or compressed stream), in three phases:
//   - calibration: LD_DeviceInit (the front end's offsets and gains);
//   - scan start: LD_SetScanParameter (reference search, shading, engine
//     start, pre-load);
//   - data: LD_ReadScan for every line of the page, 64 lines a call.
// Counters per phase: *_control (control requests), *_bulk_mb (bulk bytes,
// 10^6), *_usb_s (estimated link time: control requests at 0.125 ms and bulk
// at 40 MB/s, and the slow end, control at 0.25 ms and bulk at 35 MB/s, as
// *_usb_slow_s). For the data phase also the CPU seconds of the library
// (lib_cpu_s: the LD_ReadScan calls less the time the simulated scanner
// spent producing its stream, sim_cpu_s; the simulated driver's small share
// of request handling stays in lib_cpu_s).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "sim/simulated_scanner.h"
#include "tests/support/in_process_sim.h"
#include "zeltold.h"

namespace {

using namespace zelto;

constexpr uint32_t kLinesPerCall = 64;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void Report(benchmark::State& state, const char* phase, const sim::TraceCounts& c) {
  const double control = static_cast<double>(c.controlCalls);
  const double bulk = static_cast<double>(c.readBytes + c.writeBytes);
  const std::string p = phase;
  state.counters[p + "_control"] = control;
  state.counters[p + "_bulk_mb"] = bulk / 1e6;
  state.counters[p + "_usb_s"] = control * 0.125e-3 + bulk / 40e6;
  state.counters[p + "_usb_slow_s"] = control * 0.25e-3 + bulk / 35e6;
}

void BM_UsbPage(benchmark::State& state) {
  const uint16_t resolution = static_cast<uint16_t>(state.range(0));
  const bool compressed = state.range(1) != 0;
  setenv("ZELTO_OS_VERSION", "win2k", 1);
  setenv("ZELTO_REGISTRY", "/nonexistent/zelto-bench.reg", 1);
  for (auto _ : state) {
    sim::SimulatedScanner::Options options;
    options.keepTrace = false;
    sim::SimulatedScanner scanner(options);
    simtest::InProcessEndpoint device(scanner, sim::EndpointKind::StillImage);
    sim::Trace& trace = scanner.trace();
    if (LD_SetIOHandle(reinterpret_cast<void*>(device.handle()), 1) != 1 || LD_OpenScanner() != 1 ||
        LD_LampOn() != 1) {
      state.SkipWithError("the simulated scanner did not open");
      break;
    }
    trace.Clear();
    if (LD_DeviceInit() != 1) {
      state.SkipWithError("LD_DeviceInit failed");
      break;
    }
    Report(state, "calibration", trace.Counts());

    // A letter page in 1/300 inch, the whole width from the left edge.
    const uint32_t width = 2550, height = 3300;
    const uint32_t pixels = width * resolution / 300, lines = height * resolution / 300;
    ScanParameterBlock block;
    std::memset(&block, 0, sizeof block);
    block.PixelWidth = width;
    block.PixelHeight = height;
    block.BytesPerLine = 3 * pixels;
    block.ScanMode = 1;
    block.ScanFunc = compressed ? 1 : 0;
    block.ScanResol = resolution;
    for (int v = 0; v < 256; ++v)
      block.RedTable[v] = block.GreenTable[v] = block.BlueTable[v] = static_cast<uint8_t>(v);
    block.GrayChnel = 1;
    trace.Clear();
    if (LD_SetScanParameter(&block) != 1) {
      state.SkipWithError("LD_SetScanParameter failed");
      break;
    }
    Report(state, "start", trace.Counts());

    // The simulated scanner's stream behind a meter of its CPU time.
    sim::Controller& controller = scanner.controller();
    auto simSeconds = std::make_shared<double>(0);
    sim::StreamSource inner = controller.imageStream.Source();
    sim::StreamSource metered;
    metered.read = [inner, simSeconds](uint8_t* out, size_t length) {
      const double start = ThreadCpuSeconds();
      const size_t n = inner.read(out, length);
      *simSeconds += ThreadCpuSeconds() - start;
      return n;
    };
    metered.available = [inner, simSeconds]() {
      const double start = ThreadCpuSeconds();
      const size_t n = inner.available();
      *simSeconds += ThreadCpuSeconds() - start;
      return n;
    };
    controller.engine.SetStreamSource(metered);
    trace.Clear();
    std::vector<uint8_t> buffer(static_cast<size_t>(block.BytesPerLine) * kLinesPerCall);
    const double start = ThreadCpuSeconds();
    bool ok = true;
    for (uint32_t line = 0; line < lines && ok; line += kLinesPerCall)
      ok = LD_ReadScan(buffer.data(), std::min(kLinesPerCall, lines - line)) == 1;
    const double cpu = ThreadCpuSeconds() - start;
    if (!ok) {
      state.SkipWithError("LD_ReadScan failed");
      break;
    }
    Report(state, "data", trace.Counts());
    state.counters["sim_cpu_s"] = *simSeconds;
    state.counters["lib_cpu_s"] = cpu - *simSeconds;
    LD_StopScan();
    LD_CloseScanner();
    LD_ClearIOHandle();
  }
}
BENCHMARK(BM_UsbPage)
    ->ArgNames({"dpi", "compressed"})
    ->ArgsProduct({{300, 600}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
