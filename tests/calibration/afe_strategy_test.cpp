// The two front-end calibration strategies over a scripted capture: which
// captures they ask for, in which order, and how the six codes and the line
// period move. No device: the captures are answered by a script.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "api/library.h"
#include "calibration/afe_calibration.h"
#include "calibration/capture_scan.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/test_seams.h"
#include "zeltold.h"

namespace zelto {
namespace {

// Runs CalibrateAfeWith against captures answered by a script, then checks the recorded calls and
// the codes left in g_library. A test gives ScriptedCapture a scene function; the strategy calls
// Serve through the AfeCapture, which records the request, stores the line period and fills the
// three channel buffers. From those samples the strategy measures dark level and peak, corrects
// offsets and gains, and chooses its next capture. Quality mode instead takes one offset capture
// and then searches for the line period that brings green into its window.
struct CaptureCall {
  uint32_t startLine;
  uint16_t linePeriod;
  uint32_t captureMode;
  // Memberwise equality lets a whole list of calls be compared at once, order included.
  bool operator==(const CaptureCall&) const = default;
};

// What the script shows a capture: the dark level at the black pixels and
// the white peak of each channel, or a failure.
struct Scene {
  // The defaults are a settled scanner: a dark level of 100 and a peak of 4000 call for no
  // correction, so a test sets only the values it wants to be off.
  int32_t dark[3] = {100, 100, 100};
  int32_t peak[3] = {4000, 4000, 4000};
  StartResult result = StartResult::Done;
};

class ScriptedCapture {
 public:
  // Must be set before the capture is used, since calling an empty std::function throws. The index
  // counts captures from 0, offset and gain captures together.
  std::function<Scene(const CaptureCall&, uint32_t index)> scene;
  // Rounds the period as a controller's motor table would, or leaves it.
  std::function<uint16_t(uint16_t)> rounding = [](uint16_t p) { return p; };
  std::vector<CaptureCall> calls;

  // The result holds a pointer to this object, so the script must outlive the calibration that
  // uses it.
  AfeCapture Capture() { return AfeCapture{&ScriptedCapture::Serve, this}; }

 private:
  static StartResult Serve(void* context, int16_t* red, int16_t* green, int16_t* blue,
                        uint32_t startLine, uint16_t linePeriod, uint32_t captureMode) {
    auto* self = static_cast<ScriptedCapture*>(context);
    const CaptureCall call{startLine, linePeriod, captureMode};
    self->calls.push_back(call);
    // The period really used goes back to the strategy through this shared field, not through the
    // result. It is set even when the scene then reports a failure.
    g_library.calibration.storedLinePeriod = self->rounding(linePeriod);
    const Scene scene = self->scene(call, static_cast<uint32_t>(self->calls.size() - 1));
    if (scene.result != StartResult::Done) return scene.result;
    int16_t* channels[3] = {red, green, blue};
    for (int c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < kAfeCaptureSamples; ++i) {
        // The samples are lines of kCalibrationWidth laid end to end, so x is the column. Columns
        // 30 to 59 show the dark level, column 4000 the peak and the rest half of it: a peak of
        // 4000 gives 2000 there.
        const uint32_t x = i % kCalibrationWidth;
        channels[c][i] = static_cast<int16_t>(x >= 30 && x < 60 ? scene.dark[c] : scene.peak[c] / 2);
        if (x == 4000) channels[c][i] = static_cast<int16_t>(scene.peak[c]);
        if (scene.peak[c] == 0) channels[c][i] = 0;  // a dead channel delivers only 0
      }
    }
    return StartResult::Done;
  }
};

class AfeStrategyTest : public ::testing::Test {
 protected:
  // g_library is shared by the tests in this program, so quality mode and the codes of an earlier
  // test have to be reset here.
  void SetUp() override {
    g_library.calibration.qualityMode = 0;
    g_library.chip.settings = ScanSettings{};
  }
  const uint8_t* offsets() const { return g_library.chip.settings.afeOffset; }
  const uint8_t* gains() const { return g_library.chip.settings.afeGain; }
};

constexpr CaptureCall kFirstOffset{96, 5408, 1};
constexpr CaptureCall kLaterOffset{1, 5408, 1};
constexpr CaptureCall kGain{1, 5408, 2};

TEST_F(AfeStrategyTest, NormalModeSettledAtOnceTakesOnePass) {
  ScriptedCapture script;
  script.scene = [](const CaptureCall&, uint32_t) { return Scene{}; };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  EXPECT_EQ(script.calls, (std::vector<CaptureCall>{kFirstOffset, kGain, kLaterOffset}));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(offsets()[c], 192);  // a dark level of 100 needs no correction
    EXPECT_EQ(gains()[c], 2);      // a peak of 4000 neither
    EXPECT_EQ(g_library.calibration.darkLevel[c], 100u);
  }
  EXPECT_EQ(g_library.chip.settings.startFlags, 0);
}

