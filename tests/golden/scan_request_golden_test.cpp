// Golden session traces of whole scan requests: everything the simulated
// controller saw from LD_SetScanParameter through three lines of LD_ReadScan
// to LD_StopScan (register writes and reads, memory images by digest, the
// image stream by volume), the engine description it decoded, the settings
// the library kept and a digest of the lines, compared with committed texts
// in tests/golden/data.
//
// After an intended change, regenerate with ZELTO_UPDATE_GOLDEN=1 and review
// the diff before committing it.
#include <gtest/gtest.h>

#include "api/library.h"
#include "support/golden.h"
#include "support/scan_builders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/scan_state.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto {
namespace {

// The results are part of the committed golden texts, so a change to the start value or to the
// order of xor and multiply changes every digest there. The arithmetic wraps at 64 bits, and a
// length of zero returns the start value.
uint64_t Digest(const uint8_t* data, size_t length) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// Tables that differ per channel, so that the trace shows which went where.
ScanParameterBlock Request(uint8_t mode, uint16_t r, uint32_t bytesPerLine, uint8_t func) {
  ScanParameterBlock b = test::ScanRequest(
      {.mode = mode, .resolution = r, .bytesPerLine = bytesPerLine, .func = func, .left = 300, .top = 200});
  // Red rises, green falls and blue rises at half speed. Entry 200, for example, is 200, 55 and
  // 100, so swapped channel tables give different memory digests in the trace.
  for (int i = 0; i < 256; ++i) {
    b.RedTable[i] = static_cast<uint8_t>(i);
    b.GreenTable[i] = static_cast<uint8_t>(255 - i);
    b.BlueTable[i] = static_cast<uint8_t>(i / 2);
  }
  b.GrayChnel = 1;
  return b;
}

class GoldenScan : public simtest::SimTest {
 protected:
  // Brings the simulated scanner to the same known state for each test. Noise is switched off in
  // the options and again in the optics, because a golden digest of the lines needs identical
  // samples on each run.
  void Open(int variant) {
    simtest::SimFixtureOptions options;
    options.scanner.variant = variant;
    options.scanner.noise = false;
    Start(simtest::AccessKind::PrivateIoctl, options);
    {
      // The inner block ends the lock's life before the library calls that follow.
      auto lock = scanner().Lock();
      sim::OpticsConfig config = scanner().controller().optics.config();
      config.noise = false;
      scanner().controller().optics.Configure(config);
    }
    ASSERT_EQ(LD_LampOn(), 1);
    ASSERT_EQ(LD_DeviceInit(), 1);
    // Cleared last, so that the traffic of switching on the lamp and initialising the device stays
    // out of the golden text.
    trace().Clear();
  }

  // Runs the request and renders the session.
  std::string Session(ScanParameterBlock b, uint32_t lineBytes) {
    // The order of calls decides what the text shows: parameters, copies of the library's state,
    // three lines read, the engine's description, then the stop. The block is taken by value, so
    // the library gets the address of a private copy and the caller's request is left alone.
    std::ostringstream out;
    EXPECT_EQ(LD_SetScanParameter(&b), 1);
    // Both structures are copied before the first read, so the text shows what LD_SetScanParameter
    // left behind and not what reading made of it.
    const ScanSettings s = g_library.chip.settings;
    const ReadingState rd = g_library.scan.reading;
    // lineBytes is the size of a line as delivered, which can differ from the request's
    // bytesPerLine: the 16-bit test asks with 400 and receives 800. Too small a value here would
    // let LD_ReadScan write past the buffer.
    std::vector<uint8_t> lines(3 * static_cast<size_t>(lineBytes));
    EXPECT_EQ(LD_ReadScan(lines.data(), 3), 1);
    // Taken before LD_StopScan, so it describes the engine as the scan set it up.
    const sim::EngineDescription d = Describe();
    EXPECT_EQ(LD_StopScan(), 1);
    // A trace that lost entries would still render, but as an incomplete session, so it fails
    // here.
    EXPECT_EQ(trace().DroppedEntries(), 0u);

    RenderEvents(out);
    char line[160];
    out << "settings:\n";
    std::snprintf(line, sizeof line,
                  "  window %u..%u pixels %u start line %u length %u resolution %u colour %02X\n",
                  s.startPixel, s.endPixel, s.linePixels, s.startLine, s.scanLength, s.resolution,
                  s.colourCode);
    out << line;
    std::snprintf(line, sizeof line,
                  "  engine pixels %u line bytes %u period %u motor %u step %u buffer %u flags %04X "
                  "start %02X\n",
                  s.enginePixels, s.lineBytes, s.linePeriod, s.motorPeriod, s.stepMode,
                  s.bufferLines, s.engineFlags, s.startFlags);
    out << line;
    std::snprintf(line, sizeof line, "  motor shift %u reg43 %u reg31 %u gains %u %u %u\n",
                  s.motorShift, s.motorReg43, s.motorReg31, s.afeGain[0], s.afeGain[1], s.afeGain[2]);
    out << line;
    std::snprintf(line, sizeof line,
                  "reading: r %u W %u zoom %u compressed %u 1200-line %u delay %u ring %u "
                  "line buffer %u zoom lines %u\n",
                  rd.scanResolution, rd.outputPixels, rd.zoomOn, rd.compressionFlag, rd.line1200Flag,
                  rd.colourDelay, rd.ringIndex, rd.lineBufferBytes, rd.zoomLineBytes);
    out << line;
    std::snprintf(line, sizeof line,
                  "engine: vertical %u start %u end %u mode %u channel %02X correction %d%d "
                  "compressed %d 12-bit %d runs %u stale %u\n",
                  d.verticalResolution, d.startLine, d.endLine, d.colourMode, d.sensorChannel,
                  d.correctionA, d.correctionB, d.compressed, d.twelveBit, d.runs, d.staleTableRuns);
    out << line;
    std::snprintf(line, sizeof line, "lines: %zu bytes, digest %016llx\n", lines.size(),
                  static_cast<unsigned long long>(Digest(lines.data(), lines.size())));
    out << line;
    return out.str();
  }

