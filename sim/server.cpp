#include "sim/server.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {
namespace {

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

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t LoadU32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads one request; false on end of stream or a malformed frame.
bool ReadRequest(int fd, Request& request) {
  uint8_t header[4 + kFrameHeaderBytes];
  if (!ReadExact(fd, header, 4)) return false;
  uint32_t size = LoadU32(header);
  if (size < kFrameHeaderBytes || size - kFrameHeaderBytes > kMaxPayloadBytes) return false;
  if (!ReadExact(fd, header + 4, kFrameHeaderBytes)) return false;
  request.op = header[4];
  request.code = LoadU32(header + 5);
  request.capacity = LoadU32(header + 9);
  if (request.capacity > kMaxCapacityBytes) return false;
  request.payload.resize(size - kFrameHeaderBytes);
  return request.payload.empty() || ReadExact(fd, request.payload.data(), request.payload.size());
}

bool WriteReply(int fd, const Reply& reply) {
  std::vector<uint8_t> frame;
  frame.reserve(4 + kFrameHeaderBytes + reply.back.size() + reply.output.size());
  StoreU32(frame, static_cast<uint32_t>(kFrameHeaderBytes + reply.back.size() + reply.output.size()));
  frame.push_back(reply.ok ? 1 : 0);
  StoreU32(frame, reply.error);
  StoreU32(frame, static_cast<uint32_t>(reply.back.size()));
  frame.insert(frame.end(), reply.back.begin(), reply.back.end());
  frame.insert(frame.end(), reply.output.begin(), reply.output.end());
  return WriteAll(fd, frame.data(), frame.size());
}

}  // namespace

Server::Server(int fd, std::unique_ptr<Endpoint> endpoint)
    : fd_(fd), endpoint_(std::move(endpoint)) {}

Server::~Server() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

void Server::Run() {
  Request request;
  while (ReadRequest(fd_, request)) {
    Reply reply = endpoint_->Handle(request);
    if (reply.drop || !WriteReply(fd_, reply)) break;
  }
  // The peer sees the end of the stream at once; the descriptor itself stays
  // open until the server is destroyed, so Stop() never touches a reused fd.
  ::shutdown(fd_, SHUT_RDWR);
  endpoint_->Disconnected();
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