// An offset moves by (dark - 100) / 10 per correction: 150 adds 5, 40 takes away 6 and 120 adds 2.
// Gains move by one step: up for a peak of 3000, down for 4095.
TEST_F(AfeStrategyTest, NormalModeStopsAfterFourOffsetAndThreeGainCaptures) {
  ScriptedCapture script;
  script.scene = [](const CaptureCall&, uint32_t) {
    Scene s;
    s.dark[0] = 150;  // never settles
    s.dark[1] = 40;   // never settles
    s.dark[2] = 120;  // in range: corrected on the first pass only
    s.peak[0] = 3000;
    s.peak[1] = 4095;
    s.peak[2] = 4000;
    return s;
  };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  EXPECT_EQ(script.calls, (std::vector<CaptureCall>{kFirstOffset, kGain, kLaterOffset, kGain,
                                                    kLaterOffset, kGain, kLaterOffset}));
  // Four offset captures lead to three corrections, so the codes end at 207 and 174.
  EXPECT_EQ(offsets()[0], 192 + 3 * 5);
  EXPECT_EQ(offsets()[1], 192 - 3 * 6);
  EXPECT_EQ(offsets()[2], 192 + 2);
  EXPECT_EQ(gains()[0], 2 + 3);
  // 2 - 3 is -1, which an 8-bit code holds as 255.
  EXPECT_EQ(gains()[1], static_cast<uint8_t>(2 - 3));  // the codes wrap
  EXPECT_EQ(gains()[2], 2);
  EXPECT_EQ(g_library.calibration.darkLevel[0], 150u);
}

TEST_F(AfeStrategyTest, NormalModeJudgesOffsetsAgainAfterTheGainsChanged) {
  ScriptedCapture script;
  // The second offset capture finds blue out of range; the third settles.
  script.scene = [](const CaptureCall& call, uint32_t index) {
    Scene s;
    // Index 2 is the second offset capture, after the first offset and gain captures. Its 140 adds
    // 4 to blue and costs another gain and offset capture, which makes five calls.
    if (call.captureMode == 1 && index == 2) s.dark[2] = 140;
    return s;
  };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  EXPECT_EQ(script.calls.size(), 5u);
  EXPECT_EQ(offsets()[0], 192);
  EXPECT_EQ(offsets()[2], 196);
}

TEST_F(AfeStrategyTest, AWhitePeakOfZeroEndsWithSeven) {
  ScriptedCapture script;
  script.scene = [](const CaptureCall&, uint32_t) {
    Scene s;
    s.dark[0] = 170;
    s.peak[1] = 0;
    return s;
  };
  // A nonzero marker, so that a change to the start flags on the failing path would show.
  g_library.chip.settings.startFlags = 0x18;
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::NoWhite);
  EXPECT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(offsets()[0], 199);               // the correction made so far stays
  EXPECT_EQ(g_library.chip.settings.startFlags, 0x18);  // no finish
}

TEST_F(AfeStrategyTest, CaptureFailuresPassThrough) {
  for (StartResult failure : {StartResult::NoMemory, StartResult::NotReady, StartResult::ReadFailed}) {
    // The three positions hit the first offset capture, the gain capture and the later offset
    // capture. A failure ends the run there, so no call follows it.
    for (uint32_t at : {0u, 1u, 2u}) {
      ScriptedCapture script;
      script.scene = [&](const CaptureCall&, uint32_t index) {
        Scene s;
        if (index == at) s.result = failure;
        return s;
      };
      EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), failure)
          << static_cast<int>(failure) << " at " << at;
      EXPECT_EQ(script.calls.size(), at + 1);
    }
  }
}

TEST_F(AfeStrategyTest, NoMemoryForTheWorkArraysBeforeAnyCapture) {
  // Failing the first, second and third allocation in turn covers the three work arrays. The
  // unchanged live count shows that arrays obtained before the failure are released.
  for (uint32_t n : {1u, 2u, 3u}) {
    ScriptedCapture script;
    script.scene = [](const CaptureCall&, uint32_t) { return Scene{}; };
    const int64_t live = platform::test::LiveAllocations();
    platform::test::FailAllocationAt(n);
    EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::NoMemory) << n;
    platform::test::FailAllocationAt(0);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(platform::test::LiveAllocations(), live);
  }
}

