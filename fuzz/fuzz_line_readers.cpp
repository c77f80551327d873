// The raw line readers (plain 8-bit, plain 12-bit, line art, and the
// compressed decoder) on arbitrary image streams split into data blocks of
// an arbitrary size. The planes are exactly as large as the readers are
// allowed to use (pixels + 5 samples, line art its byte count), and the
// data block is exactly its size, so any access outside is caught. A stream
// that runs out is a failed transfer, which the reader must report. A line
// read must not depend on how the stream was split into blocks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/library.h"
#include "scan/data_block.h"
#include "scan/line_acquisition.h"

namespace {

struct Source {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t served = 0;
};
Source g_source;

uint32_t Serve(uint8_t* block, uint32_t size) {
  if (g_source.served >= g_source.size) return 0;  // the stream has ended: transfer fails
  for (uint32_t i = 0; i < size; ++i) {
    size_t at = g_source.served + i;
    block[i] = at < g_source.size ? g_source.data[at] : 0xFF;
  }
  g_source.served += size;
  return 1;
}

struct Params {
  uint32_t kind;
  uint8_t compressed;
  uint8_t twelveBit;
  int32_t pixels;
  uint32_t bytes;
  int lines;
};

struct Outcome {
  std::vector<uint32_t> results;
  std::vector<std::vector<uint32_t>> planes;  // per line, the planes' samples
  uint64_t consumed = 0;
  size_t served = 0;  // stream bytes (and padding) handed out in blocks
};

// Reads `lines` lines from the stream with blocks of `blockSize` bytes.
Outcome ReadLines(const Params& p, const uint8_t* stream, size_t streamSize, uint32_t blockSize) {
  Outcome out;
  std::vector<uint8_t> block(blockSize);
  zelto::g_library.scan.dataBlock = zelto::DataBlock{};
  zelto::g_library.scan.dataBlock.data = block.data();
  zelto::g_library.scan.dataBlock.blockSize = blockSize;
  zelto::g_library.scan.dataBlock.blockPos = blockSize;
  g_source = Source{stream, streamSize, 0};
  zelto::test::SetBlockSource(&Serve);

  const size_t planeSamples =
      p.kind == zelto::kRawLineArt ? p.bytes : static_cast<size_t>(p.pixels) + 5;
  for (int line = 0; line < p.lines; ++line) {
    std::vector<uint32_t> a(planeSamples), b(p.kind == zelto::kRawColour ? planeSamples : 0),
        c(p.kind == zelto::kRawColour ? planeSamples : 0);
    uint32_t result = zelto::ReadRawLine(zelto::g_library.scan.stream, p.kind, a.data(), b.empty() ? nullptr : b.data(),
                                         c.empty() ? nullptr : c.data(), p.pixels, p.bytes, p.compressed,
                                         p.twelveBit);
    out.results.push_back(result);
    // The samples the line holds (the decoder may write up to five past it).
    size_t keep = p.kind == zelto::kRawLineArt ? p.bytes : static_cast<size_t>(p.pixels);
    for (auto* plane : {&a, &b, &c}) {
      if (plane->empty()) continue;
      plane->resize(keep);
      out.planes.push_back(*plane);
    }
    if (result == 0) break;
  }
  out.served = g_source.served;
  out.consumed = g_source.served - (zelto::g_library.scan.dataBlock.blockSize - zelto::g_library.scan.dataBlock.blockPos);
  zelto::test::SetBlockSource(nullptr);
  zelto::g_library.scan.dataBlock = zelto::DataBlock{};
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  Params p{};
  p.kind = data[0] % 3;
  p.compressed = data[1] & 1;
  p.twelveBit = (data[1] >> 1) & 1;
  // The controller's widest line is 5300 pixels.
  p.pixels = static_cast<int32_t>((data[2] | data[3] << 8) % 5301);
  p.bytes = p.kind == zelto::kRawLineArt ? static_cast<uint32_t>(p.pixels + 7) / 8 : 0;
  uint32_t blockSize = 1 + (data[4] | data[5] << 8);
  p.lines = 1 + data[6] % 4;
  const uint8_t* stream = data + 7;
  const size_t streamSize = size - 7;

  Outcome split = ReadLines(p, stream, streamSize, blockSize);
  if (blockSize >= 2 && split.served > 0) {
    // One block holding everything the split reading was handed (the
    // stream, padded as the blocks padded it): every line the split reading
    // completed must come out the same.
    Outcome whole = ReadLines(p, stream, streamSize, static_cast<uint32_t>(split.served));
    for (size_t line = 0; line < split.results.size() && line < whole.results.size(); ++line) {
      if (split.results[line] == 0) break;
      if (whole.results[line] == 0) std::abort();
      size_t perLine = p.kind == zelto::kRawColour ? 3 : 1;
      for (size_t k = 0; k < perLine; ++k) {
        if (split.planes[line * perLine + k] != whole.planes[line * perLine + k]) std::abort();
      }
    }
  }
  return 0;
}
