// Runs the zelto-simd binary in a test's device directory and talks to its
// control socket.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace simdtest {

inline constexpr const char* kControlName = "zelto-simd.control";

// One run of the daemon. The destructor stops it with SIGTERM if it still
// runs.
class Daemon {
 public:
  // `args` come after --device-dir DIR. With `uid` and `gid` the daemon runs
  // under that user and group instead of the test's own.
  explicit Daemon(const std::string& deviceDir, std::vector<std::string> args = {},
                  std::optional<uid_t> uid = std::nullopt, std::optional<gid_t> gid = std::nullopt);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // True once the control socket answers; false when the daemon exited first
  // or did not come up within 10 s.
  bool WaitReady();
  // Waits (at most 10 s) for the daemon to exit; its wait status, or -1.
  int WaitExit();
  void Signal(int signal);
  pid_t pid() const { return pid_; }
  // What the daemon wrote to standard error so far.
  std::string ErrorOutput() const;

 private:
  std::string deviceDir_;
  std::string errorPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Exit code of a daemon that exited normally, -1 otherwise.
int ExitCode(int waitStatus);

// A connection to a control socket.
class Control {
 public:
  explicit Control(const std::string& socketPath);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends `text` as it is (add the newline) and reads one reply line
  // (without its newline); empty when the daemon closed the connection or
  // said nothing within 5 s.
  std::string Send(const std::string& text);
  // Sends `text` without waiting for a reply.
  void Write(const std::string& text);
  std::string Command(const std::string& line) { return Send(line + "\n"); }
  // Reads one more line; empty as above.
  std::string ReadLine();
  // True when the daemon ended the connection within 5 s (end of file or a
  // reset), with nothing more sent.
  bool ClosedByPeer();

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Sockets (of any name) left in `dir`.
std::vector<std::string> SocketsIn(const std::string& dir);

// Lends a still-image handle on the daemon's ZeltoSTI socket and opens the
// scanner through the exports; the handle, or kInvalidHandle.
platform::Handle OpenStillImage();
void CloseStillImage(platform::Handle handle);

}  // namespace simdtest
