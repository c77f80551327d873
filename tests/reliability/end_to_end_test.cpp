// One whole host session against the simulated scanner, as the valgrind
// stage runs it: open, ability, self-test, lamp, panel, NVRAM, close. Every
// export must succeed and the library must hold no allocation afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/test_seams.h"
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

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(EndToEnd);

}  // namespace
}  // namespace zelto::reliability