  // Register accesses one a line, runs of the same access counted; memory
  // writes by address, length and digest; stream reads as one line per run.
  void RenderEvents(std::ostringstream& out) {
    // At most one kind of run is pending at a time: either a repeated text in previous and
    // repeats, or stream reads in the two counters. Starting one kind writes out the other, which
    // keeps the output in the order of the events. The lock is held throughout because the loop
    // reads both the trace and the controller's memory.
    auto lock = scanner().Lock();
    std::string previous;
    uint32_t repeats = 0;
    uint64_t streamReads = 0, streamBytes = 0;
    auto flush = [&]() {
      if (streamReads != 0) {
        out << "S " << streamReads << " reads " << streamBytes << " bytes\n";
        streamReads = streamBytes = 0;
      }
      if (!previous.empty()) {
        out << previous;
        if (repeats > 1) out << " x" << repeats;
        out << "\n";
      }
      previous.clear();
      repeats = 0;
    };
    char text[96];
    for (const auto& e : trace().Events()) {
      switch (e.kind) {
        case sim::ControllerEventKind::RegisterWrite:
          std::snprintf(text, sizeof text, "%s", test::RegisterAccessText(true, e.reg, e.value).c_str());
          break;
        case sim::ControllerEventKind::RegisterRead:
          std::snprintf(text, sizeof text, "%s", test::RegisterAccessText(false, e.reg, e.value).c_str());
          break;
        case sim::ControllerEventKind::MemoryWrite: {
          // The bytes come from memory as it stands after the session, not from the event. Two
          // writes to the same address and length therefore show the same digest.
          const auto bytes = scanner().controller().memory.Bytes(e.address, e.length);
          std::snprintf(text, sizeof text, "M %06X %u bytes %016llx", e.address, e.length,
                        static_cast<unsigned long long>(Digest(bytes.data(), bytes.size())));
          break;
        }
        case sim::ControllerEventKind::StreamRead:
          // The held register or memory run is written before the stream is counted, so it appears
          // ahead of the S line. The stale repeats does no harm, since flush prints it only with a
          // non-empty previous and then resets it.
          if (!previous.empty()) {
            const std::string held = previous;
            const uint32_t n = repeats;
            previous.clear();
            out << held;
            if (n > 1) out << " x" << n;
            out << "\n";
          }
          ++streamReads;
          streamBytes += e.delivered;
          // Skips the run handling below, so neighbouring stream reads add up: three reads of 512
          // bytes become "S 3 reads 1536 bytes".
          continue;
        default:
          std::snprintf(text, sizeof text, "other event %u", static_cast<unsigned>(e.kind));
      }
      if (streamReads != 0) {
        out << "S " << streamReads << " reads " << streamBytes << " bytes\n";
        streamReads = streamBytes = 0;
      }
      // Runs are compared by their rendered text, so the same register with another value starts a
      // new line. After a stream run previous is empty and nothing matches, so a repeat never
      // spans an S line.
      if (previous == text) {
        ++repeats;
        continue;
      }
      flush();
      previous = text;
      repeats = 1;
    }
    // A run is otherwise written only when a different event follows, so the last one has to be
    // pushed out here.
    flush();
  }

  // Returns a copy made under the lock, which the caller can read after the lock is gone.
  sim::EngineDescription Describe() {
    auto lock = scanner().Lock();
    return scanner().controller().engine.Describe();
  }

  void Compare(const std::string& name, const std::string& actual) {
    test::CompareWithGolden("tests/golden/data", name, actual);
  }
};

TEST_F(GoldenScan, ColourRedFirstCompressedAt300OnVariant2) {
  Open(2);
  // 200 pixels of three bytes make the 600 bytes per line passed to Session.
  ScanParameterBlock b = Request(1, 300, 3 * 200, ZELTO_FUNC_COMPRESSED);
  b.RGB_order = 1;
  Compare("colour300_compressed_variant2", Session(b, 600));
}

TEST_F(GoldenScan, Grey16BitAt1200OnVariant1) {
  Open(1);
  // The request gives 400 bytes per line, and the 16-bit samples double that to 800 in the buffer.
  Compare("grey1200_16bit_variant1", Session(Request(2, 1200, 400, ZELTO_FUNC_16BIT), 800));
}

TEST_F(GoldenScan, LineArtAt200BlueOnVariant2) {
  Open(2);
  ScanParameterBlock b = Request(3, 200, 30, 0);
  // Overrides the channel 1 that Request sets, so this trace covers another channel selection.
  b.GrayChnel = 3;
  Compare("lineart200_blue_variant2", Session(b, 30));
}

TEST_F(GoldenScan, ZoomedColourAt250OnVariant1) {
  Open(1);
  Compare("colour250_zoom_variant1", Session(Request(1, 250, 3 * 160, ZELTO_FUNC_ZOOM), 480));
}

TEST_F(GoldenScan, FullWidthJobAt600OnVariant1) {
  Open(1);
  // 5300 pixels of three bytes give 15900 bytes a line, the longest lines among these traces.
  ScanParameterBlock b = Request(1, 600, 3 * 5300, 0);
  b.ScanMethod = 1;
  Compare("fullwidth600_variant1", Session(b, 3 * 5300));
}

}  // namespace
}  // namespace zelto
