// Device handles as connected AF_UNIX stream sockets speaking the device
// channel protocol: every call is one request frame answered by one reply.
//
//   request: u32 size | u8 op | u32 code | u32 capacity | payload
//   reply:   u32 size | u8 ok | u32 error | u32 backLength | back | output
//
// `size` counts the bytes after itself; integers are little-endian. A reply
// that is not complete within the reply timeout of the call (one bound for
// the whole exchange, however slowly its bytes trickle in), or that breaks
// the framing (a size below the reply header fails at once),
// leaves the byte stream at an unknown place, so the connection is shut down
// and every later call on it fails as "device not connected".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/device_directory.h"
#include "platform/posix/posix_internal.h"
#include "platform/test_seams.h"

namespace platform {
namespace {

constexpr uint8_t kOpControl = 1;
constexpr uint8_t kOpRead = 2;
constexpr uint8_t kOpWrite = 3;
constexpr uint8_t kOpFlush = 4;

constexpr uint32_t kRequestHeaderAfterSize = 9;  // op, code, capacity
constexpr uint32_t kReplyHeaderAfterSize = 9;    // ok, error, backLength
// No driver answer is anywhere near this; a larger size is garbage.
constexpr uint32_t kMaxReplyBody = 64u << 20;
constexpr uint32_t kDefaultReplyTimeoutMs = 30000;
// The private drivers' bulk read: the driver fills the caller's buffer, handed
// to it as the input buffer, and returns the filled bytes as `back`. Windows
// reports no count for them, so a driver that fills less than the buffer
// would leave stale bytes taken as data; here the channel carries the count,
// and a short fill fails the call as a failed DeviceIoControl would.
constexpr uint32_t kPrivateBulkReadCode = 0x8004;

std::atomic<uint32_t> g_replyTimeoutMs{kDefaultReplyTimeoutMs};

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool DeviceFd(Handle device, int* fd) {
  if (device > static_cast<Handle>(INT_MAX)) return false;
  *fd = static_cast<int>(device);
  return true;
}

// Outcome of moving bytes over the socket: 0 or a Win32 error code.
using IoResult = uint32_t;

IoResult ErrorOfErrno(int error) { return posix::Win32ErrorFromErrno(error); }

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The moment by which a whole exchange (request sent, reply received) must
// be over: one bound for the frame, however its bytes are spread out.
uint64_t Deadline() { return NowMs() + g_replyTimeoutMs.load(); }

// Waits until `fd` is ready for `events`; kErrorSemTimeout when the
// deadline passes first.
IoResult WaitReady(int fd, short events, uint64_t deadline) {
  for (;;) {
    uint64_t now = NowMs();
    if (now >= deadline) return kErrorSemTimeout;
    uint64_t left = deadline - now;
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left));
    if (ready > 0) return 0;
    if (ready == 0) return kErrorSemTimeout;
    if (errno != EINTR) return ErrorOfErrno(errno);
  }
}

IoResult SendAll(int fd, iovec* pieces, int count, uint64_t deadline) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<std::size_t>(count);
  while (message.msg_iovlen > 0) {
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (IoResult waited = WaitReady(fd, POLLOUT, deadline); waited != 0) return waited;
        continue;
      }
      return ErrorOfErrno(errno);
    }
    std::size_t done = static_cast<std::size_t>(sent);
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
  return 0;
}

// Receives exactly `length` bytes into `buffer`, or drops them when `buffer`
// is null.
IoResult ReceiveExact(int fd, void* buffer, std::size_t length, uint64_t deadline) {
  uint8_t scratch[4096];
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    void* into = at != nullptr ? static_cast<void*>(at) : static_cast<void*>(scratch);
    std::size_t want = at != nullptr ? length : (length < sizeof scratch ? length : sizeof scratch);
    ssize_t got = recv(fd, into, want, MSG_DONTWAIT);
    if (got == 0) return kErrorDeviceNotConnected;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (IoResult waited = WaitReady(fd, POLLIN, deadline); waited != 0) return waited;
        continue;
      }
      return ErrorOfErrno(errno);
    }
    length -= static_cast<std::size_t>(got);
    if (at != nullptr) at += got;
  }
  return 0;
}

// Receives `length` bytes of which the first `keep` go to `buffer` (at most
// `capacity` of them) and the rest are dropped.
IoResult ReceivePart(int fd, uint32_t length, void* buffer, uint32_t capacity, uint32_t* kept,
                     uint64_t deadline) {
  uint32_t keep = buffer != nullptr ? (length < capacity ? length : capacity) : 0;
  if (IoResult result = ReceiveExact(fd, buffer, keep, deadline); result != 0) return result;
  if (kept != nullptr) *kept = keep;
  return ReceiveExact(fd, nullptr, length - keep, deadline);
}

struct Request {
  uint8_t op;
  uint32_t code;
  uint32_t capacity;
  iovec payload[3];  // up to three pieces, sent back to back
  int payloadPieces;
  // Where the reply's parts go; null drops them.
  void* back;
  uint32_t backCapacity;
  void* output;
  uint32_t outputCapacity;
  // A successful reply must fill all of `back` (the private bulk read).
  bool wholeBack;
};

