// The server loop, the fault plan, Listen with several clients, and the
// daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sim/simulated_scanner.h"
#include "tests/sim/frame_client.h"

namespace {

using simtest::FrameClient;

// Checks that the simulated scanner keeps serving when calls fail, connections break or frames
// make no sense, first in process, then over sockets in a directory and last as a separate daemon.
// Fault tests arm the plan, make calls and compare replies with the controller's state. Socket
// tests make a temporary directory, let a scanner or daemon listen in it, connect by path and
// remove the directory at the end. Several tests finish by using the scanner again, through a
// connection that lived through the trouble or a new one.
std::string MakeTempDir() {
  // An array and not a string literal, since mkdtemp writes the final name over the X characters.
  char pattern[] = "/tmp/zelto-simtest-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  return dir ? dir : "";
}

// Uses lstat, so a symbolic link counts as present even if its target is gone. Any lstat error
// counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns a connected descriptor, or -1 when connecting fails. A failed socket call ends the same
// way, because connect refuses the descriptor -1.
int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; a longer path would be cut off, so the directory names have
  // to stay short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- fault plan ---------------------------------------------------------------

TEST(Faults, NthCallFailsWithTheChosenErrorAndHasNoEffect) {
  sim::SimulatedScanner scanner;
  FrameClient client(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  // Calls are counted from 1. With no error given the reply carries 31, as checked below; call 4
  // is given 1167 instead.
  scanner.faults().FailCall(2);
  scanner.faults().FailCall(4, 1167);
  ASSERT_TRUE(client.IoctlWrite(1, 0x11));                       // call 1
  auto r = client.Ioctl(0x8002, FrameClient::Words({1, 0x22}));  // call 2
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, 31u);
  // The failure is injected before the write takes effect, so the value from call 1 remains.
  EXPECT_EQ(scanner.controller().Stored(1), 0x11);
  EXPECT_EQ(client.IoctlRead(1), 0x11);                          // call 3
  r = client.Ioctl(0x8001, FrameClient::Words({1}));             // call 4
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, 1167u);
  EXPECT_TRUE(client.IoctlWrite(1, 0x33));                       // call 5
  auto calls = scanner.trace().Calls();
  ASSERT_EQ(calls.size(), 5u);
  // The list counts from 0, so index 1 is call 2. Failed calls are listed along with the served
  // ones.
  EXPECT_TRUE(calls[1].injected);
  EXPECT_FALSE(calls[2].injected);
}

TEST(Faults, EveryCallOfOneKindFails) {
  sim::SimulatedScanner scanner;
  FrameClient client(scanner.Connect(sim::EndpointKind::StillImage));
  ASSERT_TRUE(client.Wake());
  // Unlike FailCall, this stays in force for every flush until Clear, hence the three rounds
  // below.
  scanner.faults().FailOp(simtest::kFlush, 5);
  scanner.faults().FailControlCode(simtest::kReadRegisters);
  for (int i = 0; i < 3; ++i) {
    auto f = client.Flush();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ok);
    EXPECT_EQ(f->error, 5u);
  }
  // Writing a register does not use the failing control code, so it still succeeds and leaves a
  // value to be read after Clear.
  EXPECT_TRUE(client.WriteRegister(8, 0x20));
  EXPECT_FALSE(client.ReadRegister(8));
  scanner.faults().Clear();
  EXPECT_EQ(client.ReadRegister(8), 0x20);
}

TEST(Faults, DroppedConnectionLeavesTheScannerServing) {
  sim::SimulatedScanner scanner;
  FrameClient first(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  scanner.faults().DropConnectionAtCall(2);
  ASSERT_TRUE(first.IoctlWrite(1, 1));
  // A failed call would bring a reply with ok false; here there is none, so the result is empty.
  EXPECT_FALSE(first.IoctlRead(1));  // no reply: the connection is gone
  EXPECT_TRUE(first.PeerClosed());
  FrameClient second(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  EXPECT_EQ(second.IoctlRead(1), 1);
}

TEST(Faults, OneByteOfTheNextMemoryReadIsCorrupted) {
  sim::Controller controller;
  sim::FaultPlan faults;
  sim::Trace trace;
  // No scanner connects these parts here, so the controller is handed its trace and fault plan by
  // hand.
  controller.Attach(&trace, &faults);
  controller.WriteRegister(2, 0x04);
  // The temporary vector lives until the end of this statement, long enough for the call to use
  // its data.
  controller.BulkWrite(std::vector<uint8_t>(64, 0x55).data(), 64);
  faults.CorruptNextMemoryRead(10, 0x01);
  std::vector<uint8_t> out(64);
  controller.BulkRead(out.data(), out.size());
  std::vector<uint8_t> expected(64, 0x55);
  // Offset 10 with mask 0x01: flipping that bit turns 0x55 into 0x54.
  expected[10] = 0x54;
  EXPECT_EQ(out, expected);
  // A clean second read also shows that the fault changed the data on its way out and not the
  // memory.
  controller.BulkRead(out.data(), out.size());
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0x55));  // once only
}

