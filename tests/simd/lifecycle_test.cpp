// Starting and stopping the daemon: its options, the device directory's
// lock, the control socket's place and peers, and a clean shutdown.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace simdtest {
namespace {

using zelto::simtest::SimEnvironment;

std::string ControlPath(const SimEnvironment& environment) {
  // The control socket lives in the device directory itself, so each test's own SimEnvironment
  // also gives it a control path of its own.
  return environment.deviceDirectory() + "/" + kControlName;
}

TEST(DaemonOptions, BadOptionsAreRefusedByName) {
  // Exit code 2 goes with a command line that cannot be parsed, 1 with valid options whose
  // document fails to load.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // The seed cases probe the edges of an unsigned 32-bit number: a sign, trailing text after
  // digits, and 4294967296, which is 2^32 and so one more than the largest value that fits.
  const Case cases[] = {
      {{"--variant", "3"}, 2, "--variant takes 1 or 2"},
      {{"--model", "0"}, 2, "--model takes 1 or 2"},
      {{"--noise", "maybe"}, 2, "--noise takes on or off"},
      {{"--noise-seed", "-1"}, 2, "--noise-seed takes a number"},
      {{"--noise-seed", "4294967296"}, 2, "--noise-seed takes a number"},
      {{"--noise-seed", "12x"}, 2, "--noise-seed takes a number"},
      {{"--eeprom"}, 2, "--eeprom needs a value"},
      {{"--colour"}, 2, "unknown argument --colour"},
      {{"--document", "/nonexistent/page.png"}, 1, "cannot load the document /nonexistent/page.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A fresh directory for each case, so a socket found below can only come from this daemon.
    SimEnvironment environment;
    Daemon daemon(environment.deviceDirectory(), c.args);
    EXPECT_EQ(ExitCode(daemon.WaitExit()), c.exitCode);
    EXPECT_NE(daemon.ErrorOutput().find(c.message), std::string::npos) << daemon.ErrorOutput();
    EXPECT_TRUE(SocketsIn(environment.deviceDirectory()).empty());
  }
}

TEST(DaemonOptions, HelpNamesEveryOptionAndCommand) {
  SimEnvironment environment;
  const std::string out = environment.root() + "/help.txt";
  // The shell does the redirection, and std::system returns its wait status, which is 0 only for a
  // normal exit with code 0.
  const std::string command = std::string(ZELTO_SIMD_PROGRAM) + " --help > " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The space after "--noise" matters: without it the text "--noise-seed" alone would satisfy the
  // search.
  for (const char* word : {"--device-dir", "--variant", "--model", "--document", "--noise ",
                           "--noise-seed", "--pace", "--eeprom", "--tcp-port", "zelto-simd.control", "press",
                           "hold", "release", "display", "leds", "status", "quit", "SIGUSR1",
                           "SIGUSR2"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

// The ways to stop the daemon; each leaves no socket behind, also with a
// host connected at the time.
TEST(DaemonShutdown, QuitAndStopSignalsLeaveNoSockets) {
  enum class Stop { Quit, Term, Int };
  for (Stop stop : {Stop::Quit, Stop::Term, Stop::Int}) {
    SCOPED_TRACE(static_cast<int>(stop));
    SimEnvironment environment;
    Daemon daemon(environment.deviceDirectory());
    ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
    // Three endpoint sockets and the control socket.
    EXPECT_EQ(SocketsIn(environment.deviceDirectory()).size(), 4u);
    const platform::Handle handle = OpenStillImage();
    ASSERT_NE(handle, platform::kInvalidHandle);
    Control control(ControlPath(environment));
    Control idle(ControlPath(environment));  // a second, silent connection
    ASSERT_TRUE(control.connected() && idle.connected());
    // Only quit has a reply to check; the signals are judged by the exit and the cleanup that
    // follow.
    switch (stop) {
      case Stop::Quit: EXPECT_EQ(control.Command("quit"), "ok"); break;
      case Stop::Term: daemon.Signal(SIGTERM); break;
      case Stop::Int: daemon.Signal(SIGINT); break;
    }
    // Code 0 after SIGTERM and SIGINT as well means the daemon ended in its own way and was not
    // killed by the signal's default action.
    EXPECT_EQ(ExitCode(daemon.WaitExit()), 0);
    // This connection never sent a command, so its end shows that shutdown also closes clients
    // that are merely waiting.
    EXPECT_TRUE(idle.ClosedByPeer());
    EXPECT_EQ(SocketsIn(environment.deviceDirectory()), std::vector<std::string>{});
    // The host's next access fails cleanly instead of hanging.
    uint32_t code = 0;
    // 0 is the call's failure result; with a daemon serving, the same call returns 1 even when no
    // button is down.
    EXPECT_EQ(LD_GetNumBtnStatus(&code), 0);
    LD_CloseScanner();
    LD_ClearIOHandle();
    platform::CloseDevice(handle);
  }
}

TEST(DaemonShutdown, QuitKeepsTheEepromForTheNextRun) {
  SimEnvironment environment;
  const std::string eeprom = environment.root() + "/eeprom.bin";
  {
    // The block ends the first daemon before the second starts on the same directory, whose lock
    // admits one at a time.
    Daemon daemon(environment.deviceDirectory(), {"--eeprom", eeprom});
    ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
    const platform::Handle handle = OpenStillImage();
    ASSERT_NE(handle, platform::kInvalidHandle);
    const uint8_t data[4] = {0x5A, 0x01, 0xC3, 0x7E};
    uint32_t count = 4;
    ASSERT_EQ(WriteNVRAM(data, 56, &count), 1);
    CloseStillImage(handle);
    Control control(ControlPath(environment));
    ASSERT_EQ(control.Command("quit"), "ok");
    // Waiting for the exit, not just for the "ok", makes sure the first run is over before the
    // file is used again.
    ASSERT_EQ(ExitCode(daemon.WaitExit()), 0);
  }
  Daemon daemon(environment.deviceDirectory(), {"--eeprom", eeprom});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  const platform::Handle handle = OpenStillImage();
  ASSERT_NE(handle, platform::kInvalidHandle);
  // Starts as zeros, and none of the four expected bytes is zero, so a read that reports success
  // without filling the buffer still fails the comparison.
  uint8_t back[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(ReadNVRAM(back, 56, &count), 1);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{0x5A, 0x01, 0xC3, 0x7E}));
  CloseStillImage(handle);
}

TEST(DaemonLock, ASecondDaemonLeavesTheFirstOnesControlSocketAlone) {
  SimEnvironment environment;
  Daemon first(environment.deviceDirectory());
  ASSERT_TRUE(first.WaitReady()) << first.ErrorOutput();
  struct stat before;
  ASSERT_EQ(::lstat(ControlPath(environment).c_str(), &before), 0);

  Daemon second(environment.deviceDirectory(), {"--variant", "2"});
  EXPECT_EQ(ExitCode(second.WaitExit()), 1);
  EXPECT_NE(second.ErrorOutput().find("another simulated scanner holds it"), std::string::npos);

  struct stat after;
  ASSERT_EQ(::lstat(ControlPath(environment).c_str(), &after), 0);
  // An equal inode number shows the socket file was left in place, not removed and bound again;
  // the command below then shows that it still leads to a serving daemon.
  EXPECT_EQ(after.st_ino, before.st_ino);
  Control control(ControlPath(environment));
  EXPECT_EQ(control.Command("press 1"), "ok");
  const platform::Handle handle = OpenStillImage();
  ASSERT_NE(handle, platform::kInvalidHandle);
  uint32_t code = 0;
  EXPECT_EQ(LD_GetNumBtnStatus(&code), 1);
  // The press went in through the control socket and comes out through the still-image endpoint,
  // so both still belong to the first daemon.
  EXPECT_EQ(code, 1u);
  CloseStillImage(handle);
}

TEST(DaemonLock, ALeftOverControlSocketIsReplacedAnythingElseIsRefused) {
  {
    // A dead daemon's socket: bound, nobody listening.
    SimEnvironment environment;
    const std::string path = ControlPath(environment);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    // Binding to a path that exists fails, so becoming ready here requires the daemon to have
    // removed the old socket first.
    Daemon daemon(environment.deviceDirectory());
    ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
    Control control(path);
    EXPECT_EQ(control.Command("display"), "ok 00");
  }
  {
    SimEnvironment environment;
    const std::string path = ControlPath(environment);
    { std::ofstream(path) << "not a socket\n"; }
    Daemon daemon(environment.deviceDirectory());
    EXPECT_EQ(ExitCode(daemon.WaitExit()), 1);
    EXPECT_NE(daemon.ErrorOutput().find("exists and is not a socket"), std::string::npos);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "not a socket");  // untouched
    // Refused before serving: no endpoint stays behind.
    EXPECT_EQ(SocketsIn(environment.deviceDirectory()), std::vector<std::string>{});
  }
}

// Only a process of the daemon's own user is served. The daemon runs as an
// unprivileged user here, so the test (root, which passes the socket's
// permissions) is a peer of another user; a child of the daemon's user is
// served.
TEST(DaemonPeer, OnlyTheDaemonsOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  SimEnvironment environment;
  // Search permission without read permission: the daemon's user can pass through the root to its
  // device directory but cannot list it.
  ASSERT_EQ(::chmod(environment.root().c_str(), 0711), 0);
  ASSERT_EQ(::chown(environment.deviceDirectory().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  Daemon daemon(environment.deviceDirectory(), {}, nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.ErrorOutput();
  const std::string path = ControlPath(environment);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  // The mask includes the set-user-ID, set-group-ID and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  {
    Control stranger(path);
    // Connecting succeeds because root bypasses the file mode; the refusal has to come from the
    // daemon's own check, as a reply.
    ASSERT_TRUE(stranger.connected());
    EXPECT_EQ(stranger.Command("quit"),
              "error permission denied: the daemon serves its own user only");
    EXPECT_TRUE(stranger.ClosedByPeer());
  }
  // The daemon's own user: a child that becomes it and asks for a quit.
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups go first, since after setuid the child no longer has the privilege to change them. It
    // leaves through _exit so that it runs neither the test framework's exit work nor the
    // destructors of its copies of the parent's objects. Code 3 means the user change failed, 4
    // that quit was not answered with "ok".
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
      ::_exit(3);
    Control owner(path);
    ::_exit(owner.Command("quit") == "ok" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(ExitCode(status), 0);
  // The stranger's quit was refused, so this exit is the result of the child's.
  EXPECT_EQ(ExitCode(daemon.WaitExit()), 0);
  EXPECT_EQ(SocketsIn(environment.deviceDirectory()), std::vector<std::string>{});
}

}  // namespace
}  // namespace simdtest
