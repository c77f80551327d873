// DNS-SD: the server announces itself through a real Avahi daemon, and
// sane-airscan and sane-backends' escl backend find it and scan from it.
// Everything runs in a network namespace of the test's own (lo and a veth
// pair, IPv4 and IPv6), with a private D-Bus and an avahi-daemon allowed on
// that namespace's interface only; a packet watcher on the host's side
// checks that none of it reaches the host's interfaces. Skipped where
// avahi-daemon is not installed or namespaces cannot be made.
#include <gtest/gtest.h>

#include <net/if.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/mount.h>

#include "support/run_command.h"
#include "tests/escl/escl_support.h"

namespace escltest {
namespace {

constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAddress4 = "10.77.0.1";

// mDNS packets (UDP port 5353, IPv4 or IPv6) seen on every interface of the
// network namespace the watcher was made in.
class MdnsWatcher {
 public:
  bool Open(std::string* error) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) {
      *error = std::string("no packet socket: ") + std::strerror(errno);
      return false;
    }
    // On the network header: IPv4 (any header length) or IPv6, UDP, to 5353.
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),          BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 5), BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 9),   BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),           BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 5353, 5, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x60, 0, 5), BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 3),   BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 42),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 5353, 0, 1), BPF_STMT(BPF_RET | BPF_K, 65535),
        BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    const int buffer = 4 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      *error = std::string("cannot set up the packet socket: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  ~MdnsWatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads what has come; the number of packets holding `marker`, and of all.
  void Drain() {
    char packet[65536];
    sockaddr_ll from{};
    for (;;) {
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) break;
      packets_.emplace_back(packet, static_cast<size_t>(n));
      char name[IF_NAMESIZE] = "?";
      ::if_indextoname(static_cast<unsigned>(from.sll_ifindex), name);
      interfaces_.push_back(name);
    }
  }
  // The interfaces of the packets holding `marker`, space-separated.
  std::string Holding(const std::string& marker) {
    Drain();
    std::string where;
    for (size_t i = 0; i < packets_.size(); ++i) {
      if (packets_[i].find(marker) != std::string::npos) where += interfaces_[i] + " ";
    }
    return where;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> packets_, interfaces_;
};

class DiscoveryTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (!fs::exists(kAvahiDaemon) || !fs::exists(kDbusDaemon)) GTEST_SKIP() << "avahi-daemon or dbus-daemon missing";
    std::string error;
    if (!outside_.Open(&error)) GTEST_SKIP() << "cannot watch the host's interfaces: " << error;
    hostNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    hostMounts_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (hostNamespace_ < 0 || hostMounts_ < 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no network namespace can be made here: " << std::strerror(errno);
    }
    // avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a
    // directory of this test's own, so that tests run side by side (and a
    // host's daemon) do not meet there.
    fs::create_directories(dir_ + "/avahi-run");
    fs::create_directories("/run/avahi-daemon");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir_ + "/avahi-run").c_str(), "/run/avahi-daemon", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot give avahi-daemon a directory of its own: " << std::strerror(errno);
    }
    // This thread and every process it starts from now on are in the new
    // namespace: lo, and a veth pair whose ends both stay in it.
    std::string out;
    const int rc = Run("ip link set lo up multicast on && ip link add zv0 type veth peer name zv1 && "
                       "ip link set zv0 up && ip link set zv1 up && ip addr add " + std::string(kAddress4) +
                           "/24 dev zv0 && ip -6 addr add fd00:77::1/64 dev zv0 nodad 2>&1",
                       &out);
    if (rc != 0) GTEST_SKIP() << "cannot set up the namespace's interfaces: " << out;
    ASSERT_TRUE(inside_.Open(&error)) << error;

    hostName_ = "zns" + std::to_string(::getpid());
    const std::string bus = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
           "<listen>unix:path=" << bus << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    // IPv6 on, as Avahi's default: the server must still be announced only
    // where it listens.
    std::ofstream(dir_ + "/avahi.conf") << "[server]\nhost-name=" << hostName_
                                        << "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=zv0\nenable-dbus=yes\n"
                                           "[wide-area]\nenable-wide-area=no\n"
                                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    dbus_ = Spawn({kDbusDaemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"}, "dbus.log");
    for (int i = 0; i < 300 && !fs::exists(bus); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(bus)) GTEST_SKIP() << "the private D-Bus did not start: " << ReadFile(dir_ + "/dbus.log");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    StartDaemon();
    conf_ = dir_ + "/sane";
    fs::create_directory(conf_);
    std::ofstream(conf_ + "/dll.conf") << "airscan\nescl\n";
    std::ofstream(conf_ + "/airscan.conf") << "[options]\nwsd = off\n";
    std::ofstream(conf_ + "/escl.conf") << "# devices found through Avahi only\n";
  }

  void StartAvahi() {
    const std::string log = dir_ + "/avahi.log";
    const size_t before = ReadFile(log).size();
    avahi_ = Spawn({kAvahiDaemon, "-f", dir_ + "/avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"},
                   "avahi.log", /*append=*/true);
    for (int i = 0; i < 1000; ++i) {
      if (ReadFile(log).find("Server startup complete", before) != std::string::npos) return;
      if (::waitpid(avahi_, nullptr, WNOHANG) == avahi_) {
        avahi_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    GTEST_SKIP() << "avahi-daemon cannot run here: " << ReadFile(log);
  }
  void StopAvahi() {
    if (avahi_ > 0) {
      ::kill(avahi_, SIGTERM);
      ::waitpid(avahi_, nullptr, 0);
      avahi_ = -1;
    }
  }

  void TearDown() override {
    StopServer();
    StopAvahi();
    if (dbus_ > 0) {
      ::kill(dbus_, SIGTERM);
      ::waitpid(dbus_, nullptr, 0);
      dbus_ = -1;
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (announced_) {
      // What our Avahi sent carries its host name: seen inside (so the
      // watch works), never on the host's interfaces.
      EXPECT_NE(inside_.Holding(hostName_), "") << "the namespace's watcher saw nothing";
      EXPECT_EQ(outside_.Holding(hostName_), "") << "mDNS of this test seen outside its namespace";
    }
    for (auto [fd, type] : {std::pair{&hostNamespace_, CLONE_NEWNET}, std::pair{&hostMounts_, CLONE_NEWNS}}) {
      if (*fd < 0) continue;
      ::setns(*fd, type);
      ::close(*fd);
      *fd = -1;
    }
    ServerFixture::TearDown();
  }

  pid_t Spawn(std::vector<std::string> args, const std::string& log, bool append = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((dir_ + "/" + log).c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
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
  std::string Sane(const std::string& args) const {
    return "SANE_CONFIG_DIR=" + conf_ + " timeout -k 5 60 scanimage " + args;
  }

  // Waits for the server's `count`th "announced as" line.
  bool Announced(size_t count = 1) {
    for (int i = 0; i < 1000; ++i) {
      const std::string log = ServerLog();
      size_t seen = 0;
      for (size_t at = log.find("announced as"); at != std::string::npos; at = log.find("announced as", at + 1)) ++seen;
      if (seen >= count) return announced_ = true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // avahi-browse's resolved _uscan._tcp entries ("=;IFACE;PROTO;NAME;...").
  std::vector<std::string> Browse() {
    std::string out;
    Run("timeout 20 avahi-browse -rpt _uscan._tcp 2>/dev/null", &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("=;", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // The device names a SANE backend lists ("airscan:..." or "escl:...").
  std::vector<std::string> Listed(const std::string& prefix) {
    std::string out;
    Run(Sane("-L 2>/dev/null"), &out);
    std::vector<std::string> found;
    for (size_t at = out.find("`" + prefix); at != std::string::npos; at = out.find("`" + prefix, at + 1)) {
      found.push_back(out.substr(at + 1, out.find('\'', at) - at - 1));
    }
    return found;
  }

  MdnsWatcher outside_, inside_;
  int hostNamespace_ = -1, hostMounts_ = -1;
  std::string hostName_, conf_;
  bool announced_ = false;
  pid_t dbus_ = -1, avahi_ = -1;
};

TEST_F(DiscoveryTest, AirscanFindsTheAnnouncedServerAndScans) {
  StartAvahi();
  if (IsSkipped()) return;
  const std::string name = "Zelto test " + std::to_string(::getpid());
  StartServer({"--device", "still-image:" + Devices(), "--listen", "0.0.0.0:0", "--name", name});
  ASSERT_TRUE(Announced()) << ServerLog();
  EXPECT_NE(ServerLog().find("announced as '" + name + "' (_uscan._tcp)"), std::string::npos) << ServerLog();

  std::string device;
  // airscan lists what it has heard within its discovery time.
  for (int attempt = 0; attempt < 3 && device.empty(); ++attempt) {
    for (const std::string& d : Listed("airscan:")) {
      if (d.find(":" + name) != std::string::npos) device = d;
    }
  }
  ASSERT_FALSE(device.empty());
  std::string out;
  const int status = Run(Sane("-d '" + device + "' --mode Gray --resolution 75 -x 20 -y 20 --format=pnm 2>/dev/null"), &out);
  // sane-airscan (0.99.27) can hang in sane_close after a delivered page
  // when the machine is loaded; the bound then kills scanimage (137). What
  // is judged here is discovery and the page, so a whole page counts.
  const size_t samples = out.find("\n59 59\n255\n");
  if (status == 137 && samples != std::string::npos && out.size() - samples - 11 == 59 * 59) {
    std::printf("scanimage was killed after the whole page arrived (airscan's close)\n");
  } else {
    ASSERT_EQ(status, 0);
  }
  EXPECT_EQ(out.rfind("P5\n", 0), 0u);
  EXPECT_NE(out.find("\n59 59\n"), std::string::npos) << out.substr(0, 64);
}

// Listening on IPv4 with Avahi's IPv6 on: only IPv4 is announced, so the
// escl backend lists the IPv4 URL it can open; its defaults (the first mode
// and resolution listed) are colour at 300 per inch. The TXT URLs name the
// host as Avahi announces it, and the start-up line every address served.
TEST_F(DiscoveryTest, AnnouncedOnlyWhereServedWithTheAnnouncedName) {
  StartAvahi();
  if (IsSkipped()) return;
  StartServer({"--device", "still-image:" + Devices(), "--listen", "0.0.0.0:0", "--name", "Zelto v4"});
  ASSERT_TRUE(Announced()) << ServerLog();
  const std::string port = std::to_string(port_);
  EXPECT_NE(ServerLog().find("http://127.0.0.1:" + port + "/eSCL, http://" + kAddress4 + ":" + port + "/eSCL"),
            std::string::npos)
      << ServerLog();

  const std::vector<std::string> entries = Browse();
  ASSERT_FALSE(entries.empty());
  for (const std::string& e : entries) {
    SCOPED_TRACE(e);
    EXPECT_EQ(e.rfind("=;zv0;IPv4;", 0), 0u);
    EXPECT_NE(e.find("\"adminurl=http://" + hostName_ + ".local:" + port + "/\""), std::string::npos);
    EXPECT_NE(e.find("\"representation=http://" + hostName_ + ".local:" + port + "/icon.png\""), std::string::npos);
  }
  // A request naming the server by its announced name is served.
  EXPECT_EQ(Request(port_, "GET", "/eSCL/ScannerStatus", "", "Host: " + hostName_ + ".local:" + port + "\r\n").status,
            200);

  std::string device;
  for (int attempt = 0; attempt < 3 && device.empty(); ++attempt) {
    for (const std::string& d : Listed("escl:")) {
      if (d.find(":" + port) != std::string::npos) device = d;
    }
  }
  std::string listing;
  Run(Sane("-L 2>&1"), &listing);
  ASSERT_EQ(device, "escl:http://" + std::string(kAddress4) + ":" + port) << listing;
  std::string out;
  ASSERT_EQ(Run(Sane("-d '" + device + "' -A 2>/dev/null"), &out), 0);
  EXPECT_TRUE(std::regex_search(out, std::regex("--mode [A-Za-z|]+ \\[Color\\]"))) << out;
  // The escl backend's default resolution is the lowest listed; a lower
  // one than its default must still be the one scanned.
  ASSERT_EQ(Run(Sane("-d '" + device + "' --resolution 75 -x 10 -y 10 --format=pnm 2>/dev/null"), &out), 0);
  EXPECT_EQ(out.rfind("P6\n", 0), 0u);
  EXPECT_NE(ServerLog().find(": RGB24 75 dpi region"), std::string::npos) << ServerLog();
}

// A server started before Avahi is announced once the daemon runs, and
// again after the daemon restarts.
TEST_F(DiscoveryTest, AnnouncedWhenAvahiComesAndAgainAfterItRestarts) {
  StartServer({"--device", "still-image:" + Devices(), "--listen", "[::]:0", "--name", "Zelto late"});
  for (int i = 0; i < 500 && ServerLog().find("waiting for the Avahi daemon") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ServerLog().find("waiting for the Avahi daemon"), std::string::npos) << ServerLog();
  StartAvahi();
  if (IsSkipped()) return;
  ASSERT_TRUE(Announced(1)) << ServerLog();
  // Listening on [::] (both families): announced on both.
  std::string protocols;
  for (const std::string& e : Browse()) protocols += e.substr(6, 5);
  EXPECT_NE(protocols.find("IPv4;"), std::string::npos) << protocols;
  EXPECT_NE(protocols.find("IPv6;"), std::string::npos) << protocols;

  StopAvahi();
  StartAvahi();
  if (IsSkipped()) return;
  ASSERT_TRUE(Announced(2)) << ServerLog();
  const std::vector<std::string> again = Browse();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again[0].find(";Zelto\\032late;"), std::string::npos) << again[0];
}

}  // namespace
}  // namespace escltest
