// A small client of the device channel frames, written for these tests from
// the frame layout alone, so that the simulated scanner's server is checked
// against the protocol rather than against its own encoder.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace simtest {

// Operation byte of a request frame, sent right after the four-byte size. Only kControl requests
// below carry a nonzero code; the other three pass 0.
inline constexpr uint8_t kControl = 1, kRead = 2, kWrite = 3, kFlush = 4;
inline constexpr uint32_t kWriteRegisters = 0x80002010, kReadRegisters = 0x8000200C;
// Wake sends these one per write to port 0x88, in this order.
inline constexpr uint8_t kWakeBytes[12] = {0xA0, 0xA8, 0x50, 0x58, 0x90, 0x98,
                                           0xC0, 0xC8, 0x90, 0x98, 0xE0, 0xE8};

// One decoded reply. ReadReply cuts the body in two at the length given in the header: first back,
// then output; either may be empty.
struct RawReply {
  bool ok = false;
  uint32_t error = 0;
  std::vector<uint8_t> back;
  std::vector<uint8_t> output;
};

// Appends least significant byte first: 0x80002010 goes out as 10 20 00 80.
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Inverse of Put32; needs four readable bytes. The casts come before the shifts because a byte of
// 0x80 or more shifted by 24 would not fit a signed int.
inline uint32_t Get32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Owns the socket and runs one blocking exchange at a time: each request is followed by reading
// its reply, so replies need no matching.
class FrameClient {
 public:
  explicit FrameClient(int fd) : fd_(fd) {}
  ~FrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  int fd() const { return fd_; }

