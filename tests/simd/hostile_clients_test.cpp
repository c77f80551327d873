// Clients that misbehave without being another user: idle control
// connections, a killed daemon's sockets, a garbage OS version, and
// connections that announce huge frames and trickle them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "hosts.h"
#include "sim/server.h"
#include "sim/simulated_scanner.h"
#include "support/sim_fixture.h"

namespace simdtest {
namespace {

using zelto::simtest::SimEnvironment;

TEST(HostileClients, IdleControlConnectionsAreClosedAndFreeTheirPlaces) {
  SimEnvironment environment;
  Daemon daemon(environment.deviceDirectory(), {"--idle-timeout", "0.3"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  const std::string path = environment.deviceDirectory() + "/" + kControlName;
  // Every place taken by a client that says nothing.
  std::vector<std::unique_ptr<Control>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<Control>(path));
  Control refused(path);
  EXPECT_NE(refused.ReadLine().find("error too many control connections"), std::string::npos);
  // Each idle one is told and closed; then a new client is served.
  for (auto& c : idle) {
    EXPECT_NE(c->ReadLine().find("error idle"), std::string::npos);
    EXPECT_TRUE(c->ClosedByPeer());
  }
  Control fresh(path);
  EXPECT_EQ(fresh.Command("display").rfind("ok", 0), 0u);
}

TEST(HostileClients, ListSkipsTheSocketsOfAKilledDaemon) {
  SimEnvironment environment;
  const std::string dir = environment.deviceDirectory();
  {
    Daemon daemon(dir);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
    HostRun live = StartHost({ZSCAN_PROGRAM, "-L"}, {}, environment.root() + "/live");
    EXPECT_EQ(WaitHost(live), 0);
    EXPECT_NE(ReadFile(live.stdoutPath).find("still-image:" + dir), std::string::npos) << ReadFile(live.stdoutPath);
    daemon.Signal(SIGKILL);
    daemon.WaitExit();
  }
  ASSERT_FALSE(SocketsIn(dir).empty());  // left behind
  HostRun stale = StartHost({ZSCAN_PROGRAM, "-L"}, {}, environment.root() + "/stale");
  EXPECT_EQ(WaitHost(stale), 0);
  EXPECT_EQ(ReadFile(stale.stdoutPath).find(dir), std::string::npos) << ReadFile(stale.stdoutPath);
}

TEST(HostileClients, GarbageOsVersionIsNamedAsSuch) {
  SimEnvironment environment;
  Daemon daemon(environment.deviceDirectory());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  HostRun scan = StartHost({ZSCAN_PROGRAM, "-d", "still-image", "ability"}, {"ZELTO_OS_VERSION=windows-ten"},
                           environment.root() + "/os");
  EXPECT_NE(WaitHost(scan), 0);
  const std::string err = ReadFile(scan.stderrPath);
  EXPECT_NE(err.find("ZELTO_OS_VERSION is set to 'windows-ten'"), std::string::npos) << err;
  EXPECT_EQ(err.find("transport failure"), std::string::npos) << err;
}

// Connections of the daemon's own user that announce the largest frame and
// send only a little of it: memory follows the bytes that arrived, all of
// them together stay within the budget, and it is all given back.
TEST(HostileClients, AnnouncedFramesCostOnlyWhatArrivesWithinTheBudget) {
  sim::SimulatedScanner scanner;
  std::vector<int> clients;
  constexpr int kClients = 40;  // within the connection cap
  constexpr size_t kSent = 3u << 20;
  std::vector<uint8_t> frame(13 + kSent, 0);
  const uint32_t size = 9 + (16u << 20);
  std::memcpy(frame.data(), &size, 4);  // little-endian host
  frame[4] = 3;                         // a write
  std::vector<std::thread> senders;
  std::atomic<int> cut{0};
  for (int i = 0; i < kClients; ++i) {
    const int fd = scanner.Connect(sim::EndpointKind::StillImage);
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    clients.push_back(fd);
    senders.emplace_back([fd, &frame, &cut] {
      size_t done = 0;
      while (done < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          ++cut;  // dropped by the server
          return;
        }
        done += static_cast<size_t>(n);
      }
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t held = sim::Server::InFlightBytes();
  EXPECT_LE(held, sim::Server::kMaxInFlightBytes);
  // 40 x 3 MiB do not fit: the budget filled up and the rest were dropped.
  EXPECT_GT(held, sim::Server::kMaxInFlightBytes / 2);
  EXPECT_GT(cut.load(), 0);
  for (int fd : clients) ::close(fd);
  for (int i = 0; i < 200 && sim::Server::InFlightBytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sim::Server::InFlightBytes(), 0u);
  // The scanner serves on.
  const int fd = scanner.Connect(sim::EndpointKind::PrivateIoctl);
  const uint8_t read7[17] = {13, 0, 0, 0, 1, 0x01, 0x80, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0};
  ASSERT_EQ(::send(fd, read7, sizeof read7, MSG_NOSIGNAL), 17);
  uint8_t reply[17];
  EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 17);
  EXPECT_EQ(reply[4], 1);
  ::close(fd);
}

}  // namespace
}  // namespace simdtest
