// In-process devices (POSIX platform layer): a device handle whose calls
// (DeviceControl, ReadDevice, WriteDevice, FlushDevice, StillImageRegisters)
// are served by a function of this process instead of a socket, in the
// caller's own thread, with no copy of the data. A host that drives a device
// itself (the USB relay of zscan and the SANE backend) installs one and lends
// its handle to the library with LD_SetIOHandle, as it would lend a socket;
// tests and benchmarks put simulated drivers behind one.
//
// Each call becomes one request of the device channel protocol, and the
// handler answers it by filling the caller's buffers directly:
//  - `payload` is the request's payload (for the still-image register
//    requests: u32 offset, u32 length, u32 index, then the data bytes of a
//    write), valid for the call only. For a control request it may be the
//    very buffer `reply.back` points to (the driver's input buffer), so a
//    handler reads what it needs before it writes `back`.
//  - `back` (control requests only) takes the bytes the driver writes into
//    the input buffer from its start, up to `backCapacity`; `output` the
//    output bytes, up to `outputCapacity`. The handler sets `outputLength`
//    (the bytes returned / read) and, when it fails the call, `error`.
//  - A handler that returns false fails the call with `error` as the last
//    error (ERROR_GEN_FAILURE when it left it 0) and nothing reported as
//    moved. It leaves `back` as it was; `output` too, except for a read
//    (op 2), whose buffer may hold what partly arrived, as after a failed
//    ReadFile.
//
// Threads and lifetime: the handler runs in whatever thread makes the call,
// possibly in several at once. RemoveInProcessDevice (and CloseDevice on the
// handle) makes later calls fail with ERROR_INVALID_HANDLE and then waits
// until no call of another thread is inside the handler, so the context may
// be freed as soon as it returns; a handler that blocks must therefore be
// made to return first. Removing a device from inside its own handler does
// not wait for that call. A handle is never reused: one removed stays
// invalid even when its slot serves a new device. Handles are never valid
// descriptors.
#pragma once

#include <cstdint>

namespace platform {

struct InProcessRequest {
  uint8_t op;  // 1 control, 2 read, 3 write, 4 flush
  uint32_t code;
  uint32_t capacity;
  const uint8_t* payload;
  uint32_t payloadLength;
};
struct InProcessReply {
  uint8_t* back;
  uint32_t backCapacity;
  uint8_t* output;
  uint32_t outputCapacity;
  uint32_t outputLength;
  uint32_t error;
};
using InProcessHandler = bool (*)(void* context, const InProcessRequest& request,
                                  InProcessReply& reply);

// The most in-process devices installed at a time.
inline constexpr uint32_t kMaxInProcessDevices = 8;

// Returns the handle of a new in-process device, or a handle with all bits
// set (the invalid handle) when kMaxInProcessDevices are installed already.
std::uintptr_t InstallInProcessDevice(InProcessHandler handler, void* context);
// Removes it (see above); a handle that is not installed is left alone.
void RemoveInProcessDevice(std::uintptr_t handle);

}  // namespace platform