// One request and its reply. On success returns true and the number of
// output bytes kept; on failure sets the last error and returns false.
bool Transact(Handle device, Request& request, uint32_t* outputBytes) {
  if (outputBytes != nullptr) *outputBytes = 0;
  int fd = -1;
  if (!DeviceFd(device, &fd)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  uint64_t payloadBytes = 0;
  for (int i = 0; i < request.payloadPieces; ++i) payloadBytes += request.payload[i].iov_len;
  if (payloadBytes > UINT32_MAX - kRequestHeaderAfterSize) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }

  uint8_t header[4 + kRequestHeaderAfterSize];
  PutU32(header, static_cast<uint32_t>(payloadBytes) + kRequestHeaderAfterSize);
  header[4] = request.op;
  PutU32(header + 5, request.code);
  PutU32(header + 9, request.capacity);
  iovec pieces[4];
  pieces[0] = {header, sizeof header};
  int count = 1;
  for (int i = 0; i < request.payloadPieces; ++i) {
    if (request.payload[i].iov_len > 0) pieces[count++] = request.payload[i];
  }

  const uint64_t deadline = Deadline();
  IoResult result = SendAll(fd, pieces, count, deadline);
  uint8_t reply[4 + kReplyHeaderAfterSize];
  // The size first: one below the header's own length is malformed at once,
  // without waiting for header bytes that may never come.
  if (result == 0) result = ReceiveExact(fd, reply, 4, deadline);
  if (result == 0 && GetU32(reply) < kReplyHeaderAfterSize) result = kErrorDeviceNotConnected;
  if (result == 0) result = ReceiveExact(fd, reply + 4, kReplyHeaderAfterSize, deadline);

  uint32_t ok = 0, error = 0, kept = 0, backLength = 0;
  if (result == 0) {
    uint32_t size = GetU32(reply);
    ok = reply[4];
    error = GetU32(reply + 5);
    backLength = GetU32(reply + 9);
    bool wellFormed = size >= kReplyHeaderAfterSize && size - kReplyHeaderAfterSize <= kMaxReplyBody &&
                      ok <= 1 && backLength <= size - kReplyHeaderAfterSize;
    if (!wellFormed) {
      result = kErrorDeviceNotConnected;
    } else {
      uint32_t outputLength = size - kReplyHeaderAfterSize - backLength;
      // A failed call hands nothing back to the caller's buffers.
      result = ReceivePart(fd, backLength, ok ? request.back : nullptr, request.backCapacity, nullptr,
                           deadline);
      if (result == 0) {
        result = ReceivePart(fd, outputLength, ok ? request.output : nullptr, request.outputCapacity,
                             &kept, deadline);
      }
    }
  }

  if (result != 0) {
    // Framing is lost (or was never there): make every later call fail fast.
    if (result != kErrorInvalidHandle) shutdown(fd, SHUT_RDWR);
    if (result == kErrorGenFailure || result == kErrorInvalidParameter) result = kErrorDeviceNotConnected;
    SetLastError(result);
    return false;
  }
  if (!ok) {
    SetLastError(error);
    return false;
  }
  if (request.wholeBack && backLength < request.backCapacity) {
    // The framing is intact: the connection stays usable.
    SetLastError(kErrorGenFailure);
    return false;
  }
  if (outputBytes != nullptr) *outputBytes = kept;
  return true;
}

bool RejectParameter() {
  SetLastError(kErrorInvalidParameter);
  return false;
}

}  // namespace

Handle OpenDevicePath(const char* path, uint32_t /*access*/, uint32_t /*share*/,
                      uint32_t /*disposition*/, uint32_t /*flags*/) {
  static constexpr char kPrefix[] = "\\\\.\\";
  if (path == nullptr || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandle;
  }
  const char* name = path + sizeof kPrefix - 1;
  if (!posix::IsPlainName(name)) {
    SetLastError(kErrorInvalidName);
    return kInvalidHandle;
  }
  std::string directory = posix::DeviceDirectory();
  if (!posix::PrepareDeviceDirectory(directory, false)) {
    SetLastError(posix::Win32ErrorFromErrno(errno));
    return kInvalidHandle;
  }
  std::string socketPath = directory + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    SetLastError(kErrorInvalidName);
    return kInvalidHandle;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  // Non-blocking while connecting: a server whose backlog is full (one that
  // stopped accepting) makes connect wait, and that wait must end.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(posix::Win32ErrorFromErrno(errno));
    return kInvalidHandle;
  }
  constexpr uint32_t kRetryMs = 10;
  uint32_t waited = 0;
  uint32_t error = 0;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = posix::Win32ErrorFromErrno(errno);
      break;
    }
    if (waited >= g_replyTimeoutMs.load()) {
      error = kErrorSemTimeout;
      break;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 0, static_cast<int>(kRetryMs));
    waited += kRetryMs;
  }
  int flags = error == 0 ? fcntl(fd, F_GETFL) : -1;
  if (error == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    error = posix::Win32ErrorFromErrno(errno);
  }
  if (error != 0) {
    close(fd);
    SetLastError(error);
    return kInvalidHandle;
  }
  return static_cast<Handle>(fd);
}

