// Engine programming, start and stop, and the ready wait, against the
// simulated scanner's register trace and its decoded engine description.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/library.h"
#include "chip/motor_tables.h"
#include "chip/register_helpers.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/test_seams.h"
#include "support/scan_builders.h"
#include "support/sim_fixture.h"
#include "transport/transport.h"

namespace zelto {
namespace {

using simtest::AccessKind;
using RegisterPairs = std::vector<std::pair<uint8_t, uint8_t>>;

// One register access the controller served, in order.
struct Access {
  // The direction is kept with the value because register 3 is read before it is changed, and the
  // order of that pair is part of what the start and stop tests check.
  bool read;
  uint8_t reg;
  uint8_t value;
};

// Checks one access; with `value` >= 0, also (its value & mask) == value.
void ExpectAccess(const Access& a, bool read, uint8_t reg, int value = -1, uint8_t mask = 0xFF) {
  EXPECT_EQ(a.read, read) << "register " << int{reg};
  EXPECT_EQ(a.reg, reg);
  // The default of -1 checks only direction and register. It is used for reads of register 3,
  // whose value comes from the hardware; the mask likewise leaves out its bits that a test does
  // not control.
  if (value >= 0) {
    EXPECT_EQ(a.value & mask, value) << "register " << int{reg};
  }
}

// The tests share the global chip state, so each one calls Open first. It chooses the controller
// variant, puts the shadows at known values and empties the trace; after that the expected writes
// can be given as exact bytes.
class EngineTest : public simtest::SimTest {
 protected:
  void Open(int variant, AccessKind kind = AccessKind::PrivateIoctl) {
    simtest::SimFixtureOptions options;
    options.scanner.variant = variant;
    Start(kind, options);
    ASSERT_EQ(g_library.chip.controllerVariant, static_cast<uint32_t>(variant));
    // Known shadows, whatever opening did to them.
    g_library.chip.shadow = {0x03, 0xA0, 0x05, 0x01};
    trace().Clear();
  }

  sim::Engine& engine() { return scanner().controller().engine; }
  // Takes a copy of the decoded state under the scanner's lock. It is a snapshot, so a test that
  // starts or stops the engine afterwards has to call this again.
  sim::EngineDescription Describe() {
    auto lock = scanner().Lock();
    return engine().Describe();
  }

  // Merges register reads and writes into one list in the order they were served. Memory transfers
  // are left out, so indexes into the list count register accesses only.
  std::vector<Access> Accesses() {
    std::vector<Access> out;
    for (const auto& e : trace().Events()) {
      if (e.kind == sim::ControllerEventKind::RegisterWrite) out.push_back({false, e.reg, e.value});
      if (e.kind == sim::ControllerEventKind::RegisterRead) out.push_back({true, e.reg, e.value});
    }
    return out;
  }

