// The operator panel exports against the simulated front panel.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/library.h"
#include "devexports_support.h"
#include "sim/protocol.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace {

using zelto::simtest::AccessKind;
using zelto::simtest::SimAccessTest;
using devexports_test::ControllerAccesses;
using devexports_test::WritesTo;
using UpDown = sim::Panel::UpDown;

// Calls the exported panel functions and checks both ends: the value handed back to the caller,
// and the register traffic or panel state the call caused. Tests set button and latch state
// through WithPanel, call an export, then compare the traced writes to registers 60 and 61, the
// panel's own view and the status code. PanelClosed starts its own fixture without an open
// scanner, and PanelTransportTest makes the channel itself fail. The library's copy of register 61
// carries over from call to call, so the order of calls within a test decides the expected bytes.
class PanelTest : public SimAccessTest {
 protected:
  // Runs f on the simulated panel while the scanner is locked and returns f's result by value,
  // since a plain auto return type drops references. The exports are called after it returns, so
  // this lock is not held while they reach the controller.
  template <typename F>
  auto WithPanel(F f) {
    auto lock = scanner().Lock();
    return f(scanner().controller().panel);
  }
};

// The latch takes number / 10 in its high nibble and number % 10 in its low one; reading gives
// high * 10 + low. For 255 the tens are 25, which is 9 modulo 16, so the latch holds 0x95 and 95
// comes back.
TEST_P(PanelTest, DisplayShowsBcdAndReadsBack) {
  struct Case {
    uint8_t number;
    uint8_t latch;
    uint8_t readBack;
  };
  // Above 99 the tens digit runs past 9 into the high nibble; from 160 on the
  // tens wrap modulo 16.
  const Case cases[] = {{0, 0x00, 0},     {7, 0x07, 7},     {42, 0x42, 42},   {99, 0x99, 99},
                        {100, 0xA0, 100}, {159, 0xF9, 159}, {160, 0x00, 0},   {255, 0x95, 95}};
  for (const Case& c : cases) {
    // Each round expects exactly one write to register 60, so the writes of the round before have
    // to go first.
    trace().Clear();
    uint8_t number = c.number;
    ASSERT_EQ(LD_LCDPanelCtrl(&number, 1), 1);
    EXPECT_EQ(WritesTo(trace(), 60), std::vector<uint8_t>{c.latch}) << int(c.number);
    EXPECT_EQ(WithPanel([](sim::Panel& p) { return p.DisplayLatch(); }), c.latch);
    // None of the cases reads back 0xEE, so a call that stored nothing would be noticed.
    number = 0xEE;
    ASSERT_EQ(LD_LCDPanelCtrl(&number, 0), 1);
    EXPECT_EQ(number, c.readBack) << int(c.number);
  }
  EXPECT_EQ(WithPanel([](sim::Panel& p) { return p.DisplayText(); }), "95");
  // Changes the latch without the library knowing. The read then gives 10 * 10 + 5 = 105, which
  // shows that it comes from the controller and not from the last number written.
  WithPanel([](sim::Panel& p) { return p.OnWrite(60, 0xA5); });
  uint8_t number = 0;
  ASSERT_EQ(LD_LCDPanelCtrl(&number, 7), 1);
  EXPECT_EQ(number, 105);
  EXPECT_EQ(Status(), 0u);
}

