// Golden session traces: the whole chip-level programming of a few
// representative scans (tables, engine programming, start, stop) as the
// simulated controller saw it, with the engine description it decoded,
// compared with committed texts in tests/golden/data.
//
// After an intended change, regenerate with ZELTO_UPDATE_GOLDEN=1 and review
// the diff before committing it.
#include <gtest/gtest.h>

#include "support/golden.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/library.h"
#include "chip/motor_tables.h"
#include "chip/register_helpers.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "support/scan_builders.h"
#include "support/sim_fixture.h"

namespace zelto {
namespace {

// Each test opens a variant, programs, starts and stops the engine by hand, then calls Compare
// once at the end. Everything traced since Open goes into the golden text, so an additional
// register access or a changed order shows up as a difference.
class GoldenSession : public simtest::SimTest {
 protected:
  void Open(int variant) {
    simtest::SimFixtureOptions options;
    options.scanner.variant = variant;
    Start(simtest::AccessKind::PrivateIoctl, options);
    ASSERT_EQ(g_library.chip.controllerVariant, static_cast<uint32_t>(variant));
    // The shadows supply the bits that a register write leaves unchanged, so fixed values keep the
    // traced bytes independent of what opening the scanner did. The trace is cleared afterwards to
    // leave the opening traffic out of the text.
    g_library.chip.shadow = {0x03, 0xA0, 0x05, 0x01};
    trace().Clear();
  }

  std::string Render() {
    std::ostringstream out;
    char line[96];
    // The lock is held for the whole rendering, so the events, the memory bytes and the
    // description belong to one state of the simulated controller.
    auto lock = scanner().Lock();
    for (const auto& e : trace().Events()) {
      switch (e.kind) {
        case sim::ControllerEventKind::RegisterWrite:
          out << test::RegisterAccessText(true, e.reg, e.value) << "\n";
          break;
        case sim::ControllerEventKind::RegisterRead:
          out << test::RegisterAccessText(false, e.reg, e.value) << "\n";
          break;
        case sim::ControllerEventKind::MemoryWrite: {
          std::snprintf(line, sizeof line, "M %06X %u bytes:", e.address, e.length);
          out << line;
          // The bytes come from controller memory as it is now, not from the event. The text
          // therefore shows what was sent only while no later write covers the same addresses; the
          // slope and motor tables occupy separate ranges.
          const auto bytes = scanner().controller().memory.Bytes(e.address, e.length);
          for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            // Twelve entries go on a row. The test is also true for entry 0, which puts the first
            // row below the header; a 116-entry motor table takes ten rows.
            if ((i / 2) % 12 == 0) out << "\n ";
            // Table entries are stored low byte first, so the bytes 0xFE 0x9F print as 40958.
            std::snprintf(line, sizeof line, " %5u", bytes[i] | (bytes[i + 1] << 8));
            out << line;
          }
          out << "\n";
          break;
        }
        default:
          // A kind without its own format still leaves a line, so it cannot pass unnoticed in the
          // comparison.
          out << "other event\n";
      }
    }
    const auto d = scanner().controller().engine.Describe();
    // The byte-sized fields are widened with int{} because a stream would print them as
    // characters. As the tests render after their stop call, this part shows the engine at rest
    // with its run counters already updated.
    out << "description:\n"
        << "  window " << d.startPixel << ".." << d.endPixel << " engine pixels " << d.enginePixels
        << " resolution " << d.resolution << "\n"
        << "  line period " << d.linePeriod << " motor period " << d.motorPeriod << " step mode "
        << d.stepMode << "\n"
        << "  vertical " << d.verticalResolution << " start " << d.startLine << " end "
        << d.endLine << " travel " << d.travel
        << (d.verticalProblem.empty() ? "" : " problem: ") << d.verticalProblem << "\n"
        << "  mode " << int{d.colourMode} << " channel " << int{d.sensorChannel} << " correction "
        << d.correctionA << d.correctionB << " compressed " << d.compressed << " 12-bit "
        << d.twelveBit << " capture " << d.captureOption << " buffer lines " << d.bufferLines
        << "\n"
        << "  afe offsets " << int{d.afeOffset[0]} << " " << int{d.afeOffset[1]} << " "
        << int{d.afeOffset[2]} << " gains " << int{d.afeGain[0]} << " " << int{d.afeGain[1]}
        << " " << int{d.afeGain[2]} << "\n"
        << "  motor table " << (d.motorTable.written ? (d.motorTable.valid ? "valid" : "refused") : "none")
        << " slope table "
        << (d.slopeTable.written ? (d.slopeTable.valid ? "valid" : "refused") : "none") << "\n"
        << "  running " << d.running << " runs " << d.runs << " stale " << d.staleTableRuns
        << " unusable " << d.unusableTableRuns << "\n";
    return out.str();
  }

