// Other local users: what they can plant or reach must not reach the
// scanner or the owner's files. Tests that act as another user need root
// (they run commands as nobody, 65534, and as a second unprivileged user,
// 65533) and skip without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "hosts.h"
#include "support/sim_fixture.h"

namespace simdtest {
namespace {

using zelto::simtest::SimEnvironment;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;
constexpr gid_t kNogroup = 65534;

// Runs `body` in a child process as `uid`; its exit code (0: all fine).
template <typename Body>
int AsUser(uid_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the other users can run the programs and reach `path` (a build
// tree or temporary directory inside a private one cannot be used).
bool OthersCanReach(const std::string& path) {
  return AsUser(kNobody, [&] {
           return ::access(ZSCAN_PROGRAM, X_OK) == 0 && ::access(ZELTO_SIMD_PROGRAM, X_OK) == 0 &&
                          ::access(path.c_str(), X_OK) == 0
                      ? 0
                      : 1;
         }) == 0;
}

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other local users"
#define REQUIRE_REACHABLE(path) \
  if (!OthersCanReach(path)) GTEST_SKIP() << "user nobody cannot run the programs or reach " << (path)

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The /tmp fallback of the victim (nobody), planted by another user who
// serves a daemon of their own in it, open to all.
TEST(LocalUsers, PlantedFallbackDirectoryIsRefusedByHostsAndDaemon) {
  REQUIRE_ROOT();
  REQUIRE_REACHABLE("/tmp");
  SimEnvironment environment;
  const std::string planted = "/tmp/zelto-" + std::to_string(kNobody);
  fs::remove_all(planted);
  ASSERT_EQ(AsUser(kOther, [&] { return ::mkdir(planted.c_str(), 0777) == 0 && ::chmod(planted.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  Daemon trap(planted, {}, kOther, kNogroup);
  ASSERT_TRUE(trap.WaitReady()) << trap.ErrorOutput();
  for (const char* name : {"ZeltoSTI", "ZeltoIoctl", "Zeltop.vxd"}) {
    ASSERT_EQ(AsUser(kOther, [&] { return ::chmod((planted + "/" + name).c_str(), 0777) == 0 ? 0 : 1; }), 0);
  }
  const std::vector<std::string> unset{"ZELTO_DEVICE_DIR", "XDG_RUNTIME_DIR"};
  const std::string out = environment.root() + "/victim";
  ::chmod(environment.root().c_str(), 0777);

  // zscan: refused with the reason, for every kind.
  for (const char* kind : {"still-image", "private-code", "vxd"}) {
    SCOPED_TRACE(kind);
    HostRun scan = StartHost({ZSCAN_PROGRAM, "-d", kind, "-o", out + ".pnm"}, {}, out + "-" + kind, kNobody, unset);
    EXPECT_NE(WaitHost(scan), 0);
    const std::string err = ReadFile(scan.stderrPath);
    EXPECT_NE(err.find("refusing the device directory " + planted), std::string::npos) << err;
    EXPECT_NE(err.find("belongs to user " + std::to_string(kOther)), std::string::npos) << err;
  }
  // The list leaves it out.
  HostRun list = StartHost({ZSCAN_PROGRAM, "-L"}, {}, out + "-list", kNobody, unset);
  EXPECT_EQ(WaitHost(list), 0);
  EXPECT_EQ(ReadFile(list.stdoutPath).find(planted), std::string::npos) << ReadFile(list.stdoutPath);
  // The victim's own daemon will not serve in it.
  HostRun daemon = StartHost({ZELTO_SIMD_PROGRAM}, {}, out + "-daemon", kNobody, unset);
  EXPECT_EQ(WaitHost(daemon, 20), 2);
  EXPECT_NE(ReadFile(daemon.stderrPath).find("refusing the device directory " + planted), std::string::npos)
      << ReadFile(daemon.stderrPath);
  // Named explicitly, it is still the fallback's name, and still refused.
  HostRun chosen = StartHost({ZSCAN_PROGRAM, "-d", "still-image:" + planted, "-o", out + ".pnm"}, {},
                             out + "-chosen", kNobody, unset);
  EXPECT_NE(WaitHost(chosen), 0);
  EXPECT_NE(ReadFile(chosen.stderrPath).find("refusing the device directory"), std::string::npos)
      << ReadFile(chosen.stderrPath);
  EXPECT_FALSE(fs::exists(out + ".pnm"));
  trap.Signal(SIGTERM);
  trap.WaitExit();
  fs::remove_all(planted);
}

TEST(LocalUsers, EndpointSocketsAreOwnerOnlyWhateverTheUmask) {
  SimEnvironment environment;
  const mode_t old = ::umask(0);
  Daemon daemon(environment.deviceDirectory());
  ::umask(old);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  for (const char* name : {"ZeltoSTI", "ZeltoIoctl", "Zeltop.vxd", kControlName}) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::lstat((environment.deviceDirectory() + "/" + name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// Another user who reaches an endpoint socket anyway (a directory and
// sockets opened up by mistake) is refused by the daemon's peer check.
TEST(LocalUsers, AnotherUsersRequestOnAnEndpointIsRefused) {
  REQUIRE_ROOT();
  SimEnvironment environment;
  Daemon daemon(environment.deviceDirectory());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  ::chmod(environment.root().c_str(), 0755);
  ::chmod(environment.deviceDirectory().c_str(), 0777);
  for (const char* name : {"ZeltoSTI", "ZeltoIoctl", "Zeltop.vxd"}) {
    ::chmod((environment.deviceDirectory() + "/" + name).c_str(), 0777);
  }
  REQUIRE_REACHABLE(environment.deviceDirectory());
  for (const char* kind : {"still-image", "private-code", "vxd"}) {
    SCOPED_TRACE(kind);
    const std::string stem = environment.root() + "/intruder-" + kind;
    HostRun scan = StartHost({ZSCAN_PROGRAM, "-d", std::string(kind) + ":" + environment.deviceDirectory(),
                              "nvram", "write", "0", "DEAD"},
                             {}, stem, kNobody);
    EXPECT_NE(WaitHost(scan), 0);
    EXPECT_NE(ReadFile(scan.stderrPath).find("access denied"), std::string::npos) << ReadFile(scan.stderrPath);
  }
  // Nothing reached the EEPROM: the owner reads it erased. (The intruder's
  // host made the session lock file; a lock file that is not the owner's is
  // not used, so the owner clears it first.)
  fs::remove(environment.deviceDirectory() + "/zelto-scanner.lock");
  HostRun owner = StartHost({ZSCAN_PROGRAM, "-d", "private-code:" + environment.deviceDirectory(), "nvram",
                             "read", "0", "2"},
                            {}, environment.root() + "/owner");
  EXPECT_EQ(WaitHost(owner), 0) << ReadFile(owner.stderrPath);
  EXPECT_EQ(ReadFile(owner.stdoutPath).find("de ad"), std::string::npos) << ReadFile(owner.stdoutPath);
}

// The loopback port is open to every local user: only the owner's secret
// gets a connection served.
TEST(LocalUsers, TcpPortServesOnlyTheOwnersSecret) {
  REQUIRE_ROOT();
  SimEnvironment environment;
  const uint16_t port = FreePort();
  Daemon daemon(environment.deviceDirectory(), {"--tcp-port", std::to_string(port)});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  const std::string tokenPath = environment.deviceDirectory() + "/zelto-simd.token";
  struct stat info {};
  ASSERT_EQ(::stat(tokenPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::chmod(environment.root().c_str(), 0755);
  ::chmod(environment.deviceDirectory().c_str(), 0755);  // even with the directory open
  REQUIRE_REACHABLE(environment.deviceDirectory());
  const int result = AsUser(kNobody, [&] {
    if (::open(tokenPath.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
    // A guess at the secret, then a private register write.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string hello(64, '0');
    hello.push_back(2);
    const uint8_t write7[21] = {17, 0, 0, 0, 1, 0x02, 0x80, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0x5A, 0, 0, 0};
    hello.append(reinterpret_cast<const char*>(write7), sizeof write7);
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return 3;
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4;  // closed, unanswered
  });
  EXPECT_EQ(result, 0);
}

TEST(LocalUsers, EepromFileIsNotWrittenThroughAPlantedLink) {
  SimEnvironment environment;
  const std::string eeprom = environment.root() + "/eeprom.bin";
  const std::string victim = environment.root() + "/precious";
  { std::ofstream(victim) << "precious"; }
  // The names a writer beside the file might use.
  fs::create_symlink(victim, eeprom + ".new");
  fs::create_symlink(victim, eeprom + ".tmp");
  {
    Daemon daemon(environment.deviceDirectory(), {"--eeprom", eeprom});
    ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
    HostRun write = StartHost({ZSCAN_PROGRAM, "-d", "private-code:" + environment.deviceDirectory(), "nvram",
                               "write", "0", "A5C3"},
                              {}, environment.root() + "/write");
    ASSERT_EQ(WaitHost(write), 0) << ReadFile(write.stderrPath);
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  const std::string stored = ReadFile(eeprom);
  EXPECT_EQ(stored.size(), 512u);
  EXPECT_NE(stored.find('\xA5'), std::string::npos);
  EXPECT_NE(stored.find('\xC3'), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::lstat(eeprom.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(environment.root())) {
    entries += entry.path().filename().string().rfind("eeprom.bin.", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 2);  // the two planted links only
}

}  // namespace
}  // namespace simdtest
