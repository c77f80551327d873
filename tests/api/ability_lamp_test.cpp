// The ability record, the lamp exports and the controller memory self-test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "api/library.h"
#include "devexports_support.h"
#include "platform/test_seams.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace {

using zelto::simtest::AccessKind;
using zelto::simtest::SimAccessTest;
using zelto::simtest::SimTest;
using devexports_test::ControllerAccesses;
using devexports_test::WritesTo;

// A nonzero fill, so a stray zero written by the library shows up as well.
constexpr uint8_t kFill = 0xCC;

// The bytes of a text field from its terminating zero to its end.
bool TailUntouched(const char* field, size_t textLength) {
  // Starts behind the terminating zero: for a text of 5 characters it checks bytes 6 to 127.
  for (size_t i = textLength + 1; i < 128; ++i) {
    if (static_cast<uint8_t>(field[i]) != kFill) return false;
  }
  return true;
}

class AbilityTest : public SimAccessTest {};

TEST_P(AbilityTest, FillsTheRecordAndLeavesTheRestAlone) {
  // The 16 spare bytes behind the record catch a write past its end, and the alignment suits the
  // pointer the record holds.
  alignas(8) unsigned char raw[sizeof(ScannerAbility) + 16];
  std::memset(raw, kFill, sizeof raw);
  auto* record = reinterpret_cast<ScannerAbility*>(raw);
  // A value the call would not leave by chance, so the status check below shows that success does
  // not reset it.
  zelto::g_library.driver.lastErrorCode = 4;  // the unguarded export leaves it

  ASSERT_EQ(LD_GetScannerAbility(record), 1);
  EXPECT_EQ(Status(), 4u);

  EXPECT_EQ(record->field0, 3);
  EXPECT_STREQ(record->productText, "Gryphon Scanner");
  EXPECT_STREQ(record->modelText, "Otter");  // the fixture's scanner is model kind 1
  EXPECT_STREQ(record->versionText, "USB Scanner V1.00");
  EXPECT_STREQ(record->dateText, "1998/12/26");
  // The numbers are the text lengths without the terminating zero, 15 for the product text.
  EXPECT_TRUE(TailUntouched(record->productText, 15));
  EXPECT_TRUE(TailUntouched(record->modelText, 5));
  EXPECT_TRUE(TailUntouched(record->versionText, 17));
  EXPECT_TRUE(TailUntouched(record->dateText, 10));
  EXPECT_EQ(raw[514], 7);
  // The byte after 514 must keep the fill, so the export may not clear the record or write a wider
  // value there.
  EXPECT_EQ(raw[515], kFill);
  EXPECT_EQ(record->opticalResolutionX, 600);
  EXPECT_EQ(record->opticalResolutionY, 600);
  EXPECT_EQ(record->maxWidth, 2550u);
  EXPECT_EQ(record->field532, 10u);
  EXPECT_EQ(record->maxHeight, 3510u);
  EXPECT_EQ(record->field540, 20u);
  EXPECT_EQ(record->field544, 0u);
  for (size_t i = sizeof(ScannerAbility); i < sizeof raw; ++i) EXPECT_EQ(raw[i], kFill) << i;

  // The list has nine resolutions and ends with a 0, which is compared too.
  const uint16_t expected[] = {25, 50, 75, 100, 150, 175, 300, 600, 1200, 0};
  ASSERT_NE(record->resolutionList, nullptr);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(record->resolutionList[i], expected[i]) << i;

  // The list is the library's own: a second record points at the same data.
  ScannerAbility second{};
  ASSERT_EQ(LD_GetScannerAbility(&second), 1);
  EXPECT_EQ(second.resolutionList, record->resolutionList);
}

