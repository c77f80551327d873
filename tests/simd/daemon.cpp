/*
 * Forks and execs the daemon program on a device directory, follows its life through waitpid, and
 * exchanges newline-ended text with its control socket. A test constructs a Daemon, calls
 * WaitReady, and then opens Control connections or the still-image handle. WaitReady, WaitExit and
 * the destructor share pid_, exited_ and status_, so a child that was reaped once is not signalled
 * or waited for again by the destructor.
 */
#include "daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zeltold.h"

namespace simdtest {

namespace {
constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kOpenExisting = 3;
}  // namespace

Daemon::Daemon(const std::string& deviceDir, std::vector<std::string> extra,
               std::optional<uid_t> uid, std::optional<gid_t> gid)
    : deviceDir_(deviceDir), errorPath_(deviceDir + ".stderr") {
  std::vector<std::string> args{ZELTO_SIMD_PROGRAM, "--device-dir", deviceDir};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change from here on; execv needs
  // the closing null.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened before the change of user, so the file is created with the test's own rights.
    const int err = ::open(errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    const int out = ::open("/dev/null", O_WRONLY);
    if (out >= 0) ::dup2(out, 1);
    // Groups change before the user, because setuid can give up the privilege they need. A failure
    // exits with 126 rather than run the daemon under the wrong identity.
    if (gid && (::setgroups(0, nullptr) != 0 || ::setgid(*gid) != 0)) ::_exit(126);
    if (uid && ::setuid(*uid) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGTERM);
  // -1 means SIGTERM had no effect in about 10 s; SIGKILL cannot be caught, so the blocking
  // waitpid then returns.
  if (WaitExit() == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::WaitReady() {
  const std::string control = deviceDir_ + "/" + kControlName;
  for (int i = 0; i < 1000; ++i) {
    // Ready when the control socket answers (a refusal of the peer counts:
    // the daemon serves); a socket file alone may be a dead daemon's.
    struct stat st;
    if (::lstat(control.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      Control probe(control);
      if (probe.connected() && !probe.Command("help").empty()) return true;
    }
    // Reaps a daemon that died while starting, which ends the wait at once and keeps its status
    // for WaitExit.
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    if (exited_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Daemon::WaitExit() {
  if (exited_) return status_;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Daemon::Signal(int signal) { ::kill(pid_, signal); }

std::string Daemon::ErrorOutput() const {
  std::ifstream in(errorPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// On Linux an exit with code 3 arrives as wait status 0x300 and gives 3; death by a signal gives
// -1.
int ExitCode(int waitStatus) {
  return waitStatus != -1 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

Control::Control(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating null; a longer one leaves fd_ at -1, so connected() is
  // false.
  if (socketPath.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Control::~Control() {
  if (fd_ >= 0) ::close(fd_);
}

void Control::Write(const std::string& text) {
  if (fd_ < 0) return;
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test. send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

std::string Control::Send(const std::string& text) {
  if (fd_ < 0) return {};
  Write(text);
  return ReadLine();
}

std::string Control::ReadLine() {
  if (fd_ < 0) return {};
  // One deadline covers the whole line, so a peer that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[256];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<size_t>(n));
  }
  const size_t newline = buffered_.find('\n');
  std::string line = buffered_.substr(0, newline);
  // Bytes after the newline stay for the next call: "ok\nerr" returns "ok" and keeps "err".
  buffered_.erase(0, newline + 1);
  return line;
}

bool Control::ClosedByPeer() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char byte;
  // End of file, or a reset when the daemon closed with input unread.
  return ::recv(fd_, &byte, 1, 0) <= 0;
}

std::vector<std::string> SocketsIn(const std::string& dir) {
  std::vector<std::string> sockets;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_socket()) sockets.push_back(entry.path().filename().string());
  }
  return sockets;
}

platform::Handle OpenStillImage() {
  const platform::Handle handle =
      platform::OpenDevicePath("\\\\.\\ZeltoSTI", kGenericReadWrite, 0, kOpenExisting, 0);
  if (handle == platform::kInvalidHandle) return handle;
  // When either step fails the device is closed here, so the caller has a handle to close only on
  // success.
  if (LD_SetIOHandle(reinterpret_cast<void*>(handle), 1) != 1 || LD_OpenScanner() != 1) {
    platform::CloseDevice(handle);
    return platform::kInvalidHandle;
  }
  return handle;
}

// Undoes OpenStillImage in reverse order. EXPECT records a failure and goes on, so the device is
// closed in any case.
void CloseStillImage(platform::Handle handle) {
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(LD_ClearIOHandle(), 1);
  platform::CloseDevice(handle);
}

}  // namespace simdtest