  void Compare(const std::string& name) { test::CompareWithGolden("tests/golden/data", name, Render()); }
};

// The front-end calibration's first capture on variant 1: 20 lines at 600
// across, 300 along, from start line 96, with the capture option.
TEST_F(GoldenSession, CaptureOnVariantOne) {
  Open(1);
  // The period is passed by address and may be rounded down by the table builder, so the table is
  // built before the settings take the value. 5408 is already a multiple of 8 and stays as it is.
  uint16_t period = 5408;
  ASSERT_EQ(LoadSlopeTable(g_library.chip), 1u);
  ASSERT_EQ(BuildMotorTable(g_library.chip, 300, 96, &period), 1u);
  ScanSettings s = test::CaptureSettings(period);
  // Bit 0x08 makes StartStopEngine start the engine, and 0x10 is passed on to register 2.
  s.startFlags = 0x18;
  s.afeOffset[0] = 128, s.afeOffset[1] = 128, s.afeOffset[2] = 128;
  s.afeGain[0] = 8, s.afeGain[1] = 8, s.afeGain[2] = 8;
  g_library.chip.settings = s;
  ASSERT_EQ(ProgramScanEngine(g_library.chip, 0), 1);
  StartStopEngine(g_library.chip);
  // With bit 0x08 gone the same call stops the engine, so the golden text covers both directions.
  g_library.chip.settings.startFlags = 0;
  StartStopEngine(g_library.chip);
  Compare("capture_variant1");
}

// A colour scan at 1200 lines per inch on variant 1, as scan start fills it.
TEST_F(GoldenSession, ColourScanAt1200OnVariantOne) {
  Open(1);
  // At 1200 lines the period is rounded down to an even number, so 5411 comes back as 5410 and the
  // motor period below becomes 4 * 5410 = 21640.
  uint16_t period = 5411;
  ASSERT_EQ(LoadSlopeTable(g_library.chip), 1u);
  ASSERT_EQ(BuildMotorTable(g_library.chip, 1200, 220, &period), 1u);
  ScanSettings s{};
  s.startPixel = 100;
  s.endPixel = 5200;
  s.linePixels = 5100;
  s.startLine = 220;
  s.scanLength = 6980;
  s.resolution = 600;
  s.colourCode = 1;
  s.enginePixels = 5100;
  s.lineBytes = 15300;
  s.linePeriod = period;
  s.motorPeriod = static_cast<uint16_t>(4 * period);
  s.bufferLines = 77;
  s.engineFlags = 0x0017;
  s.startFlags = 0xA8;
  s.afeOffset[0] = 90, s.afeOffset[1] = 95, s.afeOffset[2] = 100;
  s.afeGain[0] = 10, s.afeGain[1] = 12, s.afeGain[2] = 14;
  s.extraRegsOn = 1;
  // The shift is kept in 8 bits: (21640 - 1) >> 5 is 676, which is stored as 164.
  s.motorShift = static_cast<uint8_t>((s.motorPeriod - 1) >> 5);
  s.motorReg43 = 21;
  s.motorReg31 = 24;
  g_library.chip.settings = s;
  ASSERT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  StartStopEngine(g_library.chip);
  g_library.chip.settings.startFlags = 0;
  StartStopEngine(g_library.chip);
  Compare("colour1200_variant1");
}

// A line-art scan at 600 per inch on variant 2, blue channel.
TEST_F(GoldenSession, LineArtScanOnVariantTwo) {
  // This session builds no tables. Variant 2 takes its motor speed from registers, so the
  // description is expected to work without a motor table.
  Open(2);
  ScanSettings s{};
  s.startPixel = 180;
  s.endPixel = 5280;
  s.linePixels = 2401;
  s.startLine = 308;
  s.scanLength = 6980;
  s.resolution = 600;
  s.colourCode = 0x88;
  // One bit per pixel makes 2401 pixels take 301 bytes, and the engine is given the padded width
  // 301 * 8 = 2408.
  s.lineBytes = 301;
  s.enginePixels = 2408;
  s.linePeriod = 5408;
  s.motorPeriod = 2704;
  s.bufferLines = 250;
  s.engineFlags = 0x0003;
  s.startFlags = 0xA8;
  s.afeOffset[0] = 90, s.afeOffset[1] = 95, s.afeOffset[2] = 100;
  s.afeGain[0] = 10, s.afeGain[1] = 12, s.afeGain[2] = 14;
  s.extraRegsOn = 1;
  // Here the shift fits in its byte: (2704 - 1) >> 5 = 84.
  s.motorShift = static_cast<uint8_t>((s.motorPeriod - 1) >> 5);
  s.motorReg43 = 21;
  s.motorReg31 = 48;
  g_library.chip.settings = s;
  ASSERT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  StartStopEngine(g_library.chip);
  g_library.chip.settings.startFlags = 0;
  StartStopEngine(g_library.chip);
  Compare("lineart600_variant2");
}

}  // namespace
}  // namespace zelto