TEST_P(AbilityTest, ModelTextFollowsRegisterSix) {
  struct Case {
    uint8_t reg6;
    const char* model;
  };
  // Only bit 6 decides: 0x40 and 0xFF have it set, 0x00 and 0xBF do not. 0xBF and 0xFF show that
  // the other bits have no say.
  for (const Case& c : {Case{0x40, "Otter"}, Case{0x00, "Halcyon"}, Case{0xBF, "Halcyon"},
                        Case{0xFF, "Otter"}}) {
    faults().StickRegister(6, c.reg6);
    ScannerAbility record{};
    ASSERT_EQ(LD_GetScannerAbility(&record), 1);
    EXPECT_STREQ(record.modelText, c.model) << "register 6 = " << int(c.reg6);
  }
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(AbilityTest);

TEST(AbilityModelKind, SecondModelKindIsHalcyon) {
  zelto::simtest::SimFixture fixture;
  zelto::simtest::SimFixtureOptions options;
  // Here the model comes from the simulated scanner's own set-up, not from a register forced to a
  // value.
  options.scanner.modelKind = 2;
  fixture.Start(AccessKind::StillImage, options);
  ScannerAbility record{};
  ASSERT_EQ(LD_GetScannerAbility(&record), 1);
  EXPECT_STREQ(record.modelText, "Halcyon");
}

TEST(AbilityClosed, NeverOpenedReportsTheFailedReadButFillsTheRecord) {
  zelto::simtest::SimFixture fixture;
  zelto::simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::StillImage, options);
  ScannerAbility record{};
  // The return value reports the failed read, yet the texts and the resolution list are filled in,
  // so a caller can't take a filled record as proof of success.
  EXPECT_EQ(LD_GetScannerAbility(&record), 0);
  EXPECT_EQ(zelto::simtest::SimFixture::Status(), 1u);
  EXPECT_STREQ(record.productText, "Gryphon Scanner");
  EXPECT_NE(record.resolutionList, nullptr);
}

// Lamp exports open the device for their work and close it again.
class LampClosedTest : public SimAccessTest {
 protected:
  zelto::simtest::SimFixtureOptions Options() const override {
    zelto::simtest::SimFixtureOptions options;
    options.openScanner = false;
    return options;
  }
  bool LampLit() {
    // The optics are read directly, not through the library, so the scanner's lock is needed
    // against the threads serving it.
    auto lock = scanner().Lock();
    return scanner().controller().optics.lampOn();
  }
  void ExpectClosed() {
    // The open state and both open counts must be back at 0; a leftover count would mean the
    // export did not undo its own open.
    EXPECT_EQ(zelto::g_library.driver.openState, 0u);
    EXPECT_EQ(zelto::g_library.driver.handleOpenCount, 0u);
    EXPECT_EQ(zelto::g_library.driver.vxdOpenCount, 0u);
  }
};