  size_t ReadsOf(uint8_t reg) {
    size_t n = 0;
    // Each comparison adds 0 or 1. The count starts at the last trace clear, which is how the wait
    // tests measure the number of polls.
    for (const auto& a : Accesses()) n += a.read && a.reg == reg;
    return n;
  }
};

// A colour scan at 300 per inch, as scan start fills the record.
ScanSettings ColourScan() {
  ScanSettings s{};
  s.startPixel = 100;
  s.endPixel = 5200;
  s.linePixels = 2550;
  s.startLine = 220;
  s.scanLength = 6980;
  s.resolution = 300;
  s.colourCode = 1;
  s.enginePixels = 2550;
  // Colour takes three bytes per pixel: 3 * 2550 = 7650. The window of 5100 sensor pixels gives
  // 2550 at half the sensor's resolution.
  s.lineBytes = 7650;
  s.linePeriod = 5408;
  // A quarter of the line period is the ratio for 300 lines per inch; motorShift below follows
  // from it as (1352 - 1) >> 5 = 42.
  s.motorPeriod = 1352;
  s.stepMode = 0;
  s.bufferLines = 154;
  // Bits 0x01 and 0x02 turn on the two corrections, seen as 0x08 and 0x80 in register 1. Bit 0x10
  // asks for red first and leads to no register write of its own.
  s.engineFlags = 0x0013;
  s.startFlags = 0xA8;
  s.afeOffset[0] = 10, s.afeOffset[1] = 20, s.afeOffset[2] = 30;
  s.afeGain[0] = 40, s.afeGain[1] = 50, s.afeGain[2] = 60;
  s.extraRegsOn = 1;
  s.motorShift = 42;
  s.motorReg43 = 21;
  s.motorReg31 = 48;
  return s;
}

// Grey at 600 per inch on the green channel with 12-bit, compressed data and
// the capture option.
ScanSettings GreyScan() {
  ScanSettings s{};
  s.startPixel = 0;
  s.endPixel = 5300;
  s.linePixels = 5300;
  s.startLine = 96;
  s.scanLength = 80;
  s.resolution = 600;
  // The low digit 2 selects grey and 0x40 the green channel. Both go to register 5 as one byte.
  s.colourCode = 0x42;
  s.enginePixels = 5300;
  s.lineBytes = 5300;
  s.linePeriod = 5408;
  // Half the line period is the ratio for 600 lines per inch.
  s.motorPeriod = 2704;
  s.stepMode = 1;
  s.bufferLines = 37;
  // Bit 0x08 asks for 12-bit data and the corrections stay off. Together the three bits must turn
  // on 0x10 and 0x04 in register 1 and 0x04 in register 6.
  s.engineFlags = 0x002C;
  s.afeOffset[0] = 1, s.afeOffset[1] = 2, s.afeOffset[2] = 3;
  s.afeGain[0] = 4, s.afeGain[1] = 5, s.afeGain[2] = 6;
  s.extraRegsOn = 0;
  return s;
}

// Registers 37 and 38 work as a pair: 37 names a front-end register and the next write to 38 fills
// it, so {37, 3}, {38, 18} puts 18 in front-end register 3. Swapping neighbouring entries would
// send a value to the wrong place. These writes are the same on both variants and do not depend on
// the settings.
const RegisterPairs kFrontEndTail = {{44, 0xFF}, {45, 1},  {39, 98},  {40, 200}, {41, 83},
                                     {42, 184},  {37, 4},  {38, 0},   {37, 3},   {38, 18},
                                     {37, 2},    {38, 4},  {37, 5},   {38, 16},  {37, 1},
                                     {38, 3}};

RegisterPairs Join(std::initializer_list<RegisterPairs> parts) {
  RegisterPairs all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(EngineTest, ProgramsAColourScanOnVariantOne) {
  Open(1);
  g_library.chip.settings = ColourScan();
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 0), 1);
  // Word values go out low byte first. Pixel positions are counted in thirds: start 100 becomes
  // 300 (0x012C) and end 5200 becomes 15600 - 1 (0x3CEF). Variant 1 writes the line period and
  // pixel count as they are, 0x1520 and 0x09F6, while buffer lines are written less one, 154 as
  // 0x99. The end line is 220 + 6980 = 7200, or 0x1C20.
  const RegisterPairs expected = Join({
      {{1, 0x0B}, {1, 0x8B}, {1, 0x8B}, {6, 0x01}, {1, 0x8B}, {5, 0x01}, {12, 0x2C}, {13, 0x01},
       {8, 0x20}, {9, 0x15}, {14, 0x2C}, {15, 0x01}, {16, 0xEF}, {17, 0x3C}, {18, 0xF6},
       {19, 0x09}, {20, 0x99}, {6, 0x00}, {27, 0x20}, {28, 0x1C}, {29, 0x60}, {30, 42},
       {43, 21}, {31, 48}},
      kFrontEndTail,
      {{37, 32}, {38, 10}, {37, 33}, {38, 20}, {37, 34}, {38, 30}, {37, 40}, {38, 40}, {37, 41},
       {38, 50}, {37, 42}, {38, 60}},
  });
  EXPECT_EQ(trace().RegisterWrites(), expected);
  EXPECT_EQ(ReadsOf(3), 0u);  // no ready wait asked for
}

TEST_F(EngineTest, ProgramsAGreyScanOnVariantTwo) {
  Open(2);
  g_library.chip.settings = GreyScan();
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 0), 1);
  const RegisterPairs expected = Join({
      {{1, 0x03}, {1, 0x03}, {1, 0x13}, {6, 0x05}, {1, 0x17}, {5, 0x42}, {12, 0x58}, {13, 0x02},
       {8, 0x1F}, {9, 0x15}, {14, 0x00}, {15, 0x00}, {16, 0x1B}, {17, 0x3E}, {18, 0xB3},
       {19, 0x14}, {20, 0x24}, {10, 0x8F}, {11, 0x0A}, {6, 0x05}, {23, 0xC0}, {24, 0x00},
       {25, 0xC0}, {26, 0x00}, {27, 0x60}, {28, 0x01}, {29, 0x60}},
      kFrontEndTail,
      {{37, 32}, {38, 1}, {37, 33}, {38, 2}, {37, 34}, {38, 3}, {37, 40}, {38, 4}, {37, 41},
       {38, 5}, {37, 42}, {38, 6}},
  });
  EXPECT_EQ(trace().RegisterWrites(), expected);
}

struct Expect {
  // The last value written to this register is the one compared, as registers 1 and 6 are written
  // several times during one programming.
  uint8_t reg;
  int value;  // -1: the register is not written
};
struct EdgeCase {
  const char* name;
  int variant;
  // A plain function pointer is enough because the lambdas capture nothing. The change is applied
  // on top of ColourScan, so a case lists only the fields that differ.
  void (*change)(ScanSettings&);
  std::vector<Expect> expect;
};