  // send may accept only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed peer
  // return false here instead of raising SIGPIPE.
  bool SendRaw(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // On false, part of the buffer may already be filled and those bytes are gone from the stream,
  // so the connection is no longer at a frame boundary.
  bool RecvExact(uint8_t* out, size_t length) {
    while (length > 0) {
      ssize_t n = ::recv(fd_, out, length, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  // True when the server has closed its side (the next recv sees the end).
  bool PeerClosed() {
    // Blocks until a byte, the end or an error arrives. A pending byte is consumed and gives
    // false, so read outstanding replies first; a reset connection also gives false.
    uint8_t byte;
    for (;;) {
      ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0;
    }
  }

  std::optional<RawReply> ReadReply() {
    uint8_t header[13];
    if (!RecvExact(header, 13)) return std::nullopt;
    uint32_t size = Get32(header);
    uint32_t backLength = Get32(header + 9);
    // The size excludes its own four bytes but counts the other nine of the header. Testing size <
    // 9 first keeps size - 9 from wrapping. With size 14 and backLength 4, five bytes follow: four
    // for back, one for output.
    if (size < 9 || backLength > size - 9) return std::nullopt;
    std::vector<uint8_t> rest(size - 9);
    if (!rest.empty() && !RecvExact(rest.data(), rest.size())) return std::nullopt;
    RawReply r;
    r.ok = header[4] != 0;
    r.error = Get32(header + 5);
    r.back.assign(rest.begin(), rest.begin() + backLength);
    r.output.assign(rest.begin() + backLength, rest.end());
    return r;
  }

  // An empty result means the transport failed or the reply was malformed; a refusal by the server
  // is a reply with ok false. The 9 covers op, code and capacity: a 12-byte payload gives size 21
  // and 25 bytes on the wire.
  std::optional<RawReply> Call(uint8_t op, uint32_t code, uint32_t capacity,
                               const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> frame;
    Put32(frame, static_cast<uint32_t>(9 + payload.size()));
    frame.push_back(op);
    Put32(frame, code);
    Put32(frame, capacity);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (!SendRaw(frame)) return std::nullopt;
    return ReadReply();
  }

  // --- still-image port protocol ---
  std::optional<RawReply> PortWriteCall(uint32_t port, const std::vector<uint8_t>& bytes,
                                        uint32_t index = 0) {
    std::vector<uint8_t> p;
    Put32(p, port);
    Put32(p, static_cast<uint32_t>(bytes.size()));
    Put32(p, index);
    p.insert(p.end(), bytes.begin(), bytes.end());
    return Call(kControl, kWriteRegisters, static_cast<uint32_t>(bytes.size()), p);
  }
  bool PortWrite(uint32_t port, const std::vector<uint8_t>& bytes) {
    auto r = PortWriteCall(port, bytes);
    return r && r->ok;
  }
  std::optional<RawReply> PortReadCall(uint32_t port, uint32_t length = 1) {
    std::vector<uint8_t> p;
    Put32(p, port);
    Put32(p, length);
    Put32(p, 0);
    return Call(kControl, kReadRegisters, length, p);
  }
  std::optional<uint8_t> PortRead(uint32_t port) {
    auto r = PortReadCall(port);
    if (!r || !r->ok || r->output.size() != 1) return std::nullopt;
    return r->output[0];
  }
  bool Wake() {
    for (uint8_t b : kWakeBytes)
      if (!PortWrite(0x88, {b})) return false;
    return true;
  }
  // Port 0x83 takes the register number and 0x85 its value, each preceded by 0x14 on port 0x87.
  // The chain stops at the first failure, so no value is written after a failed selection.
  bool WriteRegister(uint8_t reg, uint8_t value) {
    return PortWrite(0x87, {0x14}) && PortWrite(0x83, {reg}) && PortWrite(0x87, {0x14}) &&
           PortWrite(0x85, {value});
  }
  std::optional<uint8_t> ReadRegister(uint8_t reg) {
    if (!PortWrite(0x87, {0x14}) || !PortWrite(0x83, {reg}) || !PortWrite(0x87, {0x14}) ||
        !PortWrite(0x87, {0x34}))
      return std::nullopt;
    // The result is held while 0x14 replaces the 0x34 on port 0x87, which happens even when the
    // read failed.
    auto v = PortRead(0x84);
    if (!PortWrite(0x87, {0x14})) return std::nullopt;
    return v;
  }
  // Builds eight bytes: the direction twice, mode, zero, then the length. Setup(true, 512) sends 1
  // 1 0 0 0 2 0 0.
  bool Setup(bool write, uint32_t length, uint8_t mode = 0) {
    std::vector<uint8_t> block = {static_cast<uint8_t>(write ? 1 : 0),
                                  static_cast<uint8_t>(write ? 1 : 0), mode, 0};
    Put32(block, length);
    return PortWrite(0x82, block);
  }
  std::optional<RawReply> ReadFile(uint32_t length) { return Call(kRead, 0, length); }
  std::optional<RawReply> WriteFile(const std::vector<uint8_t>& bytes) {
    return Call(kWrite, 0, 0, bytes);
  }
  std::optional<RawReply> Flush() { return Call(kFlush, 0, 0); }

  // --- private codes ---
  std::optional<RawReply> Ioctl(uint32_t code, const std::vector<uint8_t>& input,
                                uint32_t capacity = 4) {
    return Call(kControl, code, capacity, input);
  }
  static std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) Put32(out, w);
    return out;
  }
  std::optional<uint32_t> Status() {
    auto r = Ioctl(0x8007, Words({0}));
    if (!r || !r->ok || r->output.size() != 4) return std::nullopt;
    return Get32(r->output.data());
  }
  bool IoctlWrite(uint8_t reg, uint8_t value) {
    // Words widens each byte to four, so this input is eight bytes long.
    auto r = Ioctl(0x8002, Words({reg, value}));
    return r && r->ok;
  }
  std::optional<uint8_t> IoctlRead(uint8_t reg) {
    auto r = Ioctl(0x8001, Words({reg}));
    if (!r || !r->ok || r->output.size() != 4) return std::nullopt;
    // The reply must be a whole word, of which the lowest byte is the value.
    return r->output[0];
  }

 private:
  int fd_;
};

}  // namespace simtest
