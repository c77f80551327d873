// The simulated scanner producing a whole-bed colour page: every line of
// the chart at 300 and at 600 per inch, plain and compressed 8-bit, noise on
// (seeded), shading and gamma applied from a correction image in memory.
// Each page is produced in the same run by the per-pixel reference path with
// the bit-at-a-time encoder (the simulator as it was before the row path;
// kept for checks), by the row-at-a-time path the scanner uses
// (BM_SimPage: with its AVX-512 kernels where the processor has them) and by
// the row path with the kernels switched off (BM_SimPagePortable: what a
// processor without AVX-512 runs).
//
// Counters:
//   - bytes_per_second: stream bytes produced;
//   - page_seconds: CPU seconds per page;
//   - speedup (row paths only): the reference's page_seconds (the best of its
//     repetitions) over this one's, when the reference ran earlier in the
//     same run;
//   - same_bytes (row paths only): 1 when the page's stream digest equals the
//     reference's; a different digest fails the benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "sim/controller.h"
#include "sim/image_stream.h"
#include "sim/vector_kernels.h"

namespace {

// The chart's height at 600 per inch: the bed the page covers.
constexpr uint32_t kPageRows = 7020;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A controller with the lamp on, noise on and a correction image of varied
// gains and offsets and a non-trivial gamma curve at 0x2000.
class PageRig {
 public:
  PageRig() : controller_(sim::Controller::Config{1, 1}) {
    sim::OpticsConfig optics;
    optics.noise = true;
    optics.noiseSeed = 1;
    controller_.optics.Configure(optics);
    controller_.WriteRegister(3, 0x01);
    std::vector<uint8_t> image(sim::ImageStream::kCorrectionImageBytes);
    uint32_t state = 1;
    const auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    for (uint32_t i = 0; i < sim::ImageStream::kShadingOffset; i += 2) {
      const uint32_t v = i / 2 % 4096;
      const uint32_t curved = static_cast<uint32_t>(4095.0 * (v / 4095.0) * (2.0 - v / 4095.0)) << 4;
      image[i] = static_cast<uint8_t>(curved);
      image[i + 1] = static_cast<uint8_t>(curved >> 8);
    }
    for (uint32_t i = sim::ImageStream::kShadingOffset; i < image.size(); i += 2) {
      const uint32_t word = ((250 + next() % 100) << 6) | (next() % 30);
      image[i] = static_cast<uint8_t>(word);
      image[i + 1] = static_cast<uint8_t>(word >> 8);
    }
    controller_.memory.Poke(0x2000, image.data(), image.size());
  }

  sim::StreamSetup Page(uint16_t resolution, bool compressed) const {
    sim::StreamSetup s;
    s.mode = 1;
    s.compressed = compressed;
    s.shading = true;
    s.gamma = true;
    s.startPixel = 60;  // the whole width up to the mark
    s.endPixel = 5160;
    s.pixels = 5100 * resolution / 600;
    s.resolution = resolution;
    s.startPosition = controller_.optics.DocumentTop();
    s.pitch = 600.0 / resolution;
    s.endPosition = s.startPosition + kPageRows;
    s.frontEnd.offset[0] = 188;
    s.frontEnd.offset[2] = 197;
    s.frontEnd.gain[1] = 3;
    return s;
  }

  // Produces the page; returns its stream bytes and sets its digest.
  uint64_t Produce(const sim::StreamSetup& setup, bool reference, uint64_t* digest) {
    const sim::ImageStream& stream = controller_.imageStream;
    const uint32_t lines = static_cast<uint32_t>(kPageRows / setup.pitch);
    uint64_t hash = 1469598103934665603ull;  // FNV-like, a word at a time
    uint64_t bytes = 0;
    for (uint32_t l = 0; l < lines; ++l) {
      line_.clear();
      stream.EncodeRawLine(setup, stream.Carriage(setup, l), l, line_, reference);
      size_t i = 0;
      for (; i + 8 <= line_.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, line_.data() + i, 8);
        hash = (hash ^ word) * 1099511628211ull;
        hash ^= hash >> 29;
      }
      for (; i < line_.size(); ++i) hash = (hash ^ line_[i]) * 1099511628211ull;
      bytes += line_.size();
    }
    *digest = hash;
    return bytes;
  }

 private:
  sim::Controller controller_;
  std::vector<uint8_t> line_;
};

struct Reference {
  uint64_t digest = 0;
  double pageSeconds = 0;
};
std::map<int, Reference>& References() {
  static std::map<int, Reference> references;
  return references;
}

void RunPage(benchmark::State& state, bool reference, bool vector = true) {
  // The portable loops where the vector kernels are switched off.
  struct KernelChoice {
    explicit KernelChoice(bool allow) { sim::AllowVectorKernels(allow); }
    ~KernelChoice() { sim::AllowVectorKernels(true); }
  } choice(vector);
  const uint16_t resolution = static_cast<uint16_t>(state.range(0));
  const bool compressed = state.range(1) != 0;
  const int key = resolution * 2 + (compressed ? 1 : 0);
  PageRig rig;
  const sim::StreamSetup setup = rig.Page(resolution, compressed);
  uint64_t bytes = 0, digest = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = CpuSeconds();
    bytes += rig.Produce(setup, reference, &digest);
    cpu += CpuSeconds() - start;
  }
  const double pageSeconds = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["page_seconds"] = pageSeconds;
  if (reference) {
    // With repetitions the best reference page is kept: the ratio then errs
    // on the row path's side of nothing.
    auto [entry, fresh] = References().try_emplace(key, Reference{digest, pageSeconds});
    if (!fresh) entry->second.pageSeconds = std::min(entry->second.pageSeconds, pageSeconds);
    return;
  }
  const auto found = References().find(key);
  if (found == References().end()) return;  // the reference was filtered out
  if (found->second.digest != digest) {
    state.SkipWithError("the page's bytes differ from the reference's");
    return;
  }
  state.counters["same_bytes"] = 1;
  state.counters["speedup"] = found->second.pageSeconds / pageSeconds;
}

void BM_SimPageReference(benchmark::State& state) { RunPage(state, true); }
void BM_SimPage(benchmark::State& state) { RunPage(state, false); }
void BM_SimPagePortable(benchmark::State& state) { RunPage(state, false, false); }

// The reference first, so that the row path's run can compare with it.
BENCHMARK(BM_SimPageReference)
    ->ArgNames({"dpi", "compressed"})
    ->ArgsProduct({{300, 600}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SimPage)
    ->ArgNames({"dpi", "compressed"})
    ->ArgsProduct({{300, 600}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_SimPagePortable)
    ->ArgNames({"dpi", "compressed"})
    ->ArgsProduct({{300, 600}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
