// One scanner, several hosts: hosts started together give exactly one page,
// identical to a scan made alone, and every other host is told at once that
// the scanner is busy; a holder killed with -9 frees the scanner at once; a
// connection that is not one of our hosts holds the daemon's session all
// the same.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "hosts.h"
#include "support/sim_fixture.h"

namespace simdtest {
namespace {

using zelto::simtest::SimEnvironment;

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(environment_.deviceDirectory(),
                                       std::vector<std::string>{"--noise", "off", "--pace"});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->ErrorOutput();
  }

  std::string Path(const std::string& name) const { return environment_.root() + "/" + name; }
  std::string Device(const char* kind) const { return std::string(kind) + ":" + environment_.deviceDirectory(); }

  // A small paced scan: long enough (seconds) for hosts started together to
  // overlap, short enough for a test. It starts below the bed's reachable top,
  // where zscan fills white rows and SANE clamps, so every host's page is the
  // same.
  HostRun Zscan(const char* kind, const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{ZSCAN_PROGRAM, "-d", Device(kind), "--resolution", "75", "-t", "5",
                                  "-x", "30", "-y", "30", "-o", Path(name)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return StartHost(argv, {}, Path(name));
  }

  SimEnvironment environment_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SharingTest, HostsStartedTogetherGiveOnePageAndTheOthersAreBusy) {
  HostRun solo = Zscan("still-image", "solo.pnm");
  ASSERT_EQ(WaitHost(solo), 0) << ReadFile(solo.stderrPath);
  const std::string reference = PnmSamples(ReadFile(Path("solo.pnm")));
  ASSERT_FALSE(reference.empty());

  struct Host {
    const char* what;
    HostRun run;
    std::string image;
    bool scanimage;
  };
  std::vector<Host> hosts;
  for (const char* kind : {"still-image", "still-image", "private-code", "vxd"}) {
    const std::string name = std::string("page-") + std::to_string(hosts.size()) + ".pnm";
    hosts.push_back({kind, Zscan(kind, name), Path(name), false});
  }
#ifdef SCANIMAGE_PROGRAM
  {
    const std::string config = Path("sane");
    std::filesystem::create_directories(config);
    { std::ofstream(config + "/dll.conf") << "zelto\n"; }
    const std::string name = "page-scanimage.pnm";
    HostRun run = StartHost({SCANIMAGE_PROGRAM, "-d", "zelto:" + Device("still-image"), "--resolution", "75",
                             "-t", "5", "-x", "30", "-y", "30", "--format=pnm"},
                            {"SANE_CONFIG_DIR=" + config, std::string("LD_LIBRARY_PATH=") + SANE_BACKEND_DIR},
                            Path(name));
    hosts.push_back({"scanimage", run, run.stdoutPath, true});
  }
#endif
  int pages = 0;
  for (Host& host : hosts) {
    SCOPED_TRACE(host.what);
    const int code = WaitHost(host.run);
    const std::string err = ReadFile(host.run.stderrPath);
    const std::string bytes = ReadFile(host.image);
    if (code == 0) {
      ++pages;
      // Whole and uncorrupted: the very samples of the scan made alone.
      EXPECT_TRUE(PnmSamples(bytes) == reference) << "a page differs from the solo scan";
    } else {
      EXPECT_TRUE(bytes.empty() || PnmSamples(bytes).empty()) << "a failed host left an image";
      if (!host.scanimage) {
        EXPECT_NE(err.find("busy: in use by PID "), std::string::npos) << err;
      }
    }
  }
  EXPECT_EQ(pages, 1);
}

TEST_F(SharingTest, HolderKilledWithSigkillFreesTheScannerAtOnce) {
  // A whole paced page takes many seconds; kill it in the middle.
  HostRun holder = StartHost({ZSCAN_PROGRAM, "-d", Device("private-code"), "--resolution", "150", "-o",
                              Path("killed.pnm")},
                             {}, Path("killed"));
  const std::string lock = environment_.deviceDirectory() + "/zelto-scanner.lock";
  Control control(environment_.deviceDirectory() + "/" + kControlName);
  bool scanning = false;
  for (int i = 0; i < 1000 && !scanning; ++i) {
    scanning = control.Command("status").find("engine=running") != std::string::npos;
    if (!scanning) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(scanning) << ReadFile(holder.stderrPath);
  HostRun refused = Zscan("still-image", "refused.pnm");
  EXPECT_NE(WaitHost(refused), 0);
  EXPECT_NE(ReadFile(refused.stderrPath).find("busy: in use by PID " + std::to_string(holder.pid)),
            std::string::npos)
      << ReadFile(refused.stderrPath);

  ::kill(holder.pid, SIGKILL);
  WaitHost(holder);
  // No waiting for a time-out: the next host scans straight away.
  HostRun next = Zscan("still-image", "next.pnm");
  EXPECT_EQ(WaitHost(next), 0) << ReadFile(next.stderrPath);
  EXPECT_FALSE(PnmSamples(ReadFile(Path("next.pnm"))).empty());
}

// A client of the device channel that is none of our hosts (it takes no
// lock): the daemon's own rule keeps the scanner its own while it is open.
TEST_F(SharingTest, ForeignClientHoldsTheDaemonSessionUntilItCloses) {
  const std::string socketPath = environment_.deviceDirectory() + "/ZeltoIoctl";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // One private read of register 7: u32 size | op 1 | code 0x8001 | capacity 4 | u32 7
  const uint8_t read7[17] = {13, 0, 0, 0, 1, 0x01, 0x80, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0};
  ASSERT_EQ(::send(fd, read7, sizeof read7, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof read7));
  uint8_t reply[17];
  ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(reply[4], 1);

  for (const char* kind : {"still-image", "private-code", "vxd"}) {
    SCOPED_TRACE(kind);
    HostRun host = Zscan(kind, std::string("while-held-") + kind + ".pnm");
    EXPECT_NE(WaitHost(host), 0);
    EXPECT_NE(ReadFile(host.stderrPath).find("busy: in use by PID " + std::to_string(::getpid())),
              std::string::npos)
        << ReadFile(host.stderrPath);
  }
  ::close(fd);
  HostRun after = Zscan("still-image", "after.pnm");
  EXPECT_EQ(WaitHost(after), 0) << ReadFile(after.stderrPath);
}

}  // namespace
}  // namespace simdtest
