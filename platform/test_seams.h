// Test seams of the POSIX platform layer. The library never uses these; tests
// do, to reach time-outs in milliseconds and every out-of-memory path.
#pragma once

#include <cstdint>

namespace platform::test {

// Replaces the tick counter. Null restores the real clock.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);

// Makes the Nth allocation from now on (1 = the next one) fail, counting
// AllocatePages and GlobalAllocateZeroed calls. 0 switches injection off.
void FailAllocationAt(uint32_t n);
// Number of allocations made since the counter was last reset.
uint32_t AllocationCount();
void ResetAllocationCount();
// Allocations currently held (allocated and not yet freed), for leak checks.
int64_t LiveAllocations();

// How long a device call waits for the peer before it fails with
// kErrorSemTimeout (30 seconds normally). 0 restores the normal wait.
void SetDeviceReplyTimeout(uint32_t milliseconds);

}  // namespace platform::test

namespace platform::test {

// In-process devices: a handle whose device calls (DeviceControl,
// ReadDevice, WriteDevice, FlushDevice, StillImageRegisters) are served by a
// function of this process instead of a socket. Each call becomes one
// request of the device channel protocol, handed over without copying, and
// the handler answers it by filling the caller's buffers directly:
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
//    error; it must leave the caller's buffers as they were.
// Handles are never valid descriptors; CloseDevice on one only removes it.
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

// Returns the handle of a new in-process device (up to 8 at a time), or
// a handle with all bits set (the invalid handle) when none is free.
std::uintptr_t InstallInProcessDevice(InProcessHandler handler, void* context);
// Removes it; later calls on the handle fail with kErrorInvalidHandle.
void RemoveInProcessDevice(std::uintptr_t handle);

}  // namespace platform::test
