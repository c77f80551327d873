// Two processes sharing the VxD: the named mutex keeps each status query and
// its operation together, so the operations of the two never interleave.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "api/library.h"
#include "support/sim_fixture.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto {
namespace {

constexpr int kOperationsPerClient = 400;

// Runs in a forked child: opens the scanner over the VxD once both children
// are ready, hammers one register, and reports through its exit status.
[[noreturn]] void RunClient(int startPipe, uint8_t reg) {
  char go = 0;
  if (read(startPipe, &go, 1) != 1) _exit(10);
  if (LD_OpenScanner() != 1) _exit(11);
  int wrong = 0;
  for (int i = 0; i < kOperationsPerClient / 2; ++i) {
    WriteRegister(g_library.transport, reg, static_cast<uint8_t>(i));
    // The other process writes a different register, so a read must see our value.
    if (ReadRegister(g_library.transport, reg) != static_cast<uint8_t>(i)) ++wrong;
  }
  if (LD_CloseScanner() != 1) _exit(12);
  _exit(wrong == 0 ? 0 : 13);
}

TEST(VxdMutex, TwoProcessesNeverInterleaveTheirOperations) {
  simtest::SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(simtest::AccessKind::Vxd, options);
  fixture.trace().Clear();

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::vector<pid_t> children;
  for (uint8_t reg : {uint8_t{40}, uint8_t{41}}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeEnds[1]);
      RunClient(pipeEnds[0], reg);
    }
    children.push_back(pid);
  }
  close(pipeEnds[0]);
  const char go[2] = {1, 1};
  ASSERT_EQ(write(pipeEnds[1], go, 2), 2);
  close(pipeEnds[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "client " << pid;
  }

  // Every operation, the reset of each open included, directly follows its
  // own status query.
  const auto calls = fixture.trace().Calls();
  size_t operations = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].endpoint, sim::EndpointKind::Vxd);
    if (i % 2 == 0) {
      ASSERT_EQ(calls[i].code, kStatusIoctl) << "call " << i << " breaks a pair";
    } else {
      ASSERT_NE(calls[i].code, kStatusIoctl) << "call " << i << " breaks a pair";
      ++operations;
    }
  }
  // Per client: the reset, the variant probe's four accesses, the stop at
  // close and the operations themselves.
  EXPECT_GE(operations, size_t{2 * (kOperationsPerClient + 5)});
  EXPECT_EQ(calls.size() % 2, 0u);
  EXPECT_EQ(fixture.trace().ViolationCount(), 0u);
}

}  // namespace
}  // namespace zelto