// Three bits count, in a fixed priority: 0x02 gives 1, then 0x10 gives 2, then 0x04 gives 3. So
// 0x16, with all three set, is 1, 0x14 is 2, and 0xE1, with none of them, is 0.
TEST_P(PanelTest, NumberButtonCodes) {
  struct Case {
    uint8_t bits;
    uint32_t code;
  };
  const Case cases[] = {{0x16, 1}, {0x14, 2}, {0x04, 3}, {0x01, 0}, {0x10, 2},
                        {0x02, 1}, {0x00, 0}, {0xE1, 0}, {0x06, 1}};
  for (const Case& c : cases) {
    WithPanel([&](sim::Panel& p) {
      // Held bits survive a read. Both exports below read the buttons, and a single press would be
      // gone by the second one.
      p.HoldNumberBits(c.bits);
      return 0;
    });
    // 77 is not a button code, so a result of 0 must really have been stored.
    uint32_t status = 77;
    ASSERT_EQ(LD_GetNumBtnStatus(&status), 1);
    EXPECT_EQ(status, c.code) << "register 46 = " << int(c.bits);
    uint8_t states[3] = {0, 0, 0};
    // The first argument does not select the byte: 9 here and 0 further down both report the
    // pressed button at index code - 1.
    ASSERT_EQ(GetButtonState(9, states), 1);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(states[i], c.code == i + 1 ? 1 : 0) << "register 46 = " << int(c.bits);
    }
  }
  // Bytes of other buttons are never cleared.
  WithPanel([](sim::Panel& p) {
    // The last case still holds 0x06, whose 0x02 bit would win over button 3.
    p.HoldNumberBits(0);
    p.PressNumber(3);
    return 0;
  });
  uint8_t states[3] = {5, 6, 0};
  ASSERT_EQ(GetButtonState(0, states), 1);
  EXPECT_EQ(states[0], 5);
  EXPECT_EQ(states[1], 6);
  EXPECT_EQ(states[2], 1);
}

// The priority differs from the number buttons: 0x08 gives 3, then 0x20 gives 1, then 0x40 gives
// 2. So 0x68 is 3 and 0x60 is 1.
TEST_P(PanelTest, UpDownButtonCodes) {
  struct Case {
    uint8_t bits;
    uint32_t code;
  };
  const Case cases[] = {{0x28, 3}, {0x60, 1}, {0x40, 2}, {0x20, 1},
                        {0x08, 3}, {0x68, 3}, {0x00, 0}};
  for (const Case& c : cases) {
    WithPanel([&](sim::Panel& p) {
      p.HoldUpDownBits(c.bits);
      return 0;
    });
    uint32_t status = 77;
    ASSERT_EQ(LD_GetLCDUpDnBtnStatus(&status), 1);
    EXPECT_EQ(status, c.code) << "register 61 buttons = " << int(c.bits);
  }
  WithPanel([](sim::Panel& p) {
    p.HoldUpDownBits(0);
    p.PressUpDown(UpDown::Down);
    return 0;
  });
  uint32_t status = 0;
  ASSERT_EQ(LD_GetLCDUpDnBtnStatus(&status), 1);
  EXPECT_EQ(status, 2u);
  ASSERT_EQ(LD_GetLCDUpDnBtnStatus(&status), 1);  // the press was seen once
  EXPECT_EQ(status, 0u);
}

// Bit 0x01 is LED 1, 0x02 is LED 2 and 0x04 is the up/down switch. A call changes its own bit in
// the library's shadow and writes the whole byte: LED 1 on, switch set, LED 2 on gives 0x01, 0x05,
// 0x07.
TEST_P(PanelTest, RegisterSixtyOneCarriesTheWholeShadow) {
  ASSERT_EQ(LD_LEDControl(1, 1), 1);
  ASSERT_EQ(LD_HWUpDnControl(0), 1);
  ASSERT_EQ(LD_LEDControl(2, 1), 1);
  ASSERT_EQ(LD_LEDControl(1, 2), 1);     // on flag other than 1: off
  ASSERT_EQ(LD_HWUpDnControl(1), 1);     // 1 clears the switch
  // LED 2 is already on, so the byte stays 0x02, yet it is written again; an unchanged shadow does
  // not suppress the write.
  ASSERT_EQ(LD_LEDControl(7, 1), 1);     // any other LED number is LED 2
  ASSERT_EQ(LD_HWUpDnControl(0xFFFFFFFF), 1);
  ASSERT_EQ(LD_LEDControl(0, 0), 1);
  EXPECT_EQ(WritesTo(trace(), 61), (std::vector<uint8_t>{0x01, 0x05, 0x07, 0x06, 0x02, 0x02, 0x06, 0x04}));
  // The controller shows what was written.
  EXPECT_FALSE(WithPanel([](sim::Panel& p) { return p.Led(1); }));
  EXPECT_FALSE(WithPanel([](sim::Panel& p) { return p.Led(2); }));
  EXPECT_TRUE(WithPanel([](sim::Panel& p) { return p.UpDownSwitch(); }));
  // The shadow is never refreshed from the controller.
  WithPanel([](sim::Panel& p) { return p.OnWrite(61, 0x03); });
  ASSERT_EQ(LD_LEDControl(1, 1), 1);
  // The shadow still held 0x04, so LED 1 makes it 0x05. Starting from the controller's 0x03 the
  // result would have been 0x03.
  EXPECT_EQ(WritesTo(trace(), 61).back(), 0x05);
  EXPECT_EQ(Status(), 0u);
}