TEST(TraceLimit, KeepsAtMostItsLimitAndCountsTheRest) {
  sim::SimulatedScanner scanner;
  scanner.trace().SetLimit(2);
  FrameClient client(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.IoctlWrite(1, static_cast<uint8_t>(i)));
  EXPECT_EQ(scanner.trace().CallCount(), 2u);
  EXPECT_EQ(scanner.trace().RegisterWrites().size(), 2u);
  // The limit applies to each kind of entry separately. Five writes make five calls and five
  // register writes; two of each are kept, so 3 + 3 are dropped.
  EXPECT_EQ(scanner.trace().DroppedEntries(), 6u);
  // The controller is not affected by what the trace keeps.
  EXPECT_EQ(scanner.controller().Stored(1), 4);
}

// --- server robustness ------------------------------------------------------------

TEST(Server, MalformedFramesDropOnlyTheirConnection) {
  sim::SimulatedScanner scanner;
  FrameClient steady(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  ASSERT_TRUE(steady.IoctlWrite(4, 9));

  // Builds a frame header. The size field does not count its own four bytes, so a frame without
  // input has size 9: one byte of op, four of code and four of capacity.
  auto frame = [](uint32_t size, uint8_t op, uint32_t capacity) {
    std::vector<uint8_t> f;
    simtest::Put32(f, size);
    f.push_back(op);
    simtest::Put32(f, 0x8001);
    simtest::Put32(f, capacity);
    return f;
  };
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"size below the header", {3, 0, 0, 0, 1, 2, 3}},
      {"size far beyond any transfer", frame(0xFFFFFFF0u, 1, 4)},
      {"output capacity far beyond any transfer", frame(9, 1, 0x7FFFFFFF)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    FrameClient bad(scanner.Connect(sim::EndpointKind::PrivateIoctl));
    ASSERT_TRUE(bad.SendRaw(bytes));
    // The server must hang up by itself, as the client has not closed anything.
    EXPECT_TRUE(bad.PeerClosed());
  }
  // A frame cut short by the client closing its side.
  {
    FrameClient cut(scanner.Connect(sim::EndpointKind::StillImage));
    auto f = frame(9 + 100, 1, 0);
    // The header promises 100 bytes of input, and 10 follow.
    f.resize(f.size() + 10);
    ASSERT_TRUE(cut.SendRaw(f));
    ::shutdown(cut.fd(), SHUT_WR);
    EXPECT_TRUE(cut.PeerClosed());
  }
  // An op no driver knows is answered, not dropped.
  {
    FrameClient odd(scanner.Connect(sim::EndpointKind::StillImage));
    auto r = odd.Call(77, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
  }
  EXPECT_EQ(steady.IoctlRead(4), 9);
}

TEST(Server, SurvivesRandomBytes) {
  sim::SimulatedScanner scanner;
  // A fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    // Gives the values 1, 2 and 3 in turn, so the rounds are spread over the endpoint kinds.
    auto kind = static_cast<sim::EndpointKind>(1 + round % 3);
    FrameClient client(scanner.Connect(kind));
    std::vector<uint8_t> bytes(random() % 64);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    // Mostly small sizes, so that many garbage frames are parsed and served.
    if (bytes.size() >= 4) {
      // Sizes from 9 to 48, so the header always fits. The buffer may be shorter than the size
      // says, which also yields frames that are cut off.
      bytes[0] = static_cast<uint8_t>(9 + random() % 40);
      bytes[1] = bytes[2] = bytes[3] = 0;
    }
    client.SendRaw(bytes);
    ::shutdown(client.fd(), SHUT_WR);
    std::vector<uint8_t> sink(4096);
    // Reads until the server has closed its side, so a round ends before the next begins. This
    // works because the write side was shut down first; otherwise both ends could wait for each
    // other.
    while (::recv(client.fd(), sink.data(), sink.size(), 0) > 0) {
    }
  }
  FrameClient check(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  EXPECT_TRUE(check.IoctlWrite(1, 2));
  EXPECT_EQ(check.IoctlRead(1), 2);
}

// --- Listen ---------------------------------------------------------------------

TEST(Listen, SeveralClientsShareOneController) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  {
    sim::SimulatedScanner scanner;
    ASSERT_TRUE(scanner.Listen(dir));
    for (const char* name : {"ZeltoSTI", "ZeltoIoctl", "Zeltop.vxd"})
      EXPECT_TRUE(Exists(dir + "/" + name)) << name;

    // A second scanner cannot take the same directory.
    sim::SimulatedScanner rival;
    EXPECT_FALSE(rival.Listen(dir));

    constexpr int kClients = 4;
    std::vector<std::thread> threads;
    // Each thread changes just its own element, and the totals are read after the joins, so no
    // lock is needed.
    std::vector<int> failures(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        FrameClient client(ConnectTo(dir + (i % 2 ? "/Zeltop.vxd" : "/ZeltoIoctl")));
        for (int n = 0; n < 200; ++n) {
          // Registers 100 to 103, one per client, so a value read back can come from no other
          // client.
          uint8_t reg = static_cast<uint8_t>(100 + i);
          // Odd clients use the VxD and query the status before each operation. Two of them share
          // it, so their pairs may interleave; this is recorded but does not fail the calls.
          if (i % 2 && !client.Status()) ++failures[i];
          if (!client.IoctlWrite(reg, static_cast<uint8_t>(n))) ++failures[i];
          if (i % 2 && !client.Status()) ++failures[i];
          if (client.IoctlRead(reg) != static_cast<uint8_t>(n)) ++failures[i];
        }
      });
    }
    FrameClient sti(ConnectTo(dir + "/ZeltoSTI"));
    ASSERT_TRUE(sti.Wake());
    ASSERT_TRUE(sti.WriteRegister(7, 0x5A));
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], 0) << "client " << i;
    FrameClient ioctl(ConnectTo(dir + "/ZeltoIoctl"));
    // Written through the still-image socket and read through another driver, which shows one
    // controller behind both.
    EXPECT_EQ(ioctl.IoctlRead(7), 0x5A);
    // Client 3 wrote 0 to 199 into register 103, so the last value stays.
    EXPECT_EQ(ioctl.IoctlRead(103), 199);

    scanner.Stop();
    for (const char* name : {"ZeltoSTI", "ZeltoIoctl", "Zeltop.vxd"})
      EXPECT_FALSE(Exists(dir + "/" + name)) << name;
    // Connections open at Stop are ended, not left hanging.
    EXPECT_TRUE(ioctl.PeerClosed());
    // The rival failed while the first scanner held the directory and must succeed once Stop has
    // released it.
    EXPECT_TRUE(rival.Listen(dir));
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(Listen, ReplacesAStaleSocketButNothingElse) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  {
    // A socket left behind by a daemon that died is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/ZeltoSTI", dir.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it, so the path
    // stays with nobody behind it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    sim::SimulatedScanner scanner;
    ASSERT_TRUE(scanner.Listen(dir));
    FrameClient client(ConnectTo(dir + "/ZeltoSTI"));
    EXPECT_TRUE(client.Wake());
  }
  {
    // A file that is not a socket stays, and the scanner does not listen.
    int fd = ::open((dir + "/ZeltoIoctl").c_str(), O_CREAT | O_WRONLY, 0600);
    // Also relies on the scanner of the block above having removed its own ZeltoIoctl when it was
    // destroyed, since a socket file cannot be opened this way.
    ASSERT_GE(fd, 0);
    ::close(fd);
    sim::SimulatedScanner scanner;
    EXPECT_FALSE(scanner.Listen(dir));
    EXPECT_TRUE(Exists(dir + "/ZeltoIoctl"));
    // A Listen that fails must leave none of its own sockets behind.
    EXPECT_FALSE(Exists(dir + "/ZeltoSTI"));
  }
  std::system(("rm -rf " + dir).c_str());
}

