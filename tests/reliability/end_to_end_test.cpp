// Whole host sessions against the simulated scanner, as the valgrind stage
// runs them: open, ability, self-test, lamp, panel, NVRAM, close; and a
// scan of a page. Every export must succeed and the library must hold no
// allocation afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/test_seams.h"
#include "support/scan_builders.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::reliability {
namespace {

class EndToEnd : public ::testing::TestWithParam<simtest::AccessKind>, public simtest::SimFixture {};

TEST_P(EndToEnd, HostSession) {
  const int64_t live = platform::test::LiveAllocations();
  Start(GetParam());
  ASSERT_FALSE(HasFatalFailure());
  ScannerAbility ability;
  std::memset(&ability, 0, sizeof ability);
  EXPECT_EQ(LD_GetScannerAbility(&ability), 1);
  EXPECT_EQ(ability.opticalResolutionX, 600u);
  EXPECT_EQ(LD_DiagnosticTest(), 1);
  EXPECT_EQ(LD_LampOn(), 1);
  uint32_t lamp = 0;
  EXPECT_EQ(LD_GetLampStatus(&lamp), 1);
  EXPECT_EQ(lamp, 1u);
  uint8_t number = 57;
  EXPECT_EQ(LD_LCDPanelCtrl(&number, 1), 1);
  number = 0;
  EXPECT_EQ(LD_LCDPanelCtrl(&number, 2), 1);
  EXPECT_EQ(number, 57);
  const uint8_t bytes[7] = {9, 8, 7, 6, 5, 4, 3};
  uint32_t count = 7;
  EXPECT_EQ(WriteNVRAM(bytes, 11, &count), 1);
  uint8_t back[7] = {};
  EXPECT_EQ(ReadNVRAM(back, 11, &count), 1);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);
  EXPECT_EQ(LD_LampOff(), 1);
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
  EXPECT_EQ(platform::test::LiveAllocations(), live);
}

// A whole page as a host scans it: lamp, front-end calibration, a grey
// request of one square inch at 150 per inch, the page, stop, close.
TEST_P(EndToEnd, ScanSession) {
  const int64_t live = platform::test::LiveAllocations();
  simtest::SimFixtureOptions options;
  options.scanner.noise = false;
  Start(GetParam(), options);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(LD_LampOn(), 1);
  ASSERT_EQ(LD_DeviceInit(), 1) << Status();
  ScanParameterBlock b = test::ScanRequest({.mode = ZELTO_MODE_GRAY, .resolution = 150, .bytesPerLine = 150,
                                            .left = 300, .top = 300, .width = 300, .height = 300});
  ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
  std::vector<uint8_t> page(150 * 150, 0);
  for (int chunk = 0; chunk < 3; ++chunk) {
    ASSERT_EQ(LD_ReadScan(page.data() + chunk * 50 * 150, 50), 1) << Status();
  }
  // The simulated glass is not blank: the page has more than one value.
  EXPECT_NE(*std::min_element(page.begin(), page.end()), *std::max_element(page.begin(), page.end()));
  EXPECT_EQ(LD_StopScan(), 1);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(LD_LampOff(), 1);
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
  EXPECT_EQ(platform::test::LiveAllocations(), live);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(EndToEnd);

}  // namespace
}  // namespace zelto::reliability
