// The daemon's control socket: one-line text commands that press the panel's
// buttons, read its display and LEDs, report the scanner's state and stop the
// daemon.
//
// Safety rules: the socket lives in the device directory, which the daemon's
// lock holds, with owner-only permissions; every connection's peer must run
// under the daemon's own user (SO_PEERCRED), else it gets one error line and
// is closed; a line longer than kMaxLine bytes gets an error line and the
// connection is closed; no command takes a path or anything that reaches the
// file system. Replies are one line each: "ok", "ok DATA" or "error REASON".
// A connection that sends nothing for the idle timeout (30 s unless set) is
// told so in one error line and closed, so idle clients cannot hold all
// kMaxClients places.
//
// Commands:
//   press 1|2|3|up|down|both   a short press, latched until the host reads it
//   hold 1|2|3|up|down|both    keep the button down
//   release [1|2|3|up|down|both]  let one held button go, or all of them
//   display                    the two displayed characters, tens first
//   leds                       "led1=on|off led2=on|off"
//   status                     lamp, engine and lines served
//   help                       the command list
//   quit                       clean shutdown
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulated_scanner.h"

namespace simd {

inline constexpr const char* kControlSocketName = "zelto-simd.control";

struct Reply {
  std::string line;  // without the newline
  bool quit = false;
};

// Runs one command (the line without its newline) against the scanner.
Reply Execute(sim::SimulatedScanner& scanner, std::string_view line);

class ControlServer {
 public:
  static constexpr size_t kMaxLine = 256;   // bytes before the newline
  static constexpr size_t kMaxClients = 16;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};

  explicit ControlServer(sim::SimulatedScanner& scanner) : scanner_(scanner) {}
  ~ControlServer() { Close(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket in `deviceDir`, replacing a socket a dead daemon left
  // (the caller holds the directory's lock); refuses anything else of that
  // name. On failure `error` says why.
  bool Open(const std::string& deviceDir, std::string* error);
  // Closes every connection and removes the socket. Idempotent.
  void Close();
  // How long a connection may stay silent; 0 keeps the default.
  void SetIdleTimeout(std::chrono::milliseconds timeout);
  // The poll timeout until the next connection falls idle, -1 for none.
  int PollTimeoutMs() const;

  // The descriptors to poll: the listener, then each connection.
  void AppendPollFds(std::vector<pollfd>& fds) const;
  // Handles what poll reported for the descriptors AppendPollFds added at
  // `first`. Returns true when a quit command was received.
  bool Handle(const std::vector<pollfd>& fds, size_t first);

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd = -1;
    std::string pending;  // bytes after the last complete line
    Clock::time_point lastActive;
  };
  void Accept();
  // False when the connection is to be closed.
  bool Serve(Client& client, bool* quit);
  static bool Send(int fd, const std::string& line);

  sim::SimulatedScanner& scanner_;
  std::string path_;
  int listenFd_ = -1;
  std::vector<Client> clients_;
  std::chrono::milliseconds idleTimeout_{kDefaultIdleTimeout};
};

}  // namespace simd