// Each entry pushes one setting to a limit and names just the registers that should show it.
// Registers that are not listed are not checked, so a new case must name all those it cares about.
const EdgeCase kEdgeCases[] = {
    {"Resolution2048KeepsThreeBits", 1, [](ScanSettings& s) { s.resolution = 2048; },
     {{12, 0x00}, {13, 0x00}}},
    {"Resolution1023", 1, [](ScanSettings& s) { s.resolution = 1023; }, {{12, 0xFF}, {13, 0x03}}},
    {"GreyWithoutAChannelWritesNoMode", 1, [](ScanSettings& s) { s.colourCode = 0x02; }, {{5, -1}}},
    {"GreyOnTwoChannelsWritesNoMode", 1, [](ScanSettings& s) { s.colourCode = 0x62; }, {{5, -1}}},
    {"UnknownModeWritesNoMode", 1, [](ScanSettings& s) { s.colourCode = 0x43; }, {{5, -1}}},
    {"GreyOnRed", 1, [](ScanSettings& s) { s.colourCode = 0x22; }, {{5, 0x22}}},
    {"ColourIgnoresTheChannel", 1, [](ScanSettings& s) { s.colourCode = 0x81; }, {{5, 0x01}}},
    {"LineArtForcesTwelveBitOff", 1,
     [](ScanSettings& s) {
       // Line art with the 12-bit flag set must end with bit 0x04 of register 1 clear, although
       // the same flag sets it for grey.
       s.colourCode = 0x48;
       s.engineFlags = 0x0008;
     },
     {{5, 0x48}, {1, 0x03}}},
    {"TwelveBitGrey", 1,
     [](ScanSettings& s) {
       s.colourCode = 0x82;
       s.engineFlags = 0x0008;
     },
     {{5, 0x82}, {1, 0x07}}},
    {"RedFirstIsNotProgrammed", 1, [](ScanSettings& s) { s.engineFlags = 0x0010; },
     {{1, 0x03}, {6, 0x00}}},
    {"FullWidthWindow", 1,
     [](ScanSettings& s) {
       // The last pixel is inclusive: 3 * 5300 - 1 = 15899, which is 0x3E1B.
       s.startPixel = 0;
       s.endPixel = 5300;
     },
     {{14, 0}, {15, 0}, {16, 0x1B}, {17, 0x3E}}},
    {"EmptyWindowWraps", 1, [](ScanSettings& s) { s.endPixel = 0; }, {{16, 0xFF}, {17, 0xFF}}},
    {"BufferLinesUseTheLowByte", 1, [](ScanSettings& s) { s.bufferLines = 0x1FF; }, {{20, 0xFE}}},
    {"BufferLinesZeroWraps", 1, [](ScanSettings& s) { s.bufferLines = 0; }, {{20, 0xFF}}},
    {"StepModeOtherThanOneClears", 1, [](ScanSettings& s) { s.stepMode = 2; }, {{6, 0x00}}},
    {"ExtraRegistersOnlyOnOne", 1, [](ScanSettings& s) { s.extraRegsOn = 2; },
     {{30, -1}, {43, -1}, {31, -1}}},
    {"VariantOneHasNoStartOrMotorRegisters", 1, [](ScanSettings&) {},
     {{10, -1}, {11, -1}, {23, -1}, {24, -1}, {25, -1}, {26, -1}}},
    {"VariantOneEndLine", 1,
     [](ScanSettings& s) {
       // Variant 1 writes the end line undoubled: 96 + 80 = 176 fits in the low byte.
       s.startLine = 96;
       s.scanLength = 80;
     },
     {{27, 176}, {28, 0}}},
    {"VariantTwoStart96Length80", 2,
     [](ScanSettings& s) {
       // The same window on variant 2 is doubled, so 176 becomes 352 and needs the high byte as
       // well.
       s.startLine = 96;
       s.scanLength = 80;
     },
     {{23, 0xC0}, {24, 0x00}, {25, 0xC0}, {26, 0x00}, {27, 0x60}, {28, 0x01}}},
    {"VariantTwoStartKeeps14Bits", 2,
     [](ScanSettings& s) {
       // Doubling 0x2081 gives 0x4102. The start pairs keep its low 14 bits, 0x0102, while the end
       // pair, which has the same value at length 0, keeps 0x4102.
       s.startLine = 0x2081;
       s.scanLength = 0;
     },
     {{23, 0x02}, {24, 0x01}, {25, 0x02}, {26, 0x01}, {27, 0x02}, {28, 0x41}}},
    {"VariantTwoZeroCountsWrap", 2,
     [](ScanSettings& s) {
       // Variant 2 subtracts one from these counts, so 0 wraps to 0xFFFF in 16 bits and both bytes
       // read 0xFF.
       s.linePeriod = 0;
       s.motorPeriod = 0;
       s.enginePixels = 0;
     },
     {{8, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}, {18, 0xFF}, {19, 0xFF}}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring a second testing::Test
// base beside the one that EngineTest already has.
class EngineEdgeTest : public EngineTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EngineEdgeTest, ValueReachesItsRegisters) {
  const EdgeCase& c = GetParam();
  Open(c.variant);
  g_library.chip.settings = ColourScan();
  c.change(g_library.chip.settings);
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 0), 1);
  const auto writes = trace().RegisterWrites();
  for (const auto& e : c.expect) {
    std::optional<uint8_t> last;
    for (const auto& [r, v] : writes) {
      // Later writes replace earlier ones, so what remains is the value the register ends with.
      if (r == e.reg) last = v;
    }
    if (e.value < 0) {
      EXPECT_FALSE(last.has_value()) << "register " << int{e.reg};
    } else {
      // This has to be an assertion that leaves the test, because the next line dereferences the
      // optional.
      ASSERT_TRUE(last.has_value()) << "register " << int{e.reg};
      EXPECT_EQ(*last, e.value) << "register " << int{e.reg};
    }
  }
}

