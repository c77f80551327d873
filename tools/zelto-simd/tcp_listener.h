// The daemon's loopback TCP listener, for clients that cannot reach a Unix
// socket (the Wine bridge's relay). It binds 127.0.0.1 only and accepts
// connections only from 127.0.0.1. The first byte a client sends chooses the
// endpoint of that connection: 1 the still-image driver (port protocol), 2 the
// private control codes. After it, the connection carries device-channel
// frames exactly as the endpoint's Unix socket does, served by sim::Server
// against the same scanner.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/server.h"
#include "sim/simulated_scanner.h"

namespace zeltosimd {

class TcpListener {
 public:
  explicit TcpListener(sim::SimulatedScanner& scanner) : scanner_(scanner) {}
  ~TcpListener() { Stop(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and serves on a thread of its
  // own. False when the port cannot be bound or this one listens already.
  bool Start(uint16_t port);
  // The port bound, once started.
  uint16_t port() const { return port_; }
  // Stops accepting and ends every connection. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Accept(int fd);
  void ReapFinished();

  sim::SimulatedScanner& scanner_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex serversMutex_;
  std::vector<std::unique_ptr<sim::Server>> servers_;
};

}  // namespace zeltosimd
