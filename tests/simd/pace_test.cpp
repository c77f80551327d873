// The image stream's real-time pacing (the daemon's --pace), on a
// controller programmed through its registers as the library does it
// (variant 2, no motor table needed): lines become ready one line period
// apart, a read waits for the lines it asks for, and a host that stops
// reading finds no more than the buffer's worth of lines waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sim/controller.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPeriod = 5408;       // line period units
constexpr double kPace = 1.0;            // microseconds a unit: 5.4 ms a line
constexpr uint32_t kLineBytes = 100;     // 100 pixels of 8-bit grey
constexpr uint8_t kBufferLines = 4;

double Periods(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count() / (kPeriod * kPace);
}

class PacedStreamTest : public ::testing::Test {
 protected:
  PacedStreamTest() : controller_(sim::Controller::Config{2, 1}) {
    controller_.imageStream.SetPace(kPace);
    controller_.WriteRegister(3, 0x01);  // lamp on
  }
  void Pair(uint8_t low, uint32_t value) {
    controller_.WriteRegister(low, static_cast<uint8_t>(value));
    controller_.WriteRegister(static_cast<uint8_t>(low + 1), static_cast<uint8_t>(value >> 8));
  }
  // Grey from the green row, 8-bit, 100 pixels at 600 per inch, 600 lines
  // per inch on the glass, then the run bit.
  void Run() {
    controller_.WriteRegister(1, 0);
    controller_.WriteRegister(5, 0x02 | 0x40);
    Pair(12, 600);
    Pair(8, kPeriod - 1);
    Pair(14, 0);
    Pair(16, kLineBytes * 3 - 1);
    Pair(18, kLineBytes - 1);
    controller_.WriteRegister(20, kBufferLines - 1);
    Pair(10, kPeriod * 600 / 1200 - 1);
    controller_.WriteRegister(6, 0);
    Pair(23, 600);
    Pair(25, 600);
    Pair(27, 2000);
    started_ = Clock::now();
    controller_.WriteRegister(2, 0x08);
  }
  uint8_t Ready() { return controller_.ReadRegister(32); }
  size_t ReadLines(uint32_t lines) {
    std::vector<uint8_t> out(size_t{lines} * kLineBytes);
    return controller_.BulkRead(out.data(), out.size());
  }

  sim::Controller controller_;
  Clock::time_point started_;
};

TEST_F(PacedStreamTest, LinesBecomeReadyOneLinePeriodApart) {
  Run();
  const uint8_t atStart = Ready();
  const double upper = Periods(Clock::now() - started_);
  EXPECT_LE(atStart, static_cast<uint8_t>(upper));  // 0 unless the machine stalled a period
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(2.5 * kPeriod * kPace)));
  const double before = Periods(Clock::now() - started_);
  const uint8_t ready = Ready();
  const double after = Periods(Clock::now() - started_);
  EXPECT_GE(ready, std::min<uint32_t>(static_cast<uint32_t>(before), kBufferLines));
  EXPECT_LE(ready, std::min<uint32_t>(static_cast<uint32_t>(after), kBufferLines));
}

TEST_F(PacedStreamTest, AReadWaitsForTheLinesItAsksFor) {
  Run();
  // Ten lines' bytes at once, with none ready: all of them come, and not
  // before the tenth line is complete.
  EXPECT_EQ(ReadLines(10), 10u * kLineBytes);
  EXPECT_GE(Periods(Clock::now() - started_), 10.0);
  EXPECT_EQ(controller_.imageStream.passLinesDelivered(), 10u);
}

TEST_F(PacedStreamTest, AStalledHostFindsAtMostTheBufferAndItsCredit) {
  Run();
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(20 * kPeriod * kPace)));
  EXPECT_EQ(Ready(), kBufferLines);  // full, not 20
  // Of 12 lines, the buffer's and a buffer's worth of credit come at once;
  // the other 4 take their line periods.
  const auto begin = Clock::now();
  EXPECT_EQ(ReadLines(12), 12u * kLineBytes);
  EXPECT_GE(Periods(Clock::now() - begin), 12.0 - 2 * kBufferLines - 0.5);
}

TEST_F(PacedStreamTest, EndingThePassStopsTheLines) {
  Run();
  EXPECT_EQ(ReadLines(2), 2u * kLineBytes);
  controller_.WriteRegister(2, 0x00);
  EXPECT_EQ(Ready(), 0);
  const auto begin = Clock::now();
  EXPECT_EQ(ReadLines(2), 0u);  // no pass: nothing, and no wait
  EXPECT_LT(Periods(Clock::now() - begin), 1.0);
}

}  // namespace