// --- the daemon -------------------------------------------------------------------

#ifndef ZELTO_BINARY_DIR
#define ZELTO_BINARY_DIR "."
#endif

// Starts the daemon as a child process with its output sent into a pipe. Returns the child's pid,
// or -1 on failure; the caller closes the read end and waits for the child. The read end stays
// open while the daemon runs, since writing to a pipe without a reader would raise SIGPIPE. If the
// program cannot be started, the child exits with 127.
pid_t StartDaemon(const std::string& dir, int* outPipe) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    std::string exe = std::string(ZELTO_BINARY_DIR) + "/tools/zelto-simd/zelto-simd";
    ::execl(exe.c_str(), exe.c_str(), "--device-dir", dir.c_str(), "--variant", "2",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  *outPipe = fds[0];
  return pid;
}

bool WaitFor(const std::string& path) {
  // 500 tries of 10 ms, so it gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Daemon, RefusesADirectoryAnotherDaemonHoldsAndCleansUpOnSigterm) {
  std::string exe = std::string(ZELTO_BINARY_DIR) + "/tools/zelto-simd/zelto-simd";
  if (::access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "zelto-simd not built";
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());

  int out1 = -1, out2 = -1;
  pid_t first = StartDaemon(dir, &out1);
  ASSERT_GT(first, 0);
  // The child starts in its own time, so connecting at once could find no socket yet.
  ASSERT_TRUE(WaitFor(dir + "/Zeltop.vxd"));
  {
    FrameClient client(ConnectTo(dir + "/ZeltoIoctl"));
    ASSERT_TRUE(client.IoctlWrite(7, 28));
    // Variant 2 returns 28 with the top bit set, 156, which shows that the option reached the
    // controller.
    EXPECT_EQ(client.IoctlRead(7), 28 | 0x80);  // --variant 2
  }

  pid_t second = StartDaemon(dir, &out2);
  ASSERT_GT(second, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  // Exit code 1 is the daemon's own refusal; 127 would mean that it did not start at all.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(Exists(dir + "/ZeltoSTI"));  // the first daemon's sockets are untouched

  ::kill(first, SIGTERM);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // WIFEXITED is false for a process killed by the signal, so this holds only if the daemon caught
  // SIGTERM and ended by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const char* name : {"ZeltoSTI", "ZeltoIoctl", "Zeltop.vxd"})
    EXPECT_FALSE(Exists(dir + "/" + name)) << name;
  ::close(out1);
  ::close(out2);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
