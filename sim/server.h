// Serves one endpoint on a connected stream socket: reads request frames and
// answers each with exactly one reply, in order, until the peer closes, a
// frame is malformed or too large (the connection is dropped), the fault
// plan drops the connection, or Stop() is called. Never raises SIGPIPE.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "sim/endpoints.h"

namespace sim {

class Server {
 public:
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
