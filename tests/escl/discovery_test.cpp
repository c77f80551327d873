// DNS-SD: the server announces itself through a real Avahi daemon (on a
// private D-Bus system bus), and sane-airscan with discovery on finds it
// and scans from it. Skipped where avahi-daemon is not installed or cannot
// run.
#include <gtest/gtest.h>

#include "tests/escl/escl_support.h"
#include "support/run_command.h"

namespace escltest {
namespace {

constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Whether an mDNS responder other than this test's is running on the host:
// a private avahi-daemon would share port 5353 with it and hear its (and its
// clients') announcements, so what airscan finds is no longer this test's.
bool AnotherAvahiRuns() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes. One that exits during the walk leaves
    // comm unreadable, so getline fails and the loop moves on.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("avahi-daemon", 0) == 0) return true;
  }
  return false;
}

// SetUp builds a chain in which each link needs the one before: the bus socket, then the bus
// address in the environment, then avahi-daemon, which inherits it. Whatever cannot start skips
// the test instead of failing it. Both pids stay -1 unless a child is there to be stopped.
class DiscoveryTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (!fs::exists(kAvahiDaemon) || !fs::exists(kDbusDaemon)) GTEST_SKIP() << "avahi-daemon or dbus-daemon missing";
    if (AnotherAvahiRuns()) GTEST_SKIP() << "another avahi-daemon runs on this host: a private one would share its mDNS port";
    const std::string bus = dir_ + "/bus";
    // The policy lets any user own any name and exchange messages, so avahi-daemon can claim its
    // name without an installed policy file.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
           "<listen>unix:path=" << bus << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    std::ofstream(dir_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                           "[wide-area]\nenable-wide-area=no\n"
                                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // With --nofork the pid that Spawn returns remains the daemon's own, which TearDown signals
    // and waits for.
    dbus_ = Spawn({kDbusDaemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"}, "dbus.log");
    // The socket file appearing is the sign that the bus is up; the wait ends after about 3 s (300
    // x 10 ms).
    for (int i = 0; i < 300 && !fs::exists(bus); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(bus)) GTEST_SKIP() << "the private D-Bus did not start: " << ReadFile(dir_ + "/dbus.log");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    avahi_ = Spawn({kAvahiDaemon, "-f", dir_ + "/avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"},
                   "avahi.log");
    // Up to about 10 s for the startup line in the log. Finding it returns from SetUp; both a
    // timeout and an early exit fall through to the skip below.
    for (int i = 0; i < 1000; ++i) {
      if (ReadFile(dir_ + "/avahi.log").find("Server startup complete") != std::string::npos) return;
      int status = 0;
      // This waitpid has already reaped the child, so the pid is cleared to keep TearDown from
      // signalling a number that may be reused.
      if (::waitpid(avahi_, &status, WNOHANG) == avahi_) {
        avahi_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    GTEST_SKIP() << "avahi-daemon cannot run here: " << ReadFile(dir_ + "/avahi.log");
  }
  void TearDown() override {
    StopServer();
    // avahi-daemon goes before the bus it is connected to.
    for (pid_t* pid : {&avahi_, &dbus_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ServerFixture::TearDown();
  }

  // Starts args[0], a full path since execv does not search PATH, with both output streams in
  // dir_/log, the file SetUp polls. The child exits with 127 if exec fails.
  pid_t Spawn(std::vector<std::string> args, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((dir_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static int Run(const std::string& command, std::string* out) { return test::RunCommand(command, out); }

  pid_t dbus_ = -1, avahi_ = -1;
};

TEST_F(DiscoveryTest, AirscanFindsTheAnnouncedServerAndScans) {
  const std::string name = "Zelto test " + std::to_string(::getpid());
  // It listens on all addresses because a server on loopback alone is not announced; the pid in
  // the name tells this run's server from others on the network.
  StartServer({"--device", "embedded", "--listen", "0.0.0.0:0", "--name", name});
  for (int i = 0; i < 500 && ServerLog().find("announced as") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(ServerLog().find("announced as '" + name + "' (_uscan._tcp)"), std::string::npos) << ServerLog();

  const std::string conf = dir_ + "/sane";
  fs::create_directory(conf);
  std::ofstream(conf + "/dll.conf") << "airscan\n";
  // With no [devices] entry and WSD off, the scanner can only come from DNS-SD.
  std::ofstream(conf + "/airscan.conf") << "[options]\nwsd = off\n";
  std::string out, device;
  // airscan lists what it has heard within its discovery time.
  for (int attempt = 0; attempt < 3 && device.empty(); ++attempt) {
    Run("SANE_CONFIG_DIR=" + conf + " timeout 30 scanimage -L 2>/dev/null", &out);
    const auto at = out.find(":" + name + "'");
    if (at == std::string::npos) continue;
    const auto start = out.rfind('`', at);
    // Cuts out the text between the quotes: in "device `airscan:e0:Zelto test 42'", start is 7 and
    // at is 18, so 18 + 1 + 13 - 7 - 1 = 24 characters are taken from index 8.
    device = out.substr(start + 1, at + 1 + name.size() - start - 1);
  }
  ASSERT_FALSE(device.empty()) << out;
  EXPECT_EQ(device.rfind("airscan:", 0), 0u) << device;

  // The device name contains spaces, hence the single quotes.
  ASSERT_EQ(Run("SANE_CONFIG_DIR=" + conf + " timeout 60 scanimage -d '" + device +
                    "' --mode Gray --resolution 75 -x 20 -y 20 --format=pnm 2>/dev/null",
                &out),
            0);
  EXPECT_EQ(out.rfind("P5\n", 0), 0u);
  // 20 mm at 75 dpi is 20 / 25.4 x 75 = 59.06, so 59 pixels each way.
  EXPECT_NE(out.find("\n59 59\n"), std::string::npos) << out.substr(0, 64);
}

}  // namespace
}  // namespace escltest
