// The scanner shared with SANE's own daemon: saned on 127.0.0.1 (a free
// port, a private configuration directory) serving the zelto backend, and
// scanimage on the same host reaching it through the net backend. A page
// over the network is byte for byte the page scanned locally.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/run_command.h"

#ifndef SANITIZER_PRELOAD
// This must be a string literal, since Scanimage() joins it to its neighbours by literal
// concatenation. LD_PRELOAD and ASAN_OPTIONS are added for it only when it is not empty.
#define SANITIZER_PRELOAD ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 in the bind lets the kernel pick an unused port, which getsockname() then reads back. The
// socket is closed so that saned can bind the same number itself.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A completed connect proves that something listens on the port; the connection is dropped without
// sending a byte.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class SanedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-saned-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // saned's side: the zelto backend, and who may connect.
    fs::create_directory(dir_ + "/server");
    std::ofstream(dir_ + "/server/dll.conf") << "zelto\n";
    std::ofstream(dir_ + "/server/saned.conf") << "127.0.0.1\n";
    // The client's side: only the net backend, pointed at 127.0.0.1.
    fs::create_directory(dir_ + "/client");
    std::ofstream(dir_ + "/client/dll.conf") << "net\n";
    std::ofstream(dir_ + "/client/net.conf") << "connect_timeout = 10\n127.0.0.1\n";
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::unsetenv("ZELTO_OS_VERSION");

    // saned forks a child per connection, and a child can outlive it (one
    // stuck in a lock after its parent's SIGTERM): saned leads a process
    // group of its own, and this process adopts the orphans so that it can
    // end and reap them all.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    port_ = FreePort();
    saned_ = ::fork();
    if (saned_ == 0) {
      ::setpgid(0, 0);
      ::setenv("SANE_CONFIG_DIR", (dir_ + "/server").c_str(), 1);
      ::setenv("LD_LIBRARY_PATH", SANE_BACKEND_DIR, 1);
      if (*SANITIZER_PRELOAD != '\0') {
        ::setenv("LD_PRELOAD", SANITIZER_PRELOAD, 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      }
      const int log = ::open((dir_ + "/saned.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      const std::string port = std::to_string(port_);
      ::execl(SANED_PATH, SANED_PATH, "-l", "-e", "-d", "1", "-b", "127.0.0.1", "-p", port.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Accepts(port_)) << Log();
  }
  void TearDown() override {
    if (saned_ > 0) StopGroup(saned_);
    fs::remove_all(dir_);
  }

  // Ends saned and every process of its group: SIGTERM, a few seconds'
  // grace, then SIGKILL; each one reaped.
  static void StopGroup(pid_t leader) {
    ::kill(-leader, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool leaderDone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = ::waitpid(-leader, nullptr, WNOHANG);
      if (done == leader) leaderDone = true;
      if (done < 0 && errno == ECHILD) return;  // the whole group is reaped
      if (done <= 0) std::this_thread::sleep_for(10ms);
    }
    ::kill(-leader, SIGKILL);
    while (::waitpid(-leader, nullptr, 0) > 0) {
    }
    std::fprintf(stderr, "%s did not end on SIGTERM: killed\n", leaderDone ? "a child of saned" : "saned");
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/saned.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // scanimage through the net backend (`remote`) or with the backend loaded
  // locally; returns its exit status and standard output.
  int Scanimage(bool remote, const std::string& args, std::string* out) const {
    std::string env = remote ? "SANE_CONFIG_DIR=" + dir_ + "/client LD_PRELOAD=" PORT_SHIM_PATH
                               " ZELTO_SANE_PORT=" + std::to_string(port_)
                             : "SANE_CONFIG_DIR=" + dir_ + "/server LD_LIBRARY_PATH=" SANE_BACKEND_DIR;
    // Only a local scan loads the backend into scanimage itself; in a remote one LD_PRELOAD
    // already carries the port shim.
    if (!remote && *SANITIZER_PRELOAD != '\0') env += " LD_PRELOAD=" SANITIZER_PRELOAD " ASAN_OPTIONS=detect_leaks=0";
    // Standard error goes to a file so that messages cannot mix with the image bytes in `out`.
    const std::string command = env + " " SCANIMAGE_PATH " " + args + " 2>" + dir_ + "/scanimage.err";
    return test::RunCommand(command, out);
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t saned_ = -1;
};

TEST_F(SanedTest, ListsTheScannerOverTheNetwork) {
  std::string out;
  ASSERT_EQ(Scanimage(true, "-L", &out), 0) << Log();
  // The net backend puts "net:" and the host before the name saned reports, here zelto:embedded.
  EXPECT_NE(out.find("`net:127.0.0.1:zelto:embedded'"), std::string::npos) << out << Log();
}

TEST_F(SanedTest, NetworkScanEqualsTheLocalScan) {
  for (const char* args : {"--mode Color --resolution 100 -l 10 -t 20 -x 30 -y 15",
                           "--mode Gray --resolution 300 -l 40 -t 60 -x 25 -y 20",
                           "--mode Lineart --resolution 200 -x 40 -y 10"}) {
    SCOPED_TRACE(args);
    std::string remote, local;
    ASSERT_EQ(Scanimage(true, std::string("-d net:127.0.0.1:zelto:embedded --format=pnm ") + args, &remote), 0)
        << Log();
    ASSERT_EQ(Scanimage(false, std::string("-d zelto:embedded --format=pnm ") + args, &local), 0);
    // Two empty pages would also compare equal. The smallest area, 40 x 10 mm of line art at 200
    // dpi, is about 315 x 79 pixels, or some 3100 bytes.
    ASSERT_GT(local.size(), 100u);
    EXPECT_EQ(remote.size(), local.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary pages.
    EXPECT_TRUE(remote == local) << "the page over saned differs from the local page";
  }
}

}  // namespace