// The case names become part of the test names, so they must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EngineEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- start and stop ---------------------------------------------------------

TEST_F(EngineTest, StartSetsTheStartBitsThenTheRunBitLast) {
  Open(1);
  g_library.chip.settings = ColourScan();
  g_library.chip.settings.startFlags = 0x18;
  StartStopEngine(g_library.chip);
  const auto a = Accesses();
  ASSERT_EQ(a.size(), 9u);
  // Flags 0x18 ask for 0x10 but neither 0x80 nor 0x20, so the shadow 0xA0 goes through 0x20 and
  // 0x00 to 0x10. Each bit is a write of its own, in this order.
  ExpectAccess(a[0], false, 2, 0x20);  // 0x80 cleared
  ExpectAccess(a[1], false, 2, 0x00);  // 0x20 cleared
  ExpectAccess(a[2], false, 2, 0x10);  // 0x10 set
  ExpectAccess(a[3], true, 3);
  // Register 3 is changed in two steps around the write to register 4: 0x10 is cleared before it
  // and 0x04 is set after it. Each step reads the register first to take over its hardware bits.
  ExpectAccess(a[4], false, 3, 0, 0x10);
  ExpectAccess(a[5], false, 4, 55);
  ExpectAccess(a[6], true, 3);
  ExpectAccess(a[7], false, 3, 0x04, 0x14);
  // The run bit goes last, so the engine starts only once its start bits and register 3 are in
  // place.
  ExpectAccess(a[8], false, 2, 0x18);  // run bit last
  const auto d = Describe();
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.started);
  EXPECT_EQ(d.runs, 1u);
}

TEST_F(EngineTest, UserScanStartKeepsItsStartBits) {
  Open(2);
  g_library.chip.settings.startFlags = 0xA8;
  StartStopEngine(g_library.chip);
  // Only registers 2 and 4 are compared, because the values of register 3 depend partly on the
  // hardware. Flags 0xA8 keep 0x80 and 0x20, and 0x10 is already clear, so the first three writes
  // repeat 0xA0.
  const RegisterPairs twoAndFour = [&] {
    RegisterPairs out;
    for (const auto& [r, v] : trace().RegisterWrites()) {
      if (r == 2 || r == 4) out.push_back({r, v});
    }
    return out;
  }();
  EXPECT_EQ(twoAndFour, (RegisterPairs{{2, 0xA0}, {2, 0xA0}, {2, 0xA0}, {4, 55}, {2, 0xA8}}));
}

TEST_F(EngineTest, StopRunsWhateverTheOtherFlagsSay) {
  Open(1);
  g_library.chip.shadow.reg2 = 0x7C;  // run, memory transfer and start bits all set
  // Every flag except 0x08 is set. That bit alone chooses between start and stop, so none of the
  // others may reach register 2 here.
  g_library.chip.settings.startFlags = 0xF7;
  StartStopEngine(g_library.chip);
  const auto a = Accesses();
  ASSERT_EQ(a.size(), 8u);
  const RegisterPairs reg2 = {{a[0].reg, a[0].value}, {a[1].reg, a[1].value},
                              {a[2].reg, a[2].value}, {a[3].reg, a[3].value}};
  // Run bit cleared first, then 0x80 set, 0x20 and 0x10 cleared.
  EXPECT_EQ(reg2, (RegisterPairs{{2, 0x74}, {2, 0xF4}, {2, 0xD4}, {2, 0xC4}}));
  ExpectAccess(a[4], true, 3);
  // Register 3 goes the opposite way from a start: 0x04 is cleared first, then 0x10 is set.
  ExpectAccess(a[5], false, 3, 0, 0x04);
  ExpectAccess(a[6], true, 3);
  ExpectAccess(a[7], false, 3, 0x10, 0x14);
  EXPECT_FALSE(Describe().running);
  EXPECT_FALSE(Describe().started);
}

// --- the ready wait ---------------------------------------------------------

// A tick counter that advances `step` ms at every reading.
struct SteppingClock {
  // The state is static because the tick source is a plain function without a context argument.
  // Only one clock can therefore be in use at a time, and the constructor resets all three values.
  static inline uint32_t now = 0;
  static inline uint32_t step = 0;
  static inline uint32_t readings = 0;
  static uint32_t Read() {
    ++readings;
    // The old value is returned before the step, so the first reading is exactly the start time
    // and the second is one step later.
    const uint32_t value = now;
    now += step;
    return value;
  }
  SteppingClock(uint32_t start, uint32_t stepMs) {
    now = start;
    step = stepMs;
    readings = 0;
    platform::test::SetTickSource(&Read);
  }
  // Passing nullptr removes the fake clock at the end of the scope, so a test that fails half-way
  // does not leave it to the following ones.
  ~SteppingClock() { platform::test::SetTickSource(nullptr); }
};

