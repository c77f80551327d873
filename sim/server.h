// Serves one endpoint on a connected stream socket: reads request frames and
// answers each with exactly one reply, in order, until the peer closes, a
// frame is malformed or too large (the connection is dropped), the fault
// plan drops the connection, or Stop() is called. Never raises SIGPIPE.
//
// Limits against clients that misbehave: a request's payload is allocated as
// its bytes arrive, and all connections of the process together hold at most
// kMaxInFlightBytes of payloads (a request that would pass it drops its
// connection); at most kMaxConnections are served at once (more are closed
// unanswered). On a Unix socket the peer must run under this process's user:
// another user's request is answered with ERROR_ACCESS_DENIED and the
// connection closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "sim/endpoints.h"

namespace sim {

class Server {
 public:
  static constexpr size_t kMaxInFlightBytes = 64u << 20;
  static constexpr int kMaxConnections = 64;
  // Payload bytes all connections hold now.
  static size_t InFlightBytes();

  // Takes ownership of `fd`; it is closed when the server is destroyed.
  Server(int fd, std::unique_ptr<Endpoint> endpoint);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the calling thread until the connection ends.
  void Run();
  // Serves on a thread of its own.
  void Start();
  // Ends the connection and waits for the serving thread.
  void Stop();
  bool finished() const { return finished_.load(); }

 private:
  int fd_;
  std::unique_ptr<Endpoint> endpoint_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace sim
