// The reference calibration against the simulated scanner: the mark found
// where the document's origin lies, the EEPROM copy with its read-back, the
// fallback to it, and the shading tables measured from the white strip.
#include <gtest/gtest.h>

#include <string>

#include "api/library.h"
#include "calibration/reference_calibration.h"
#include "calibration/reference_search.h"
#include "calibration_support.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"

namespace zelto::calibtest {
namespace {

// Runs CalibrateReference on the simulated scanner and checks the origin, the EEPROM words, the
// shading tables and the result code. A test opens and initialises the device through
// OpenCalibrated, then plants stored words or faults, then calibrates. When the mark is found its
// position is written to the EEPROM; when it is not, the position stored there is read instead, so
// what Store plants matters only in the tests without a usable mark.
class ReferenceTest : public CalibrationTest {
 protected:
  void OpenCalibrated(const OpenOptions& options) {
    Open(options);
    ASSERT_EQ(LD_DeviceInit(), 1);
    trace().Clear();
  }
  sim::Eeprom& eeprom() { return scanner().controller().eeprom; }
  // Sets the words directly in the simulated EEPROM, without going through the driver. Tests that
  // count writes take their starting count after this call.
  void Store(uint16_t line, uint16_t pixel) {
    auto lock = scanner().Lock();
    eeprom().SetWord(kEepromBeginLineWord, line);
    eeprom().SetWord(kEepromBeginPixelWord, pixel);
  }
  uint16_t Word(uint8_t address) {
    auto lock = scanner().Lock();
    return eeprom().Word(address);
  }
  // A running total that may already include earlier writes, so tests compare the difference
  // across a calibration and not the value itself.
  uint32_t StoredWrites() {
    auto lock = scanner().Lock();
    return eeprom().StoredWrites();
  }
};

class ReferenceVariantTest : public ReferenceTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReferenceVariantTest, FindsTheMarkAtTheDocumentsOriginAndMeasuresTheShading) {
  OpenCalibrated({.variant = GetParam()});
  const uint32_t writesBefore = StoredWrites();
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  EXPECT_EQ(g_library.calibration.beginLine, static_cast<uint32_t>(optics().DocumentTop()));
  EXPECT_EQ(g_library.calibration.beginPixel, static_cast<uint32_t>(optics().DocumentLeft()));
  EXPECT_EQ(g_library.calibration.beginLine, 256u);
  EXPECT_EQ(g_library.calibration.beginPixel, 5160u);
  EXPECT_EQ(Word(kEepromBeginLineWord), 256);
  EXPECT_EQ(Word(kEepromBeginPixelWord), 5160);
  EXPECT_EQ(StoredWrites() - writesBefore, 2u);  // each verified on its first write
  EXPECT_FALSE(Describe().running);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);

  // The white reference follows the sensor's response: a bright and a dim
  // part of the row differ as the raw white does, within the noise.
  sim::FrontEnd frontEnd;
  // The expected signal depends on the analog offset and gain that initialisation settled on, so
  // the model is given the same settings as the chip.
  for (int c = 0; c < 3; ++c) {
    frontEnd.offset[c] = g_library.chip.settings.afeOffset[c];
    frontEnd.gain[c] = g_library.chip.settings.afeGain[c];
  }
  for (int c = 0; c < 3; ++c) {
    for (int x : {100, 1000, 2600, 4000, 5299}) {
      // A dead pixel holds the repair value rather than its own response, so the model's signal
      // does not apply to it.
      if (sim::Optics::IsDeadPixel(c, x)) continue;
      const double expected = optics().ExpectedSignal(frontEnd, c, x, 20.0, 1.0);
      EXPECT_NEAR(static_cast<double>(g_library.calibration.shading.whiteRef[c][x]), expected, 4.0)
          << c << " " << x;
    }
    // Optically black and dead pixels are below 512 and take the mean of
    // entries 2100..3099.
    uint32_t sum = 0;
    // The mean is taken again from the finished table. This matches the value used for the repair
    // because the middle entries are themselves not replaced; the weak pixel 2950 lies among them
    // and keeps its own reading.
    for (int x = 2100; x < 3100; ++x) sum += g_library.calibration.shading.whiteRef[c][x];
    EXPECT_EQ(g_library.calibration.shading.whiteRef[c][10], sum / 1000) << c;
    for (uint32_t x = 0; x < kShadingPixels; ++x) {
      // The dark table is flat: each channel's single measured level fills its whole row.
      ASSERT_EQ(g_library.calibration.shading.darkRef[c][x], g_library.calibration.darkLevel[c]);
      ASSERT_GE(g_library.calibration.shading.whiteRef[c][x], 512u) << c << " " << x;
    }
  }
  EXPECT_GT(g_library.calibration.shading.whiteRef[1][2950], 1500u) << "a weak pixel is kept: shading fixes it";
  EXPECT_EQ(g_library.calibration.shading.whiteRef[1][777], g_library.calibration.shading.whiteRef[1][10]) << "a dead one is repaired";
}

