/*
 * Admits loopback clients after a 65-byte handshake and gives each accepted socket to a
 * sim::Server of its own. Start binds, listens and launches the thread that runs AcceptLoop; that
 * thread alone polls the sockets and changes pending_, which AcceptAll fills and Progress empties
 * as handshakes complete or fail. servers_ is shared between this thread and Stop, so it is used
 * under serversMutex_. Stop has to wake and join the thread before it closes the descriptors the
 * loop polls. The free functions make the secret, store it and compare it.
 */
#include "tools/zelto-simd/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zeltosimd {

std::string NewToken() {
  uint8_t random[kTokenLength / 2];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted, so the loop goes on from
  // `got` until the buffer is full.
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : random) {
    // High half first, so the byte 0x3f becomes "3f" and 32 bytes give the 64 characters Start
    // insists on.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool WriteTokenFile(const std::string& deviceDir, const std::string& token, std::string* error) {
  const std::string path = deviceDir + "/" + kTokenFileName;
  // The temporary lies in the same directory because rename replaces the target in one step only
  // within a file system.
  std::string temporary = deviceDir + "/." + kTokenFileName + ".XXXXXX";
  // mkstemp creates the file 0600 with O_EXCL: nothing planted is followed.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create the token file in " + deviceDir + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = token + "\n";
  // A short write counts as failure. The fsync comes before the rename, so the final name does not
  // appear before the contents are on disk.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  *error = "cannot write the token file " + path + ": " + std::strerror(errno);
  ::unlink(temporary.c_str());
  return false;
}

bool TokensEqual(const char* a, const char* b, size_t length) {
  // Every byte is visited and the differences are ORed together. volatile keeps the compiler from
  // ending the loop at the first mismatch, which would make the time depend on its position.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < length; ++i) {
    difference = static_cast<uint8_t>(difference | (static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i])));
  }
  return difference == 0;
}

bool TcpListener::Start(uint16_t port, const std::string& token) {
  if (listenFd_ >= 0 || token.size() != kTokenLength) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // After bind, getsockname overwrites `address` with the real port, which is how a request for
  // port 0 learns its number.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  token_ = token;
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  // The thread reads token_ and listenFd_ without a lock, so they are set before it starts.
  thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpListener::AcceptLoop() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    // The order is fixed: index 0 is the listener, 1 the wake pipe, and 2 + i belongs to
    // pending_[i]. The code below relies on it.
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakePipe_[0], POLLIN, 0});
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    for (const Pending& p : pending_) {
      fds.push_back({p.fd, POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
      // duration_cast drops the fraction, so one millisecond is added: with 0.4 ms left poll waits
      // 1 ms instead of returning at once again and again until the deadline.
      const int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ReapFinished();
    // Handshakes first (their descriptors are in fds), then new clients.
    std::vector<Pending> kept;
    // pending_ must keep its order and size until this loop ends, since fds was built from it;
    // survivors are collected in `kept`, and AcceptAll runs only afterwards.
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      bool keep = true;
      if (fds[2 + i].revents != 0) keep = Progress(p);
      if (keep && Clock::now() >= p.deadline) {
        ::close(p.fd);
        keep = false;
      }
      if (keep) kept.push_back(p);
    }
    pending_ = std::move(kept);
    if (fds[0].revents & POLLIN) AcceptAll();
  }
  for (Pending& p : pending_) ::close(p.fd);
  pending_.clear();
}

void TcpListener::AcceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: none left; EMFILE and the like: at the next poll
    }
    // Only this machine's loopback address may use the scanner.
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      ::close(fd);
      continue;
    }
    if (pending_.size() >= kMaxHandshakes) {
      // The oldest has had the longest time to say who it is.
      ::close(pending_.front().fd);
      pending_.erase(pending_.begin());
    }
    Pending p;
    p.fd = fd;
    p.deadline = Clock::now() + handshakeTimeout_;
    // A client usually sends its handshake with the connection.
    if (Progress(p)) pending_.push_back(p);
  }
}

// Reads what has arrived and returns true while bytes are still missing; `got` carries the
// position over to the next call. After false the caller must forget the descriptor, as it is
// closed or belongs to a server.
bool TcpListener::Progress(Pending& p) {
  for (;;) {
    const ssize_t n = ::recv(p.fd, p.bytes + p.got, sizeof p.bytes - p.got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      ::close(p.fd);
      return false;
    }
    p.got += static_cast<size_t>(n);
    if (p.got < sizeof p.bytes) continue;
    const uint8_t endpoint = static_cast<uint8_t>(p.bytes[kTokenLength]);
    const bool tokenOk = TokensEqual(p.bytes, token_.data(), kTokenLength);
    // The received secret is wiped before the verdict is acted on; the endpoint byte was copied
    // out above for that reason.
    std::memset(p.bytes, 0, sizeof p.bytes);
    if (!tokenOk || (endpoint != static_cast<uint8_t>(sim::EndpointKind::StillImage) &&
                     endpoint != static_cast<uint8_t>(sim::EndpointKind::PrivateIoctl))) {
      ::close(p.fd);
      return false;
    }
    // The server reads with blocking calls on its own thread.
    const int flags = ::fcntl(p.fd, F_GETFL);
    if (flags < 0 || ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(p.fd);
      return false;
    }
    auto server = std::make_unique<sim::Server>(
        p.fd, sim::MakeEndpoint(scanner_.device(), static_cast<sim::EndpointKind>(endpoint)));
    server->Start();
    std::lock_guard lock(serversMutex_);
    servers_.push_back(std::move(server));
    return false;
  }
}

void TcpListener::ReapFinished() {
  // Declared before the lock, so destroyed after it: the finished servers are torn down with
  // serversMutex_ already released.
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
  // One byte in the pipe ends a poll that may have no timeout. On a second call the thread is no
  // longer joinable and this part is skipped.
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
    // The list is taken out under the lock and the servers are stopped without it, so the mutex is
    // not held while Stop runs on each.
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