TEST_F(EngineTest, ReadyWaitEndsAtTheFirstReadWhenReady) {
  Open(1);
  g_library.chip.settings = ColourScan();
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  // The second argument of 1 asks for the wait. Even an engine that is ready at once costs one
  // read of register 3.
  EXPECT_EQ(ReadsOf(3), 1u);
}

TEST_F(EngineTest, ReadyWaitPollsUntilReady) {
  Open(1);
  {
    auto lock = scanner().Lock();
    // Five reads report not ready and the sixth ends the wait. The block releases the scanner's
    // lock before the engine is programmed.
    engine().SetReadyDelay(5, 0);
  }
  g_library.chip.settings = ColourScan();
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  EXPECT_EQ(ReadsOf(3), 6u);
}

TEST_F(EngineTest, ReadyWaitFollowsRealTime) {
  Open(2);
  {
    auto lock = scanner().Lock();
    // The delay is 30 ms of real time, so the number of polls depends on the speed of the machine
    // and only a lower bound is checked.
    engine().SetReadyDelay(0, 30);
  }
  g_library.chip.settings = GreyScan();
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  EXPECT_GE(ReadsOf(3), 1u);
}

TEST_F(EngineTest, ReadyWaitTimesOutAfter30Seconds) {
  struct Case {
    uint32_t start;
    uint32_t step;
    size_t reads;  // reads of register 3 before giving up
  };
  // Reads go on while at most 30,000 ms have passed; the counter may wrap.
  const Case cases[] = {
      {1000, 1000, 31}, {0, 30000, 2}, {0, 30001, 1}, {5, 15000, 3},
      {0xFFFFFFFFu - 2500, 1000, 31}, {0xFFFFFFFFu, 30000, 2},
  };
  Open(1);
  {
    auto lock = scanner().Lock();
    engine().SetReady(false);
  }
  g_library.chip.settings = ColourScan();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " step " << c.step);
    trace().Clear();
    // A fresh clock for each case, declared inside the loop so that it is removed before the next
    // one starts.
    SteppingClock clock(c.start, c.step);
    EXPECT_EQ(ProgramScanEngine(g_library.chip, 1), 0);
    EXPECT_EQ(ReadsOf(3), c.reads);
  }
}

TEST_F(EngineTest, ReadyWaitAcrossTheTickWrapStillSeesReady) {
  Open(1);
  {
    auto lock = scanner().Lock();
    engine().SetReadyDelay(10, 0);
  }
  g_library.chip.settings = ColourScan();
  // The counter passes zero after a few readings, well before the eleventh read reports ready.
  // Comparing tick values directly, without taking the difference, could end the wait early.
  SteppingClock clock(0xFFFFFFFFu - 3000, 1000);
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  EXPECT_EQ(ReadsOf(3), 11u);
}

// A failing register read ends the wait at once, and the value it gave is
// no ready status: on the still-image channel a failed read gives 0xFF,
// which has the ready bit set.
class ReadyWaitFailureTest : public EngineTest, public ::testing::WithParamInterface<AccessKind> {};

TEST_P(ReadyWaitFailureTest, EndsAtOnceWithoutReady) {
  Open(1, GetParam());
  {
    auto lock = scanner().Lock();
    engine().SetReady(false);
  }
  g_library.chip.settings = ColourScan();
  // A first pass without the wait programs the engine while register reads still work, so the
  // failure is introduced only for the second pass.
  ProgramScanEngine(g_library.chip, 0);
  // Every register read fails from now on; a wait that ignored the failure
  // would read the clock 30,000 times.
  faults().FailControlCode(GetParam() == AccessKind::StillImage ? platform::kIoctlReadRegisters
                                                                : 0x8001u);
  SteppingClock clock(0, 1);
  EXPECT_EQ(ProgramScanEngine(g_library.chip, 1), 0);
  // The failure stays recorded in the transport, which lets a caller tell it from a timeout; both
  // return 0.
  EXPECT_EQ(g_library.transport.pendingError, 1u);
  // Two readings allow for the start time and one check at most.
  EXPECT_LE(SteppingClock::readings, 2u);
}

ZELTO_INSTANTIATE_OVER_HANDLE_METHODS(ReadyWaitFailureTest);

// --- motor tables in controller memory ---------------------------------------

struct MemoryAccess {
  // One record serves both kinds of event. A register write leaves address and length at 0 and a
  // memory write leaves register and value at 0, so the two can stand in one expected list.
  sim::ControllerEventKind kind;
  uint8_t reg;
  uint8_t value;
  uint32_t address;
  uint32_t length;
  // The default comparison covers all five fields and is what the vector comparison of the
  // expected list relies on.
  bool operator==(const MemoryAccess&) const = default;
};

