// The daemon's loopback TCP listener, for clients that cannot reach a Unix
// socket (the Wine bridge's relay). It binds 127.0.0.1 only and accepts
// connections only from 127.0.0.1.
//
// Loopback is open to every local user, so a connection must first prove it
// acts for the daemon's owner: its first kTokenLength bytes are the secret
// that the daemon keeps in a token file only the owner can read (compared in
// constant time), followed by one byte that chooses the endpoint: 1 the
// still-image driver (port protocol), 2 the private control codes. After
// that the connection carries device-channel frames exactly as the
// endpoint's Unix socket does, served by sim::Server against the same
// scanner. A wrong secret or endpoint byte, or a handshake not complete
// within the handshake timeout (5 s), closes the connection unanswered.
//
// The accepting thread never waits on one client: handshakes are read as
// their bytes arrive, for up to kMaxHandshakes connections at once (a new
// one beyond that pushes out the oldest).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/server.h"
#include "sim/simulated_scanner.h"

namespace zeltosimd {

// The secret: 32 random bytes written as 64 lower-case hex digits.
inline constexpr size_t kTokenLength = 64;
inline constexpr const char* kTokenFileName = "zelto-simd.token";

// A new secret from the kernel's random source; empty on failure.
std::string NewToken();
// Writes `token` and a newline to DIR/zelto-simd.token, readable by the
// owner only (a new file renamed into place). False with `error` set.
bool WriteTokenFile(const std::string& deviceDir, const std::string& token, std::string* error);
// Equal length and bytes, in time independent of where they differ.
bool TokensEqual(const char* a, const char* b, size_t length);

class TcpListener {
 public:
  static constexpr size_t kMaxHandshakes = 32;

  explicit TcpListener(sim::SimulatedScanner& scanner) : scanner_(scanner) {}
  ~TcpListener() { Stop(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and serves on a thread of its
  // own; clients must send `token` (kTokenLength bytes) first. False when the
  // port cannot be bound, the token has the wrong length or this one
  // listens already.
  bool Start(uint16_t port, const std::string& token);
  // The port bound, once started.
  uint16_t port() const { return port_; }
  // Stops accepting and ends every connection. Idempotent.
  void Stop();
  // How long a client may take over its handshake (tests shorten it).
  void SetHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    int fd = -1;
    size_t got = 0;
    char bytes[kTokenLength + 1] = {};
    Clock::time_point deadline;
  };
  void AcceptLoop();
  void AcceptAll();
  // False when the connection is done with (closed or handed to a server).
  bool Progress(Pending& pending);
  void ReapFinished();

  sim::SimulatedScanner& scanner_;
  std::string token_;
  std::chrono::milliseconds handshakeTimeout_{5000};
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Pending> pending_;  // the accepting thread's only
  std::mutex serversMutex_;
  std::vector<std::unique_ptr<sim::Server>> servers_;
};

}  // namespace zeltosimd
