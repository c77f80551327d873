#include "tools/zelto-simd/tcp_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltosimd {

namespace {

// How long a new connection may take to send its endpoint byte.
constexpr int kEndpointByteTimeoutMs = 5000;

bool ReadEndpointByte(int fd, uint8_t* byte) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kEndpointByteTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  ssize_t n;
  do {
    n = ::recv(fd, byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

}  // namespace

bool TcpListener::Start(uint16_t port) {
  if (listenFd_ >= 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpListener::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ReapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
        ::poll(nullptr, 0, 50);
      continue;
    }
    // Only this machine's loopback address may use the scanner.
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      ::close(fd);
      continue;
    }
    Accept(fd);
  }
}

void TcpListener::Accept(int fd) {
  // The endpoint byte is read on the accepting thread with a time limit, so
  // a silent client holds the listener up for a few seconds at most.
  uint8_t byte = 0;
  if (!ReadEndpointByte(fd, &byte) ||
      (byte != static_cast<uint8_t>(sim::EndpointKind::StillImage) &&
       byte != static_cast<uint8_t>(sim::EndpointKind::PrivateIoctl))) {
    ::close(fd);
    return;
  }
  auto server = std::make_unique<sim::Server>(
      fd, sim::MakeEndpoint(scanner_.device(), static_cast<sim::EndpointKind>(byte)));
  server->Start();
  std::lock_guard lock(serversMutex_);
  servers_.push_back(std::move(server));
}

void TcpListener::ReapFinished() {
  std::vector<std::unique_ptr<sim::Server>> done;
  std::lock_guard lock(serversMutex_);
  for (auto it = servers_.begin(); it != servers_.end();) {
    if ((*it)->finished()) {
      done.push_back(std::move(*it));
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpListener::Stop() {
  if (thread_.joinable()) {
    char byte = 1;
    ssize_t written;
    do {
      written = ::write(wakePipe_[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
    thread_.join();
  }
  std::vector<std::unique_ptr<sim::Server>> servers;
  {
    std::lock_guard lock(serversMutex_);
    servers.swap(servers_);
  }
  for (auto& server : servers) server->Stop();
  servers.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace zeltosimd