// Variable 2 is shown on the two LEDs as opposites: 5 turns LED 1 on and LED 2 off, 0 does the
// reverse. Reading only tells which LED is on, so the 5 comes back as 1.
TEST_P(PanelTest, PanelVariables) {
  trace().Clear();
  ASSERT_EQ(SetControlPanelVariable(2, 5), 1);
  EXPECT_EQ(WritesTo(trace(), 61), (std::vector<uint8_t>{0x01, 0x01}));
  uint32_t value = 9;
  ASSERT_EQ(GetControlPanelVariable(2, &value), 1);
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(WithPanel([](sim::Panel& p) { return p.Led(1) && !p.Led(2); }));

  trace().Clear();
  ASSERT_EQ(SetControlPanelVariable(2, 0), 1);
  // LED 1 is written first, so both LEDs are off for one write before LED 2 comes on.
  EXPECT_EQ(WritesTo(trace(), 61), (std::vector<uint8_t>{0x00, 0x02}));
  ASSERT_EQ(GetControlPanelVariable(2, &value), 1);
  EXPECT_EQ(value, 0u);

  // Neither LED bit set: the value stays as it was.
  WithPanel([](sim::Panel& p) { return p.OnWrite(61, 0x04); });
  value = 9;
  // The shadow still has LED 2 on from the call above, which would read as 0. That 9 survives
  // shows the value is taken from the controller.
  ASSERT_EQ(GetControlPanelVariable(2, &value), 1);
  EXPECT_EQ(value, 9u);

  // Variable 1 is the display, the value's low byte shown.
  trace().Clear();
  ASSERT_EQ(SetControlPanelVariable(1, 0x12A), 1);  // 0x2A = 42
  EXPECT_EQ(WritesTo(trace(), 60), std::vector<uint8_t>{0x42});
  value = 0;
  ASSERT_EQ(GetControlPanelVariable(1, &value), 1);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(Status(), 0u);

  // Other variables do nothing.
  trace().Clear();
  value = 3;
  EXPECT_EQ(GetControlPanelVariable(3, &value), 1);
  EXPECT_EQ(SetControlPanelVariable(0, 1), 1);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(ControllerAccesses(trace()), 0u);
}

