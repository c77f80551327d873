// The simulated controller's motor table checks against the tables the
// library composes: every table the library can build passes and decodes to
// the move it was built for; damaged tables are refused with a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/motor_tables.h"
#include "sim/motor_table_check.h"

namespace zelto {
namespace {

// The composer writes through a raw pointer and returns the byte count, so the vector starts at
// the maximum size and is then cut to what was written. The exact length matters, because the
// checker judges size as well as content.
std::vector<uint8_t> Compose(uint16_t r, uint32_t startLine, uint16_t period) {
  std::vector<uint8_t> image(kMotorTableMaxBytes);
  image.resize(ComposeMotorTable(r, startLine, RoundLinePeriod(r, period), image.data()));
  return image;
}

TEST(SimMotorTableCheck, AcceptsAndDecodesEveryTableTheLibraryBuilds) {
  struct Case {
    uint16_t r;
    uint32_t startLine;
    uint16_t period;
    sim::MoveKind move;
    uint32_t decodedStart;  // by the simulator's travel rule
    uint32_t ramp;
  };
  // One r appears with several start lines to reach each kind of move: at r 300, 100 gives Long,
  // 52 gives Short and 1 gives None. At r 150 the rows for 6 and 5 sit on either side of the
  // change from Short to None.
  const Case cases[] = {
      {300, 100, 5408, sim::MoveKind::Long, 100, 8},   {300, 100, 6000, sim::MoveKind::Long, 100, 8},
      {1200, 484, 7571, sim::MoveKind::Long, 484, 8},  {600, 53, 5408, sim::MoveKind::Long, 53, 8},
      {150, 100, 5408, sim::MoveKind::Long, 100, 48},  {75, 53, 6200, sim::MoveKind::Long, 53, 48},
      {600, 20, 5408, sim::MoveKind::Short, 4, 8},     {300, 52, 6000, sim::MoveKind::Short, 4, 8},
      {150, 20, 5408, sim::MoveKind::Short, 24, 48},   {150, 6, 7000, sim::MoveKind::Short, 24, 48},
      {1200, 2, 5408, sim::MoveKind::None, 0, 8},      {300, 1, 5408, sim::MoveKind::None, 0, 8},
      {150, 5, 5408, sim::MoveKind::None, 0, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "r " << c.r << " startLine " << c.startLine << " period "
                                    << c.period);
    const auto image = Compose(c.r, c.startLine, c.period);
    const auto info = sim::CheckMotorTable(image.data(), image.size());
    EXPECT_TRUE(info.valid) << info.problem;
    EXPECT_EQ(info.move, c.move);
    EXPECT_EQ(info.startLine, c.decodedStart);
    EXPECT_EQ(info.rampLength, c.ramp);
    // The table holds the rounded period shifted right by the band's shift, so the expected value
    // repeats both steps in that order.
    EXPECT_EQ(info.scanPeriod, RoundLinePeriod(c.r, c.period) >> MotorBandFor(c.r).shift);
  }
}

TEST(SimMotorTableCheck, RefusesDamagedTables) {
  struct Damage {
    const char* what;
    // Compared with the reported reason, so a table refused on other grounds still fails the test.
    const char* problem;
    uint16_t r;
    uint32_t startLine;
    void (*apply)(std::vector<uint8_t>&);
  };
  const Damage damages[] = {
      {"end marker cleared", "no end marker", 300, 100, [](std::vector<uint8_t>& t) { t[t.size() - 1] &= 0x7F; }},
      {"end marker cleared, padded", "no end marker", 1200, 2, [](std::vector<uint8_t>& t) { t[19] &= 0x7F; }},
      {"marker inside the long ramp", "marker bit inside the long ramp", 300, 100, [](std::vector<uint8_t>& t) { t[2 * 60 + 1] |= 0x80; }},
      {"marker inside the ramp down", "ramp down of a length other than 8 or 48", 600, 20, [](std::vector<uint8_t>& t) { t[2 * 12 + 1] |= 0x80; }},
      {"truncated", "no end marker", 300, 100, [](std::vector<uint8_t>& t) { t.resize(t.size() - 2); }},
      {"odd length", "odd length", 300, 100, [](std::vector<uint8_t>& t) { t.push_back(0); }},
      {"padding dropped", "short table not padded to 36 bytes", 1200, 2, [](std::vector<uint8_t>& t) { t.resize(20); }},
      {"padding not zero", "padding that is not zero", 1200, 2, [](std::vector<uint8_t>& t) { t[30] = 1; }},
      {"trailing bytes", "bytes after the end marker", 300, 100, [](std::vector<uint8_t>& t) { t.insert(t.end(), 4, 0); }},
      {"scan section broken", "no scan section where a move can end", 300, 5, [](std::vector<uint8_t>& t) { t[3] = 0; }},
      {"base ramp too short", "no scan section where a move can end", 150, 100, [](std::vector<uint8_t>& t) { t.erase(t.begin(), t.begin() + 2); }},
  };
  for (const auto& d : damages) {
    // Composed anew for each row, since the damage is done in place.
    auto image = Compose(d.r, d.startLine, 5408);
    d.apply(image);
    // The size is read after the damage, which may have shortened or lengthened the vector.
    const auto info = sim::CheckMotorTable(image.data(), image.size());
    EXPECT_FALSE(info.valid) << d.what;
    EXPECT_EQ(info.problem, d.problem) << d.what;
  }
}

TEST(SimMotorTableCheck, BaseSlopeTableNeedsItsTwoMarkers) {
  std::vector<uint8_t> image(kBaseSlopeTableBytes);
  ComposeBaseSlopeTable(image.data());
  EXPECT_TRUE(sim::CheckBaseSlopeTable(image.data(), image.size()).valid);
  auto unmarked = image;
  unmarked[1] &= 0x7F;
  EXPECT_FALSE(sim::CheckBaseSlopeTable(unmarked.data(), unmarked.size()).valid);
  auto extra = image;
  // Sets a marker on entry 10, so a surplus marker is refused just like the missing one above.
  extra[2 * 10 + 1] |= 0x80;
  EXPECT_FALSE(sim::CheckBaseSlopeTable(extra.data(), extra.size()).valid);
  // The bytes are intact here; only the length passed is wrong.
  EXPECT_FALSE(sim::CheckBaseSlopeTable(image.data(), 94).valid);
}

}  // namespace
}  // namespace zelto