INSTANTIATE_TEST_SUITE_P(Variants, ReferenceVariantTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Variant" + std::to_string(info.param);
                         });

TEST_F(ReferenceTest, AMovedMarkMovesTheOrigin) {
  sim::OpticsConfig optics;
  optics.markTop = 120;
  optics.markLeft = 5230;
  OpenCalibrated({.variant = 1, .optics = optics});
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  // The mark's top counts two lines per unit, so 120 gives 240 below the fixed 96, while its left
  // edge is used unchanged as the pixel.
  EXPECT_EQ(g_library.calibration.beginLine, 96u + 240);
  EXPECT_EQ(g_library.calibration.beginPixel, 5230u);
}

struct NotFound {
  const char* what;
  bool markPresent;
  int markLeft;
  int markHeight;
};

class MarkNotFoundTest : public ReferenceTest, public ::testing::WithParamInterface<NotFound> {};

// Without a usable mark the calibration still succeeds: the origin comes from the EEPROM, which is
// only read, and the shading is measured as usual.
TEST_P(MarkNotFoundTest, FallsBackToTheStoredPosition) {
  sim::OpticsConfig optics;
  optics.markPresent = GetParam().markPresent;
  optics.markLeft = GetParam().markLeft;
  optics.markHeight = GetParam().markHeight;
  OpenCalibrated({.variant = 2, .optics = optics});
  Store(300, 5200);
  const uint32_t writesBefore = StoredWrites();
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  EXPECT_EQ(g_library.calibration.beginLine, 300u);
  EXPECT_EQ(g_library.calibration.beginPixel, 5200u);
  EXPECT_EQ(StoredWrites(), writesBefore);  // nothing stored back
  EXPECT_GT(g_library.calibration.shading.whiteRef[0][2000], 3000u);
}

// The three ways to miss: no mark at all, a mark starting one pixel before the first accepted
// start of 5101, and one so tall that it covers more than the fifteen rows the search accepts.
INSTANTIATE_TEST_SUITE_P(Marks, MarkNotFoundTest,
                         ::testing::Values(NotFound{"NoMark", false, 5160, 30},
                                           NotFound{"StartsAt5100", true, 5100, 30},
                                           NotFound{"TooManyRows", true, 5160, 120}),
                         [](const ::testing::TestParamInfo<NotFound>& info) {
                           return std::string(info.param.what);
                         });