// Keeps the order between register writes and block transfers, which shows that the address is set
// and the transfer bit raised before the data goes out. Register reads are dropped.
std::vector<MemoryAccess> WritesAndTransfers(const std::vector<sim::ControllerEvent>& events) {
  std::vector<MemoryAccess> out;
  for (const auto& e : events) {
    if (e.kind == sim::ControllerEventKind::RegisterWrite) {
      out.push_back({e.kind, e.reg, e.value, 0, 0});
    } else if (e.kind == sim::ControllerEventKind::MemoryWrite) {
      out.push_back({e.kind, 0, 0, e.address, e.length});
    }
  }
  return out;
}

constexpr auto kReg = sim::ControllerEventKind::RegisterWrite;
constexpr auto kMem = sim::ControllerEventKind::MemoryWrite;

TEST_F(EngineTest, SlopeAndMotorTablesLandAtTheirAddresses) {
  Open(1);
  const int64_t live = platform::test::LiveAllocations();
  EXPECT_EQ(LoadSlopeTable(g_library.chip), 1u);
  uint16_t period = 5411;
  EXPECT_EQ(BuildMotorTable(g_library.chip, 300, 100, &period), 1u);
  EXPECT_EQ(period, 5408);
  EXPECT_EQ(platform::test::LiveAllocations(), live);  // scratch blocks freed
  // Registers 33 to 35 take the address less one, low byte first: 0x400 becomes 0x0003FF, sent as
  // 255, 3, 0, and address 0 wraps to three times 255. Register 2 carries the memory-transfer bit
  // 0x04 only around the data.
  const std::vector<MemoryAccess> expected = {
      {kReg, 33, 255, 0, 0}, {kReg, 34, 255, 0, 0}, {kReg, 35, 255, 0, 0}, {kReg, 2, 0xA4, 0, 0},
      {kMem, 0, 0, 0x000, 96}, {kReg, 2, 0xA0, 0, 0},
      {kReg, 33, 255, 0, 0}, {kReg, 34, 3, 0, 0}, {kReg, 35, 0, 0, 0}, {kReg, 2, 0xA4, 0, 0},
      {kMem, 0, 0, 0x400, 232}, {kReg, 2, 0xA0, 0, 0},
  };
  EXPECT_EQ(WritesAndTransfers(trace().Events()), expected);

  std::vector<uint8_t> slope(kBaseSlopeTableBytes), motor(kMotorTableMaxBytes);
  ComposeBaseSlopeTable(slope.data());
  // Composed with the rounded period 5408, not the 5411 handed to BuildMotorTable, as that is what
  // the builder used.
  ComposeMotorTable(300, 100, 5408, motor.data());
  auto lock = scanner().Lock();
  EXPECT_EQ(scanner().controller().memory.Bytes(0x000, slope.size()), slope);
  EXPECT_EQ(scanner().controller().memory.Bytes(0x400, motor.size()), motor);
  const auto d = engine().Describe();
  EXPECT_TRUE(d.slopeTable.valid) << d.slopeTable.problem;
  EXPECT_TRUE(d.motorTable.valid) << d.motorTable.problem;
  EXPECT_EQ(d.motorTable.move, sim::MoveKind::Long);
  EXPECT_EQ(d.motorTable.startLine, 100u);
}

TEST_F(EngineTest, SimulatorFlagsABadMotorTable) {
  Open(1);
  std::vector<uint8_t> image(kMotorTableMaxBytes);
  image.resize(ComposeMotorTable(600, 100, 5408, image.data()));
  // Entries are stored low byte first, so the last byte holds bit 15 of the final entry. Clearing
  // it turns 40958 back into 8190.
  image.back() &= 0x7F;  // no end marker
  // BuildMotorTable would send a good table, so the damaged image is sent by hand. These three
  // values are 0x0003FF, the motor table's address 0x400 less one.
  WriteRegister(g_library.transport, 33, 255);
  WriteRegister(g_library.transport, 34, 3);
  WriteRegister(g_library.transport, 35, 0);
  TransferBlock(g_library.chip, image.data(), static_cast<uint32_t>(image.size()), 0, HostToDevice, MemoryTransfer);
  g_library.chip.settings = ColourScan();
  ProgramScanEngine(g_library.chip, 1);
  const auto d = Describe();
  EXPECT_TRUE(d.motorTable.written);
  EXPECT_FALSE(d.motorTable.valid);
  EXPECT_EQ(d.motorTable.problem, "no end marker");
  // The simulator derives the resolution from the table on variant 1, so a refused table leaves it
  // at 0 and the reason is passed on in verticalProblem.
  EXPECT_EQ(d.verticalResolution, 0);
  EXPECT_EQ(d.verticalProblem, "motor table refused: no end marker");
  g_library.chip.settings.startFlags = 0x08;
  StartStopEngine(g_library.chip);
  // The engine is started all the same, and the run is counted as one on an unusable table.
  EXPECT_EQ(Describe().unusableTableRuns, 1u);
}