// With the switch bit clear the controller steps the display itself, so 41 becomes 42 without an
// export writing it. Once LD_HWUpDnControl(0) sets the bit, a press leaves the display at 42 and
// the host still finds code 1.
TEST_P(PanelTest, UpDownSwitchDecidesWhetherTheControllerCounts) {
  uint8_t number = 41;
  ASSERT_EQ(LD_LCDPanelCtrl(&number, 1), 1);
  ASSERT_EQ(LD_HWUpDnControl(1), 1);
  WithPanel([](sim::Panel& p) {
    p.PressUpDown(UpDown::Up);
    return 0;
  });
  ASSERT_EQ(LD_LCDPanelCtrl(&number, 0), 1);
  EXPECT_EQ(number, 42);
  ASSERT_EQ(LD_HWUpDnControl(0), 1);
  WithPanel([](sim::Panel& p) {
    p.PressUpDown(UpDown::Up);
    return 0;
  });
  ASSERT_EQ(LD_LCDPanelCtrl(&number, 0), 1);
  EXPECT_EQ(number, 42);
  uint32_t status = 0;
  ASSERT_EQ(LD_GetLCDUpDnBtnStatus(&status), 1);
  EXPECT_EQ(status, 1u);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(PanelTest);

TEST(PanelClosed, GuardedExportsRefuseAndVariableOneSetsTheCode) {
  zelto::simtest::SimFixture fixture;
  zelto::simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::StillImage, options);
  // Cleared once, so that the count of 0 near the end covers the guarded calls and the variable
  // calls together.
  fixture.trace().Clear();
  auto status = [] { return zelto::simtest::SimFixture::Status(); };

  uint8_t number = 12;
  EXPECT_EQ(LD_LCDPanelCtrl(&number, 0), 0);
  EXPECT_EQ(number, 12);
  EXPECT_EQ(status(), 1u);
  uint32_t buttons = 7;
  // Put back to 0 between calls, so that a 1 afterwards comes from the call just made.
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(LD_GetLCDUpDnBtnStatus(&buttons), 0);
  EXPECT_EQ(buttons, 0u);  // cleared before the check
  EXPECT_EQ(status(), 1u);
  // This export leaves its output alone when it refuses: the 7 stays, where the up/down export
  // stored 0.
  buttons = 7;
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(LD_GetNumBtnStatus(&buttons), 0);
  EXPECT_EQ(buttons, 7u);
  EXPECT_EQ(status(), 1u);
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(LD_LEDControl(1, 1), 0);
  EXPECT_EQ(status(), 1u);
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(LD_HWUpDnControl(0), 0);
  EXPECT_EQ(status(), 1u);
  uint8_t states[3] = {0, 0, 0};
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(GetButtonState(0, states), 0);
  EXPECT_EQ(status(), 1u);

  // Variable 1 on a closed scanner: code 1, result 1, value 0.
  uint32_t value = 55;
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(GetControlPanelVariable(1, &value), 1);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(status(), 1u);
  zelto::g_library.driver.lastErrorCode = 0;
  EXPECT_EQ(SetControlPanelVariable(1, 10), 1);
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(ControllerAccesses(fixture.trace()), 0u);

  // The plain exports do not look at the state.
  uint32_t count = 0;
  // 4 is a marker: the plain exports may replace it neither with 1 for the closed scanner nor with
  // 0 for success.
  zelto::g_library.driver.lastErrorCode = 4;
  EXPECT_EQ(GetButtonCount(&count), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ResetButton(2), 1);
  EXPECT_EQ(status(), 4u);
}

// A failing channel on the handle methods (the VxD channel never reports
// one): no button result is stored, and the variable functions return 0 when
// they reported the failure.
class PanelTransportTest : public SimAccessTest {};

TEST_P(PanelTransportTest, FailuresAreReportedAndNothingIsStored) {
  faults().FailOp(sim::kOpControl);
  uint32_t value = 55;
  EXPECT_EQ(GetControlPanelVariable(1, &value), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(value, 0u);
  // Once code 1 is in the status, nothing stays pending that a later call could report as its own
  // failure.
  EXPECT_EQ(zelto::g_library.transport.pendingError, 0u);

  // The handle is now invalid: every further access fails at once.
  EXPECT_EQ(SetControlPanelVariable(1, 12), 0);
  EXPECT_EQ(Status(), 1u);

  uint32_t status = 9;
  EXPECT_EQ(LD_GetLCDUpDnBtnStatus(&status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Status(), 1u);
  // The outputs differ on a transport failure just as on a closed scanner: the up/down status was
  // cleared to 0, while this one keeps its 9.
  status = 9;
  EXPECT_EQ(LD_GetNumBtnStatus(&status), 0);
  EXPECT_EQ(status, 9u);
  EXPECT_EQ(Status(), 1u);
  uint8_t states[3] = {0, 0, 0};
  EXPECT_EQ(GetButtonState(0, states), 0);
  EXPECT_EQ(states[0] + states[1] + states[2], 0);
  EXPECT_EQ(LD_LEDControl(1, 1), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(SetControlPanelVariable(2, 1), 0);
  EXPECT_EQ(Status(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HandleMethods, PanelTransportTest,
                         ::testing::Values(AccessKind::StillImage, AccessKind::PrivateIoctl),
                         zelto::simtest::AccessKindParamName);

}  // namespace
