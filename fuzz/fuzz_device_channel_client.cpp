// The device channel as the platform layer parses it: a fake driver whose
// reply bytes are arbitrary. The first bytes of the input choose a short
// series of device calls (control, still-image register requests, read,
// write, flush) and their buffer sizes; the rest is what the peer sends back,
// after which the peer closes its side. Every call must end (no hang), hand
// back no more than its buffers hold, and never touch memory outside them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/test_seams.h"

namespace {

constexpr int kMaxCalls = 6;
constexpr size_t kPlanBytes = 2 * kMaxCalls;  // one op byte and one size byte per call

struct Buffer {
  explicit Buffer(uint32_t size) : bytes(size == 0 ? 1 : size, 0xA5), length(size) {}
  uint8_t* data() { return length == 0 ? nullptr : bytes.data(); }
  std::vector<uint8_t> bytes;
  uint32_t length;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// One device call chosen by `op`, with buffers of about `size` bytes.
void Call(platform::Handle device, uint8_t op, uint8_t size) {
  uint32_t length = size & 0x80 ? (size & 0x7Fu) << 6 : size;  // up to 8128 bytes
  uint32_t returned = 0xFFFFFFFF;
  switch (op % 7) {
    case 0: {  // control with input and output
      Buffer input(length / 2), output(length);
      platform::DeviceControl(device, 0x8001 + op / 7 % 8, input.data(), input.length, output.data(),
                              output.length, &returned);
      Check(returned <= output.length);
      break;
    }
    case 1: {  // control, no output buffer, no count
      Buffer input(length);
      platform::DeviceControl(device, 0x8004, input.data(), input.length, nullptr, 0, nullptr);
      break;
    }
    case 2: {
      Buffer output(length);
      platform::ReadDevice(device, output.data(), output.length, &returned);
      Check(returned <= output.length);
      break;
    }
    case 3: {
      Buffer input(length);
      platform::WriteDevice(device, input.data(), input.length, &returned);
      Check(returned == 0 || returned == input.length);
      break;
    }
    case 4:
      platform::FlushDevice(device);
      break;
    case 5: {  // still-image register read
      Buffer data(length % 64 + 1);
      platform::IoBlock block{0x84, data.length, data.data(), 0, 0};
      platform::StillImageRegisters(device, platform::kIoctlReadRegisters, &block, data.data(), data.length,
                                    &returned);
      Check(returned <= data.length);
      break;
    }
    case 6: {  // still-image register write
      Buffer data(length % 64 + 1);
      platform::IoBlock block{0x85, data.length, data.data(), 0, 0};
      platform::StillImageRegisters(device, platform::kIoctlWriteRegisters, &block, nullptr, 0, &returned);
      Check(returned == 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // The peer always closes, so no call should wait; if one does, it ends.
    platform::test::SetDeviceReplyTimeout(2000);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  size_t plan = size < kPlanBytes ? size : kPlanBytes;
  int calls = 1 + data[0] % kMaxCalls;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int peer = fds[1];
  int bufferSize = 1 << 20;
  setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  fcntl(peer, F_SETFL, O_NONBLOCK);
  // The reply stream: whatever fits into the socket at once.
  const uint8_t* replies = data + plan;
  size_t left = size - plan;
  while (left > 0) {
    ssize_t n = send(peer, replies, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    replies += n;
    left -= static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);

  platform::Handle device = static_cast<platform::Handle>(fds[0]);
  for (int i = 0; i < calls; ++i) {
    uint8_t op = 1 + 2 * i < static_cast<int>(plan) ? data[1 + 2 * i] : 0;
    uint8_t length = 2 + 2 * i < static_cast<int>(plan) ? data[2 + 2 * i] : 16;
    Call(device, op, length);
  }
  platform::CloseDevice(device);
  close(peer);
  return 0;
}