TEST_F(EngineTest, UnbuiltMotorTableLeavesTheOldOneVisiblyStale) {
  Open(1);
  uint16_t period = 5408;
  ASSERT_EQ(BuildMotorTable(g_library.chip, 300, 100, &period), 1u);
  g_library.chip.settings = ColourScan();
  g_library.chip.settings.startFlags = 0x08;
  // Starting uses up the table's freshness, so after this start and stop the same table counts as
  // old even though its contents are still valid.
  StartStopEngine(g_library.chip);
  g_library.chip.settings.startFlags = 0;
  StartStopEngine(g_library.chip);
  EXPECT_FALSE(Describe().motorTableFresh);
  trace().Clear();

  platform::test::FailAllocationAt(1);
  EXPECT_EQ(BuildMotorTable(g_library.chip, 600, 200, &period), 0u);
  // The previous call has used up the armed failure, so it is armed again for the slope table.
  platform::test::FailAllocationAt(1);
  EXPECT_EQ(LoadSlopeTable(g_library.chip), 0u);
  platform::test::FailAllocationAt(0);
  EXPECT_TRUE(WritesAndTransfers(trace().Events()).empty());  // nothing sent
  auto d = Describe();
  EXPECT_FALSE(d.motorTableFresh);
  EXPECT_EQ(d.motorTable.startLine, 100u);  // still the old table
  // No run has followed the failed build yet, so nothing is counted as stale so far.
  EXPECT_EQ(d.staleTableRuns, 0u);

  // A caller that went on regardless would run on the old table.
  g_library.chip.settings.startFlags = 0x08;
  StartStopEngine(g_library.chip);
  d = Describe();
  EXPECT_EQ(d.runs, 2u);
  EXPECT_EQ(d.staleTableRuns, 1u);
  // The old table is still well formed: its run counts as stale but not as unusable.
  EXPECT_EQ(d.unusableTableRuns, 0u);
}

// --- the decoded engine description -------------------------------------------

TEST_F(EngineTest, DescriptionOfACaptureOnVariantOne) {
  Open(1);
  uint16_t period = 5411;
  ASSERT_EQ(LoadSlopeTable(g_library.chip), 1u);
  // Building comes before the settings because it rounds the period from 5411 to 5408, and the
  // settings must carry the period the table was built for.
  ASSERT_EQ(BuildMotorTable(g_library.chip, 300, 96, &period), 1u);
  ScanSettings s = test::CaptureSettings(period);
  s.startFlags = 0x98;
  s.afeOffset[0] = 11, s.afeOffset[1] = 12, s.afeOffset[2] = 13;
  s.afeGain[0] = 21, s.afeGain[1] = 22, s.afeGain[2] = 23;
  g_library.chip.settings = s;
  ASSERT_EQ(ProgramScanEngine(g_library.chip, 1), 1);

  auto d = Describe();
  EXPECT_EQ(d.variant, 1);
  EXPECT_TRUE(d.programmed);
  EXPECT_EQ(d.startPixel, 0u);
  EXPECT_EQ(d.endPixel, 5300u);
  EXPECT_EQ(d.enginePixels, 5300u);
  EXPECT_EQ(d.resolution, 600);
  EXPECT_EQ(d.linePeriod, 5408u);
  EXPECT_EQ(d.motorPeriod, 0u);  // not programmed on variant 1
  EXPECT_TRUE(d.stepMode);
  // On variant 1 this comes from comparing the line period with the table's scan speed: 5408 / 676
  // = 8, the ratio of the 300 band.
  EXPECT_EQ(d.verticalResolution, 300) << d.verticalProblem;
  EXPECT_EQ(d.startLine, 96u);
  EXPECT_EQ(d.endLine, 176u);
  // Travel is the distance between the two line positions, 176 - 96.
  EXPECT_EQ(d.travel, 80u);
  EXPECT_TRUE(d.modeWritten);
  EXPECT_EQ(d.colourMode, 1);
  EXPECT_EQ(d.sensorChannel, 0);
  EXPECT_FALSE(d.correctionA);
  EXPECT_FALSE(d.correctionB);
  EXPECT_FALSE(d.compressed);
  EXPECT_TRUE(d.twelveBit);
  EXPECT_TRUE(d.captureOption);
  EXPECT_EQ(d.bufferLines, 37u);
  EXPECT_FALSE(d.extraMotorRegisters);
  EXPECT_EQ(std::vector<uint8_t>(d.afeOffset, d.afeOffset + 3), (std::vector<uint8_t>{11, 12, 13}));
  EXPECT_EQ(std::vector<uint8_t>(d.afeGain, d.afeGain + 3), (std::vector<uint8_t>{21, 22, 23}));
  // Front-end register 3 gets its 18 from the fixed writes, not from the settings.
  EXPECT_EQ(d.afeRegisters[3], 18);
  EXPECT_TRUE(d.motorTableFresh);
  EXPECT_TRUE(d.ready);
  EXPECT_FALSE(d.running);

  StartStopEngine(g_library.chip);
  d = Describe();
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.started);
  // The start has used the table, so another run would need a new one to count as fresh.
  EXPECT_FALSE(d.motorTableFresh);
}