// Result 9 means the stored line is unusable, 8 the stored pixel, 0 success. The last two cases
// are the inclusive ends of both ranges: 484 is 96 + 4 * 97, and a start at 5252 leaves 48 pixels
// to the end of the row, where a run of 47 would be too short.
TEST_F(ReferenceTest, UnusableStoredPositionsGive9And8) {
  sim::OpticsConfig optics;
  optics.markPresent = false;
  OpenCalibrated({.variant = 2, .optics = optics});
  const struct {
    uint16_t line, pixel;
    uint16_t result;
  } cases[] = {
      {0xFFFF, 5200, 9}, {300, 0xFFFF, 8},
      // Outside what the search can produce (a host can write anything there
      // through the NVRAM window): lines 96..484, pixels 5101..5252.
      {95, 5200, 9},     {485, 5200, 9},   {0, 5200, 9},  {300, 5100, 8},
      {300, 5253, 8},    {300, 0, 8},      {96, 5101, 0}, {484, 5252, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line << " " << c.pixel);
    Store(c.line, c.pixel);
    // Marker values that no successful case produces, set again for each case so that an untouched
    // field can be told from a written one.
    g_library.calibration.beginLine = 1;
    g_library.calibration.beginPixel = 2;
    g_library.calibration.shading.whiteRef[0][2000] = 7;
    EXPECT_EQ(static_cast<uint16_t>(CalibrateReference(g_library.calibration, g_library.scan.workBuffer)), c.result);
    if (c.result == 9) {
      EXPECT_EQ(g_library.calibration.beginLine, 1u);
      EXPECT_EQ(g_library.calibration.beginPixel, 2u);
    } else {
      // The line is taken over before the pixel is checked, so result 8 leaves a new line beside
      // the old pixel.
      EXPECT_EQ(g_library.calibration.beginLine, c.line);
    }
    if (c.result == 8) {
      EXPECT_EQ(g_library.calibration.beginPixel, 2u);
    }
    if (c.result == 0) {
      EXPECT_EQ(g_library.calibration.beginPixel, c.pixel);
    }
    // Compares two truth values: the marker 7 survives exactly when the call fails. On success it
    // cannot remain, since a white below 512 is replaced.
    EXPECT_EQ(g_library.calibration.shading.whiteRef[0][2000] == 7, c.result != 0) << "tables only on success";
    EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  }
}

TEST_F(ReferenceTest, AWordThatNeverVerifiesIsWrittenFiveTimes) {
  OpenCalibrated({.variant = 1});
  // The true low bytes are 0x00 for 256 and 0x28 for 5160, so a read-back ending in 0xAA matches
  // neither word.
  faults().StickRegister(57, 0xAA);  // every read-back has a wrong low byte
  const uint32_t writesBefore = StoredWrites();
  // Giving up on the verification is not an error: the calibration keeps the position it found and
  // finishes.
  EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  faults().UnstickRegister(57);
  // Two words with five attempts each.
  EXPECT_EQ(StoredWrites() - writesBefore, 10u);
  // This looks into the EEPROM itself, past the stuck register: the stored value was right and
  // only its read-back was wrong.
  EXPECT_EQ(Word(kEepromBeginLineWord), 256);
  EXPECT_EQ(g_library.calibration.beginPixel, 5160u);
}

TEST_F(ReferenceTest, CaptureFailuresChangeNothing) {
  OpenCalibrated({.variant = 2});
  g_library.calibration.beginLine = 1;
  g_library.calibration.shading.whiteRef[2][5] = 9;
  const int64_t live = platform::test::LiveAllocations();
  for (uint32_t n : {1u, 3u, 4u}) {  // a capture array; the capture's work buffer
    platform::test::FailAllocationAt(n);
    EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::NoMemory) << n;
    platform::test::FailAllocationAt(0);
  }
  {
    // The lock ends with this block, so it is not held while the calibration talks to the
    // simulated scanner.
    auto lock = scanner().Lock();
    scanner().controller().engine.SetReady(false);
  }
  {
    simtest::FastClock clock(1000);
    EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::NotReady);
  }
  {
    auto lock = scanner().Lock();
    // The engine has to be ready again, or the next case would stop at NotReady and never reach
    // the failing read.
    scanner().controller().engine.SetReady(true);
  }
  faults().StickRegister(32, 1);  // one line buffered: never the two a read needs
  {
    simtest::FastClock clock(1000);
    EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::ReadFailed);
  }
  EXPECT_EQ(g_library.calibration.beginLine, 1u);
  EXPECT_EQ(g_library.calibration.shading.whiteRef[2][5], 9u);
  // The baseline was taken before the first failure, so this one check covers leaks from all five
  // failed calls.
  EXPECT_EQ(platform::test::LiveAllocations(), live);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
}

}  // namespace
}  // namespace zelto::calibtest
