// Exports that hand a result back through a caller's pointer, given none:
// the call is refused before any device access, with the last error code
// left as it was, instead of writing through a null pointer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/library.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace {

using zelto::simtest::SimAccessTest;

class NullOutputTest : public SimAccessTest {};

TEST_P(NullOutputTest, RefusedWithoutDeviceAccessOrNewCode) {
  uint32_t value = 0;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  const std::vector<Case> cases = {
      {"ability", [] { return LD_GetScannerAbility(nullptr); }},
      {"lamp status", [] { return LD_GetLampStatus(nullptr); }},
      {"show number", [] { return LD_LCDPanelCtrl(nullptr, 1); }},
      {"read number", [] { return LD_LCDPanelCtrl(nullptr, 2); }},
      {"up/down status", [] { return LD_GetLCDUpDnBtnStatus(nullptr); }},
      {"number buttons", [] { return LD_GetNumBtnStatus(nullptr); }},
      {"button count", [] { return GetButtonCount(nullptr); }},
      {"button state", [] { return GetButtonState(0, nullptr); }},
      {"panel variable 1", [] { return GetControlPanelVariable(1, nullptr); }},
      {"panel variable 2", [] { return GetControlPanelVariable(2, nullptr); }},
      {"monitor total", [&] { return GetMonitorVariable(nullptr, &value); }},
      {"monitor last", [&] { return GetMonitorVariable(&value, nullptr); }},
  };
  for (const Case& c : cases) {
    zelto::g_library.driver.lastErrorCode = 4;
    trace().Clear();
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(Status(), 4u) << c.what;
    EXPECT_EQ(trace().CallCount(), 0u) << c.what << "\n" << trace().Dump();
  }
  // The panel variables that store nothing keep their behaviour.
  zelto::g_library.driver.lastErrorCode = 4;
  EXPECT_EQ(GetControlPanelVariable(3, nullptr), 1);
  EXPECT_EQ(Status(), 4u);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(NullOutputTest);

// On a closed scanner too: the lamp status would open the device for its
// read, and the up/down status would clear the caller's status first.
TEST(NullOutputClosed, RefusedBeforeTheOpenCheck) {
  zelto::simtest::SimFixture fixture;
  zelto::simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(zelto::simtest::AccessKind::StillImage, options);
  fixture.trace().Clear();
  EXPECT_EQ(LD_GetLampStatus(nullptr), 0);
  EXPECT_EQ(LD_GetLCDUpDnBtnStatus(nullptr), 0);
  EXPECT_EQ(GetControlPanelVariable(1, nullptr), 0);
  EXPECT_EQ(zelto::simtest::SimFixture::Status(), 0u);
  EXPECT_EQ(fixture.trace().CallCount(), 0u);
  EXPECT_EQ(zelto::g_library.driver.openState, 0u);
}

}  // namespace
