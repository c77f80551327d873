// Scan requests for the scan-start tests, and a fixture that opens the
// simulated scanner with its noise off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/scan_builders.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::scanstarttest {

// A request with identity tables, GrayChnel 1 and blue-first output.
inline ScanParameterBlock Request(uint8_t mode, uint16_t resolution, uint32_t bytesPerLine,
                                  uint8_t func = 0, uint32_t left = 0, uint32_t top = 0) {
  return test::ScanRequest({.mode = mode, .resolution = resolution, .bytesPerLine = bytesPerLine,
                            .func = func, .left = left, .top = top});
}

inline simtest::SimFixtureOptions QuietScanner(int variant = 2) {
  simtest::SimFixtureOptions options;
  options.scanner.variant = variant;
  options.scanner.noise = false;
  return options;
}

}  // namespace zelto::scanstarttest

#include "api/library.h"
#include "sim/engine.h"

namespace zelto::scanstarttest {

// Opens the scanner over `kind`, switches the lamp on and runs the
// front-end calibration, as a host does before its first scan. `optics`
// changes the simulated strip (the reference mark) before the calibration.
class ScanTest : public simtest::SimTest {
 protected:
  void Open(int variant = 2, simtest::AccessKind kind = simtest::AccessKind::PrivateIoctl,
            const sim::OpticsConfig* optics = nullptr) {
    Start(kind, QuietScanner(variant));
    if (::testing::Test::HasFatalFailure()) return;
    {
      auto lock = scanner().Lock();
      sim::OpticsConfig config = optics != nullptr ? *optics : scanner().controller().optics.config();
      config.noise = false;
      scanner().controller().optics.Configure(config);
    }
    ASSERT_EQ(LD_LampOn(), 1);
    ASSERT_EQ(LD_DeviceInit(), 1) << Status();
    trace().Clear();
  }

  sim::EngineDescription Describe() {
    auto lock = scanner().Lock();
    return scanner().controller().engine.Describe();
  }
};

// A strip whose reference mark puts the document origin at sensor pixel
// `left` and carriage line 96 + 2 x `top` (top even).
inline sim::OpticsConfig MarkAt(int left, int top) {
  sim::OpticsConfig config;
  config.markLeft = left;
  config.markTop = top;
  config.noise = false;
  return config;
}

}  // namespace zelto::scanstarttest