// The first search period lies between 5408 and 7571: (5408 + 7571) / 16 * 8 = 811 * 8 = 6488 in
// integer arithmetic. Green's 3800 is already inside the window, so that same capture also
// supplies the red and blue peaks.
TEST_F(AfeStrategyTest, QualityModeOneSearchStepWhenTheFirstPeriodHits) {
  g_library.calibration.qualityMode = 1;
  ScriptedCapture script;
  script.scene = [](const CaptureCall&, uint32_t) {
    Scene s;
    s.dark[0] = 150;
    s.dark[1] = 60;
    s.dark[2] = 100;
    s.peak[0] = 4001;
    s.peak[1] = 3800;
    s.peak[2] = 3000;
    return s;
  };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  EXPECT_EQ(script.calls, (std::vector<CaptureCall>{kFirstOffset, {1, 6488, 2}}));
  EXPECT_EQ(g_library.calibration.storedLinePeriod, 6488);
  EXPECT_EQ(offsets()[0], 197);
  EXPECT_EQ(offsets()[1], 188);
  EXPECT_EQ(offsets()[2], 192);
  // 4001 is just above 4000 and already costs red one step, while 3000 gives blue one more. Green
  // keeps 2, because its brightness is set by the line period.
  EXPECT_EQ(gains()[0], 1);
  EXPECT_EQ(gains()[1], 2);
  EXPECT_EQ(gains()[2], 3);
}

// At 6488 green is 3763, too low, so 6488 becomes the lower bound; at 7024 it is 4073, too high,
// so that becomes the upper one. 6752 and 6616 are still too high with 3916 and 3837, and 6552
// gives 3800.
TEST_F(AfeStrategyTest, QualityModeBisectsTheLinePeriod) {
  g_library.calibration.qualityMode = 1;
  ScriptedCapture script;
  // Green grows with the exposure; the window 3768..3832 is met at 6552.
  script.scene = [](const CaptureCall& call, uint32_t) {
    Scene s;
    s.peak[1] = static_cast<int32_t>(call.linePeriod * 0.58);
    s.peak[0] = 3800;
    s.peak[2] = 3800;
    return s;
  };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  std::vector<uint16_t> periods;
  // Starts at 1 to skip the offset capture, which is not part of the search.
  for (size_t i = 1; i < script.calls.size(); ++i) periods.push_back(script.calls[i].linePeriod);
  EXPECT_EQ(periods, (std::vector<uint16_t>{6488, 7024, 6752, 6616, 6552}));
  EXPECT_EQ(g_library.calibration.storedLinePeriod, 6552);
  EXPECT_EQ(gains()[0], 2);
}

TEST_F(AfeStrategyTest, QualityModeSearchUsesThePeriodTheCaptureReallyUsed) {
  g_library.calibration.qualityMode = 1;
  ScriptedCapture script;
  // Clears the low six bits, rounding down to a multiple of 64, so the used period differs from
  // the requested one.
  script.rounding = [](uint16_t p) { return static_cast<uint16_t>(p & ~0x3F); };
  script.scene = [](const CaptureCall&, uint32_t) {
    Scene s;
    s.peak[1] = 1000;  // never reaches the window: eight steps
    return s;
  };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  ASSERT_EQ(script.calls.size(), 1u + 8u);
  // Each low bound is the rounded period: 6488 -> 6464, then (6464 + 7571) / 16 * 8.
  EXPECT_EQ(script.calls[2].linePeriod, (6464 + 7571) / 16 * 8);
  EXPECT_EQ(g_library.calibration.storedLinePeriod, script.rounding(script.calls.back().linePeriod));
}

// Red and blue need a nonzero peak, since their gains are computed from it. With green at 0 the
// window is never met, so the search uses up its eight steps after the one offset capture: nine
// calls.
TEST_F(AfeStrategyTest, QualityModeZeroPeaks) {
  g_library.calibration.qualityMode = 1;
  for (int dead : {0, 2}) {
    ScriptedCapture script;
    script.scene = [&](const CaptureCall&, uint32_t) {
      Scene s;
      s.peak[dead] = 0;
      return s;
    };
    EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::NoWhite) << dead;
  }
  // A green peak of 0 is not checked: the search runs on and the gains are set.
  ScriptedCapture script;
  script.scene = [](const CaptureCall&, uint32_t) {
    Scene s;
    s.peak[1] = 0;
    return s;
  };
  EXPECT_EQ(CalibrateAfeWith(g_library.calibration, script.Capture()), StartResult::Done);
  EXPECT_EQ(script.calls.size(), 9u);
}

TEST(StartResultErrorCode, MapsEveryResult) {
  // The codes are not the enum's order: 1, 4 and 6 are absent from the mapping, so a new result
  // needs its own entry here.
  const struct {
    StartResult result;
    uint32_t code;
  } cases[] = {{StartResult::Done, 0},           {StartResult::NoMemory, 2},
               {StartResult::NotReady, 3},       {StartResult::ReadFailed, 5},
               {StartResult::NoWhite, 7},        {StartResult::NoReferencePixel, 8},
               {StartResult::NoReferenceLine, 9}};
  for (const auto& c : cases) EXPECT_EQ(ErrorCodeFor(c.result), c.code) << static_cast<int>(c.result);
}

}  // namespace
}  // namespace zelto
