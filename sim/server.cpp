#include "sim/server.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sim {
namespace {

// Request payloads grow in steps of this as their bytes arrive, so that an
// announced size costs nothing until it is sent.
constexpr size_t kPayloadStep = 256u << 10;
// A payload buffer larger than this is given back after its request.
constexpr size_t kKeptPayloadCapacity = 256u << 10;

std::atomic<size_t> g_inFlightBytes{0};
std::atomic<int> g_connections{0};

// Takes `bytes` from the in-flight budget; false when it would overflow.
bool Reserve(size_t bytes) {
  size_t now = g_inFlightBytes.load();
  do {
    if (now + bytes > Server::kMaxInFlightBytes) return false;
  } while (!g_inFlightBytes.compare_exchange_weak(now, now + bytes));
  return true;
}

void Unreserve(size_t bytes) { g_inFlightBytes.fetch_sub(bytes); }

bool ReadExact(int fd, uint8_t* out, size_t length) {
  while (length > 0) {
    ssize_t n = ::recv(fd, out, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, iovec* pieces, int count) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<size_t>(count);
  while (message.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
      done -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + done;
      message.msg_iov->iov_len -= done;
    }
  }
  return true;
}

uint32_t LoadU32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreU32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads one request; false on end of stream, a malformed frame or an
// exhausted in-flight budget. `*reserved` is what the payload holds of the
// budget; the caller gives it back.
bool ReadRequest(int fd, Request& request, size_t* reserved) {
  uint8_t header[4 + kFrameHeaderBytes];
  if (!ReadExact(fd, header, 4)) return false;
  uint32_t size = LoadU32(header);
  if (size < kFrameHeaderBytes || size - kFrameHeaderBytes > kMaxPayloadBytes) return false;
  if (!ReadExact(fd, header + 4, kFrameHeaderBytes)) return false;
  request.op = header[4];
  request.code = LoadU32(header + 5);
  request.capacity = LoadU32(header + 9);
  if (request.capacity > kMaxCapacityBytes) return false;
  const size_t length = size - kFrameHeaderBytes;
  request.payload.clear();
  while (request.payload.size() < length) {
    const size_t step = std::min(kPayloadStep, length - request.payload.size());
    if (!Reserve(step)) return false;
    *reserved += step;
    const size_t at = request.payload.size();
    request.payload.resize(at + step);
    if (!ReadExact(fd, request.payload.data() + at, step)) return false;
  }
  return true;
}

bool WriteReply(int fd, const Reply& reply) {
  uint8_t header[4 + kFrameHeaderBytes];
  StoreU32(header, static_cast<uint32_t>(kFrameHeaderBytes + reply.back.size() + reply.output.size()));
  header[4] = reply.ok ? 1 : 0;
  StoreU32(header + 5, reply.error);
  StoreU32(header + 9, static_cast<uint32_t>(reply.back.size()));
  iovec pieces[3] = {{header, sizeof header},
                     {const_cast<uint8_t*>(reply.back.data()), reply.back.size()},
                     {const_cast<uint8_t*>(reply.output.data()), reply.output.size()}};
  return WriteAll(fd, pieces, 3);
}

// The peer of a Unix socket must run under our user; other transports
// (TCP, checked by their listener) pass. `*pid` is the peer's PID, 0 if
// unknown.
bool PeerAllowed(int fd, uint32_t* pid) {
  *pid = 0;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
  if (local.ss_family != AF_UNIX) return true;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  *pid = credentials.pid > 0 ? static_cast<uint32_t>(credentials.pid) : 0;
  return credentials.uid == ::geteuid();
}

}  // namespace

Server::Server(int fd, std::unique_ptr<Endpoint> endpoint)
    : fd_(fd), endpoint_(std::move(endpoint)) {}

Server::~Server() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

size_t Server::InFlightBytes() { return g_inFlightBytes.load(); }

void Server::Run() {
  const bool admitted = g_connections.fetch_add(1) < kMaxConnections;
  uint32_t pid = 0;
  const bool allowed = admitted && PeerAllowed(fd_, &pid);
  endpoint_->SetPeer(fd_, pid);
  Request request;
  while (admitted) {
    size_t reserved = 0;
    const bool read = ReadRequest(fd_, request, &reserved);
    Reply reply;
    if (read && !allowed) {
      // Another user's process: told so once, then the connection ends.
      reply.ok = false;
      reply.error = kErrorAccessDenied;
      reply.close = true;
    } else if (read) {
      reply = endpoint_->Handle(request);
    }
    Unreserve(reserved);
    if (request.payload.capacity() > kKeptPayloadCapacity) std::vector<uint8_t>().swap(request.payload);
    if (!read || reply.drop || !WriteReply(fd_, reply) || reply.close) break;
  }
  // The peer sees the end of the stream at once; the descriptor itself stays
  // open until the server is destroyed, so Stop() never touches a reused fd.
  ::shutdown(fd_, SHUT_RDWR);
  endpoint_->Disconnected();
  std::vector<uint8_t>().swap(request.payload);
  if (g_connections.fetch_sub(1) == 1) {
#if defined(__GLIBC__)
    // The last connection gone: hand the freed heap back to the system.
    ::malloc_trim(0);
#endif
  }
  finished_ = true;
}

void Server::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Server::Stop() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

}  // namespace sim
