// A trace that only counts: what the built-in scanner of the hosts keeps.
#include <gtest/gtest.h>

#include "tests/sim/frame_client.h"
#include "sim/simulated_scanner.h"

namespace {

using simtest::FrameClient;

TEST(TraceCounts, CountOnlyKeepsNoEntriesButEveryCountAndTheViolations) {
  for (bool keep : {true, false}) {
    sim::SimulatedScanner::Options options;
    options.keepTrace = keep;
    sim::SimulatedScanner scanner(options);
    {
      FrameClient client(scanner.Connect(sim::EndpointKind::PrivateIoctl));
      for (uint8_t reg : {1, 2, 3}) ASSERT_TRUE(client.IoctlWrite(reg, 7));
      for (uint8_t reg : {1, 2}) ASSERT_EQ(client.IoctlRead(reg), 7);
      ASSERT_TRUE(client.Ioctl(0x9999, {}).has_value());  // an unknown code: a violation
    }
    sim::Trace& trace = scanner.trace();
    const sim::TraceCounts counts = trace.Counts();
    EXPECT_EQ(counts.calls, 6u) << keep;
    EXPECT_EQ(counts.controlCalls, 6u) << keep;
    EXPECT_EQ(counts.registerWrites, 3u) << keep;
    EXPECT_EQ(counts.registerReads, 2u) << keep;
    EXPECT_EQ(trace.CallCount(), keep ? 6u : 0u);
    EXPECT_EQ(trace.RegisterWrites().size(), keep ? 3u : 0u);
    EXPECT_EQ(trace.ViolationCount(), 1u) << keep;
    // The controller is not affected by what the trace keeps.
    EXPECT_EQ(scanner.controller().Stored(3), 7);
    trace.Clear();
    EXPECT_EQ(trace.Counts().calls, 0u);
  }
}

}  // namespace