bool DeviceControl(Handle device, uint32_t code, void* input, uint32_t inputLength, void* output,
                   uint32_t outputLength, uint32_t* bytesReturned) {
  if ((input == nullptr && inputLength > 0) || (output == nullptr && outputLength > 0)) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return RejectParameter();
  }
  bool served = false;
  if (posix::ServeInProcess(device, {kOpControl, code, outputLength, input, inputLength, nullptr, 0,
                                     input, inputLength, output, outputLength},
                            bytesReturned, &served)) {
    return served;
  }
  Request request{};
  request.op = kOpControl;
  request.code = code;
  request.capacity = outputLength;
  request.payload[0] = {input, inputLength};
  request.payloadPieces = 1;
  request.back = input;
  request.backCapacity = inputLength;
  request.output = output;
  request.outputCapacity = outputLength;
  request.wholeBack = code == kPrivateBulkReadCode;
  return Transact(device, request, bytesReturned);
}

bool ReadDevice(Handle device, void* buffer, uint32_t length, uint32_t* bytesRead) {
  if (buffer == nullptr && length > 0) {
    if (bytesRead != nullptr) *bytesRead = 0;
    return RejectParameter();
  }
  bool served = false;
  if (posix::ServeInProcess(device, {kOpRead, 0, length, nullptr, 0, nullptr, 0, nullptr, 0, buffer, length},
                            bytesRead, &served)) {
    return served;
  }
  Request request{};
  request.op = kOpRead;
  request.capacity = length;
  request.output = buffer;
  request.outputCapacity = length;
  return Transact(device, request, bytesRead);
}

bool WriteDevice(Handle device, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (buffer == nullptr && length > 0) return RejectParameter();
  bool served = false;
  if (posix::ServeInProcess(device, {kOpWrite, 0, 0, buffer, length, nullptr, 0, nullptr, 0, nullptr, 0},
                            nullptr, &served)) {
    if (served && bytesWritten != nullptr) *bytesWritten = length;
    return served;
  }
  Request request{};
  request.op = kOpWrite;
  request.payload[0] = {const_cast<void*>(buffer), length};
  request.payloadPieces = 1;
  if (!Transact(device, request, nullptr)) return false;
  if (bytesWritten != nullptr) *bytesWritten = length;
  return true;
}

bool FlushDevice(Handle device) {
  bool served = false;
  if (posix::ServeInProcess(device, {kOpFlush, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0},
                            nullptr, &served)) {
    return served;
  }
  Request request{};
  request.op = kOpFlush;
  return Transact(device, request, nullptr);
}

bool CloseDevice(Handle device) {
  if (posix::RemoveIfInProcess(device)) return true;
  int fd = -1;
  if (!DeviceFd(device, &fd) || close(fd) != 0) {
    // A failed close on Linux still releases the descriptor, except EBADF.
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

bool StillImageRegisters(Handle device, uint32_t code, IoBlock* block, void* output,
                         uint32_t outputLength, uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  bool isWrite = code == kIoctlWriteRegisters;
  if (block == nullptr || (!isWrite && code != kIoctlReadRegisters) ||
      (isWrite && block->data == nullptr && block->length > 0) ||
      (output == nullptr && outputLength > 0)) {
    return RejectParameter();
  }
  // The data pointer cannot cross the socket: the block travels flattened.
  uint8_t flat[12];
  PutU32(flat, block->offset);
  PutU32(flat + 4, block->length);
  PutU32(flat + 8, block->index);
  bool served = false;
  if (posix::ServeInProcess(device, {kOpControl, code, isWrite ? outputLength : block->length, flat,
                                     sizeof flat, isWrite ? block->data : nullptr,
                                     isWrite ? block->length : 0, nullptr, 0,
                                     isWrite ? nullptr : output, isWrite ? 0 : outputLength},
                            bytesReturned, &served)) {
    return served;
  }
  Request request{};
  request.op = kOpControl;
  request.code = code;
  request.payload[0] = {flat, sizeof flat};
  request.payloadPieces = 1;
  if (isWrite) {
    request.capacity = outputLength;
    request.payload[1] = {block->data, block->length};
    request.payloadPieces = 2;
  } else {
    request.capacity = block->length;
    request.output = output;
    request.outputCapacity = outputLength;
  }
  return Transact(device, request, bytesReturned);
}

#if ZELTO_TEST_SEAMS
namespace test {
void SetDeviceReplyTimeout(uint32_t milliseconds) {
  if (milliseconds == 0) milliseconds = kDefaultReplyTimeoutMs;
  if (milliseconds > static_cast<uint32_t>(INT_MAX)) milliseconds = static_cast<uint32_t>(INT_MAX);
  g_replyTimeoutMs.store(milliseconds);
}
}  // namespace test
#endif

}  // namespace platform
