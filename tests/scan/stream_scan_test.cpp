// A colour scan read through the exports from a stream the simulated
// controller sends, made by its encoder from the chart with the sensor's
// colour rows delayed and the pixel order reversed: every format and access
// method gives the chart itself, aligned and the right way round, and the
// page reads the same in calls of any size.
#include <gtest/gtest.h>

#include <vector>

#include "api/library.h"
#include "scan/data_block.h"
#include "scan/line_engine.h"
#include "scan/scan_state.h"
#include "scripted_stream.h"
#include "sim/document.h"
#include "sim/engine.h"
#include "sim/stream_encoder.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::scantest {
namespace {

constexpr int kLeft = 1000;    // chart x of the line's first output pixel
constexpr int kTop = 840;      // chart y of the first output line
constexpr uint32_t kPixels = 600;
constexpr uint32_t kLines = 120;
constexpr uint32_t kDelay = 4;  // 600 lines per inch

struct Format {
  sim::LineFormat format;
  bool compressed;
  bool twelveBit;
};

uint16_t ChartValue(int channel, int x, int y, bool twelveBit) {
  static const sim::Document chart = sim::Document::Chart();
  const uint16_t v = chart.Sample(channel, x, y);
  return twelveBit ? static_cast<uint16_t>(v * 16 + (x + y) % 16) : v;
}

// Raw line u (counted after the 15 the pre-load skips): blue sees chart row
// u, green row u - D, red row u - 2D; raw pixel p is chart x = kLeft + P-1-p.
std::vector<uint8_t> EncodeScan(const Format& f) {
  std::vector<uint8_t> stream;
  std::vector<uint16_t> plane(kPixels);
  const uint32_t rawLines = 15 + 2 * kDelay + kLines;
  for (uint32_t line = 0; line < rawLines; ++line) {
    const int u = static_cast<int>(line) - 15;
    const int rows[3] = {u - 2 * static_cast<int>(kDelay), u - static_cast<int>(kDelay), u};
    for (int c = 0; c < 3; ++c) {
      for (uint32_t p = 0; p < kPixels; ++p)
        plane[p] = ChartValue(c, kLeft + static_cast<int>(kPixels - 1 - p), kTop + rows[c], f.twelveBit);
      sim::AppendLine(stream, plane.data(), static_cast<int>(kPixels), f.format);
    }
  }
  return stream;
}

class StreamScanTest : public simtest::SimAccessTest {};

TEST_P(StreamScanTest, ChartComesOutAlignedInEveryFormatAndCallSize) {
  const Format formats[] = {{sim::LineFormat::Plain8, false, false},
                            {sim::LineFormat::Plain12, false, true},
                            {sim::LineFormat::Compressed8, true, false},
                            {sim::LineFormat::Compressed12, true, true}};
  for (const Format& f : formats) {
    for (uint32_t callSize : {1u, 7u, 100u}) {
      SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(f.format) << " calls of "
                                      << callSize);
      // Padded as a sensor that goes on reading would: the still-image
      // driver's blocks are filled whole (a short block is a failed transfer).
      std::vector<uint8_t> stream = EncodeScan(f);
      stream.resize(stream.size() + 4 * 61440);
      scanner().controller().engine.SetStreamSource(sim::StreamFromBytes(stream));
      // What scan start leaves for a native 600 per inch colour scan.
      SetUpEngine(kColourCodeColour, kPixels, f.twelveBit, f.compressed, true, f.twelveBit);
      g_library.chip.settings.resolution = 600;
      g_library.scan.job.jobMode = kModeColour;
      g_library.scan.job.jobPixels = kPixels;
      g_library.scan.reading.scanResolution = 600;
      g_library.scan.reading.outputPixels = kPixels;
      ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, kPixels, 3 * kPixels, 0), 1u);
      ASSERT_EQ(PreloadRawLines(g_library.scan, 600), 1u);
      g_library.scan.reading.scanRunning = 1;

      const uint32_t sampleBytes = f.twelveBit ? 2 : 1;
      const uint32_t lineBytes = 3 * kPixels * sampleBytes;
      std::vector<uint8_t> image(static_cast<size_t>(kLines) * lineBytes);
      for (uint32_t done = 0; done < kLines; done += callSize) {
        const uint32_t count = std::min(callSize, kLines - done);
        ASSERT_EQ(LD_ReadScan(image.data() + static_cast<size_t>(done) * lineBytes, count), 1)
            << "status " << Status();
      }
      for (uint32_t y = 0; y < kLines; ++y) {
        for (uint32_t x = 0; x < kPixels; ++x) {
          for (int c = 0; c < 3; ++c) {
            const size_t at = (static_cast<size_t>(y) * 3 * kPixels + 3 * x + c) * sampleBytes;
            const uint32_t got = f.twelveBit ? (image[at] | image[at + 1] << 8) : image[at];
            const uint32_t want = ChartValue(c, kLeft + static_cast<int>(x), kTop + static_cast<int>(y),
                                             f.twelveBit);
            ASSERT_EQ(got, want) << "line " << y << " pixel " << x << " channel " << c;
          }
        }
      }
      EXPECT_EQ(LD_StopScan(), 1);
    }
  }
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(StreamScanTest);

}  // namespace
}  // namespace zelto::scantest