TEST_F(EngineTest, DescriptionOfAUserScanOnVariantTwo) {
  Open(2);
  g_library.chip.settings = GreyScan();
  g_library.chip.settings.engineFlags = 0x0003;
  g_library.chip.settings.extraRegsOn = 1;
  g_library.chip.settings.motorShift = 84;
  g_library.chip.settings.motorReg43 = 21;
  g_library.chip.settings.motorReg31 = 48;
  ASSERT_EQ(ProgramScanEngine(g_library.chip, 1), 1);
  const auto d = Describe();
  EXPECT_EQ(d.variant, 2);
  EXPECT_EQ(d.linePeriod, 5408u);
  EXPECT_EQ(d.motorPeriod, 2704u);
  EXPECT_EQ(d.enginePixels, 5300u);
  EXPECT_EQ(d.endPixel, 5300u);
  EXPECT_EQ(d.startLine, 96u);
  // The registers hold doubled positions on this variant, and the description halves them again:
  // 352 becomes 176.
  EXPECT_EQ(d.endLine, 176u);
  EXPECT_EQ(d.verticalResolution, 600) << d.verticalProblem;
  EXPECT_EQ(d.colourMode, 2);
  EXPECT_EQ(d.sensorChannel, 0x40);
  EXPECT_TRUE(d.correctionA);
  EXPECT_TRUE(d.correctionB);
  EXPECT_FALSE(d.compressed);
  EXPECT_FALSE(d.twelveBit);
  EXPECT_FALSE(d.captureOption);
  EXPECT_TRUE(d.extraMotorRegisters);
  EXPECT_EQ(d.motorShift, 84);
  EXPECT_EQ(d.motorReg31, 48);
  // Variant 2 finds its vertical resolution, 600 above, from the ratio 2704 / 5408 without a table
  // in memory.
  EXPECT_FALSE(d.motorTable.written);
}

TEST_F(EngineTest, VerticalResolutionFromMotorRegistersOnVariantTwo) {
  struct Case {
    uint8_t colourCode;
    uint16_t motorPeriod;
    uint16_t resolution;  // 0: no ratio the motor can step
  };
  // Scan start's motor periods at line period 5408, and 5411 / 4 in quality mode.
  const Case cases[] = {
      {0x42, 5408, 1200}, {0x42, 2704, 600}, {0x42, 1352, 300}, {0x42, 676, 150},
      {0x01, 21632, 1200}, {0x01, 10816, 600}, {0x01, 1352, 300}, {0x01, 676, 150},
      {0x01, 1000, 0},
  };
  Open(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "motor period " << c.motorPeriod);
    g_library.chip.settings = GreyScan();
    g_library.chip.settings.colourCode = c.colourCode;
    g_library.chip.settings.motorPeriod = c.motorPeriod;
    ProgramScanEngine(g_library.chip, 0);
    EXPECT_EQ(Describe().verticalResolution, c.resolution);
  }
  g_library.chip.settings = GreyScan();
  g_library.chip.settings.linePeriod = 5411;
  // The division drops the remainder: 1352 * 4 is 5408, not 5411. The decoder has to accept this
  // as a quarter.
  g_library.chip.settings.motorPeriod = 5411 / 4;
  ProgramScanEngine(g_library.chip, 0);
  EXPECT_EQ(Describe().verticalResolution, 300);
}

TEST_F(EngineTest, VerticalResolutionFromTheMotorTableOnVariantOne) {
  struct Case {
    uint16_t r;
    uint16_t resolution;
  };
  // The table holds the speed of a whole band, so the decoded value is the band's resolution and
  // not r: 400 reads as 600 and 75 as 150.
  const Case cases[] = {{1200, 1200}, {601, 1200}, {600, 600}, {400, 600},
                        {300, 300},   {151, 300},  {150, 150}, {75, 150}};
  Open(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "r " << c.r);
    // Set anew in each round, because the builder overwrites it with the rounded value: 5410 for
    // the 1200 band and 5408 for the others.
    uint16_t period = 5411;
    ASSERT_EQ(BuildMotorTable(g_library.chip, c.r, 100, &period), 1u);
    g_library.chip.settings = ColourScan();
    g_library.chip.settings.linePeriod = period;
    ProgramScanEngine(g_library.chip, 0);
    const auto d = Describe();
    EXPECT_EQ(d.verticalResolution, c.resolution) << d.verticalProblem;
    // The start line is decoded from the table too: ColourScan asks for 220, but the table was
    // built for 100.
    EXPECT_EQ(d.startLine, 100u);
  }
  // A line period the table was not built for cannot be scanned.
  g_library.chip.settings.linePeriod = 6000;
  ProgramScanEngine(g_library.chip, 0);
  EXPECT_EQ(Describe().verticalResolution, 0);
}

}  // namespace
}  // namespace zelto
