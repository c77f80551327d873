// Shared pieces of the calibration tests that run against the simulated
// scanner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/library.h"
#include "calibration/afe_calibration.h"
#include "calibration/capture_scan.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "sim/optics.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::calibtest {

// Three sample arrays of one capture.
struct Capture {
  // Index 0 is red, 1 green, 2 blue. Samples lie line after line with no gap between lines.
  std::vector<int16_t> channel[3];
  explicit Capture(uint32_t lines) {
    // -1 lies outside the 12-bit range 0 to 4095, so a sample that still reads -1 after a capture
    // was not written.
    for (auto& c : channel) c.assign(size_t{kCalibrationWidth} * lines, -1);
  }
  int16_t* red() { return channel[0].data(); }
  int16_t* green() { return channel[1].data(); }
  int16_t* blue() { return channel[2].data(); }
  // Indexes are not checked. With 5300 pixels to a line, At(1, 2, 10) reads green sample 2 * 5300
  // + 10 = 10610.
  int16_t At(int c, uint32_t line, uint32_t x) const { return channel[c][line * kCalibrationWidth + x]; }
};

struct OpenOptions {
  int variant = 1;
  simtest::AccessKind kind = simtest::AccessKind::PrivateIoctl;
  bool quality = false;
  bool lampOn = true;
  bool noise = true;
  sim::OpticsConfig optics{};
};

class CalibrationTest : public simtest::SimTest {
 protected:
  void Open(const OpenOptions& options = {}) {
    // Written before Start, because the quality mode asserted below has to be in place when the
    // library comes up.
    if (options.quality) environment().WriteImageMode("Quality");
    simtest::SimFixtureOptions fixture;
    fixture.scanner.variant = options.variant;
    fixture.scanner.noise = options.noise;
    Start(options.kind, fixture);
    sim::OpticsConfig optics = options.optics;
    // OpenOptions::noise decides here, so a noise value set inside options.optics has no effect.
    optics.noise = options.noise;
    {
      auto lock = scanner().Lock();
      scanner().controller().optics.Configure(optics);
    }
    ASSERT_EQ(g_library.chip.controllerVariant, static_cast<uint32_t>(options.variant));
    ASSERT_EQ(g_library.calibration.qualityMode, options.quality ? 1u : 0u);
    if (options.lampOn) {
      ASSERT_EQ(LD_LampOn(), 1);
    }
    // Drops the events of start-up and of the lamp, so that a test's trace holds just what it
    // causes itself.
    trace().Clear();
  }

  // Takes no lock, unlike Describe(), so a caller that can run alongside the simulated scanner has
  // to hold scanner().Lock() itself.
  sim::Optics& optics() { return scanner().controller().optics; }
  sim::EngineDescription Describe() {
    auto lock = scanner().Lock();
    return scanner().controller().engine.Describe();
  }

  // A gain capture as the front-end calibration makes it, at `period`.
  StartResult GainCapture(Capture& capture, uint16_t period = kDefaultLinePeriod) {
    // The capture must have been built with at least kAfeCaptureLines lines, since its arrays are
    // passed on without their sizes.
    return CaptureCalibrationScan(g_library.calibration, g_library.scan.workBuffer, capture.red(), capture.green(), capture.blue(), kCalibrationWidth,
                                  kAfeCaptureLines, 1, period, 2, 1, 0);
  }
};

}  // namespace zelto::calibtest