TEST_P(LampClosedTest, SwitchesTheLampAndStaysClosed) {
  ASSERT_EQ(LD_LampOn(), 1);
  EXPECT_EQ(Status(), 0u);
  EXPECT_TRUE(LampLit());
  ExpectClosed();

  // Neither 0 nor 1, so the check shows that the call really stored a result.
  uint32_t status = 7;
  ASSERT_EQ(LD_GetLampStatus(&status), 1);
  EXPECT_EQ(status, 1u);
  ExpectClosed();

  ASSERT_EQ(LD_LampOff(), 1);
  EXPECT_FALSE(LampLit());
  ExpectClosed();
  ASSERT_EQ(LD_GetLampStatus(&status), 1);
  EXPECT_EQ(status, 0u);

  // Still closed for the guarded exports too.
  EXPECT_EQ(LD_CloseScanner(), 0);
  EXPECT_EQ(Status(), 1u);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(LampClosedTest);

class LampOpenTest : public SimAccessTest {};

TEST_P(LampOpenTest, WorksOnTheOpenChannelAndKeepsItOpen) {
  // Kept for comparison: the lamp exports must leave the state as they found it when the scanner
  // was already open.
  const uint64_t openState = zelto::g_library.driver.openState;
  ASSERT_EQ(LD_LampOn(), 1);
  // Register 3 keeps the controller's bits: the lamp bit is set in the value
  // written, on top of what the controller held.
  const auto writes = WritesTo(trace(), 3);
  ASSERT_FALSE(writes.empty());
  // Only the last write is checked, and only its lamp bit, since the other bits depend on what the
  // controller held.
  EXPECT_EQ(writes.back() & 0x01, 0x01);
  EXPECT_EQ(zelto::g_library.driver.openState, openState);

  struct Case {
    uint8_t reg3;
    uint32_t lit;
  };
  // Bit 0 alone gives the status: 0x05 and 0x01 read as lit, 0x04 and 0xFE as dark. The result
  // must be exactly 1 or 0, not the masked register or its other bits.
  for (const Case& c : {Case{0x05, 1}, Case{0x04, 0}, Case{0x01, 1}, Case{0xFE, 0}}) {
    faults().StickRegister(3, c.reg3);
    uint32_t status = 9;
    ASSERT_EQ(LD_GetLampStatus(&status), 1);
    EXPECT_EQ(status, c.lit) << "register 3 = " << int(c.reg3);
  }
  // The last case leaves register 3 stuck at 0xFE, so it has to be released before the lamp is
  // switched for real.
  faults().UnstickRegister(3);
  ASSERT_EQ(LD_LampOff(), 1);
  {
    // The inner block gives the lock back before the next library call, which the simulator has to
    // serve.
    auto lock = scanner().Lock();
    EXPECT_FALSE(scanner().controller().optics.lampOn());
  }
  EXPECT_EQ(zelto::g_library.driver.openState, openState);
  EXPECT_EQ(LD_CloseScanner(), 1);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(LampOpenTest);

TEST(LampOpenFails, NoHandleLentMeansCodeOneAndNoDeviceAccess) {
  zelto::simtest::SimFixture fixture;
  zelto::simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::StillImage, options);
  ASSERT_EQ(LD_ClearIOHandle(), 1);
  // Cleared after the set-up, so that the access count below covers the lamp calls alone.
  fixture.trace().Clear();
  uint32_t status = 5;
  EXPECT_EQ(LD_LampOn(), 0);
  EXPECT_EQ(zelto::simtest::SimFixture::Status(), 1u);
  EXPECT_EQ(LD_GetLampStatus(&status), 0);
  // A failed query leaves the caller's variable as it was.
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(ControllerAccesses(fixture.trace()), 0u);
  EXPECT_EQ(zelto::g_library.driver.openState, 0u);
}

class SelfTest : public SimAccessTest {};

TEST_P(SelfTest, PassesOnAHealthyMemoryAndFailsOnOneBadByte) {
  EXPECT_EQ(LD_DiagnosticTest(), 1);
  EXPECT_EQ(Status(), 0u);
  // 4096 bytes out and back, each inside the memory-transfer bit of register 2.
  size_t writes = 0;
  size_t reads = 0;
  for (const auto& event : trace().Events()) {
    if (event.kind == sim::ControllerEventKind::MemoryWrite) {
      EXPECT_EQ(event.length, 4096u);
      ++writes;
    }
    if (event.kind == sim::ControllerEventKind::MemoryRead) {
      EXPECT_EQ(event.length, 4096u);
      ++reads;
    }
  }
  // One transfer each way: the test block is not split up or repeated.
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(reads, 1u);

  zelto::g_library.driver.lastErrorCode = 4;
  // The first, a middle and the last of the 4096 bytes, so a comparison that stops short or starts
  // late would be noticed. Flipping one bit is enough to fail, and the failure leaves the error
  // code at 4.
  for (uint32_t index : {0u, 1234u, 4095u}) {
    faults().CorruptNextMemoryRead(index, 0x01);
    EXPECT_EQ(LD_DiagnosticTest(), 0) << "byte " << index;
    EXPECT_EQ(Status(), 4u);
  }
  // Each corruption hits one read only, so the memory passes again without any reset.
  EXPECT_EQ(LD_DiagnosticTest(), 1);
}

TEST_P(SelfTest, WithoutMemoryFailsWithoutTouchingTheDevice) {
  zelto::g_library.driver.lastErrorCode = 4;
  platform::test::FailAllocationAt(1);
  EXPECT_EQ(LD_DiagnosticTest(), 0);
  // Switched off again before the remaining checks, so that no later allocation is made to fail.
  platform::test::FailAllocationAt(0);
  EXPECT_EQ(Status(), 4u);
  EXPECT_EQ(ControllerAccesses(trace()), 0u);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(SelfTest);

}  // namespace
