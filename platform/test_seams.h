// Test seams of the POSIX platform layer, to reach time-outs in milliseconds
// and every out-of-memory path. They exist only in the tests' core
// (zelto_core_testing, built with ZELTO_TEST_SEAMS): the shared library, the
// DLL and the hosts are built without them, and a program that calls one
// there does not link.
#pragma once

#include <cstdint>

#include "platform/in_process_device.h"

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

// In-process devices, once a seam of the tests, are an interface of their
// own (platform/in_process_device.h); the tests' names stay valid.
namespace platform::test {
using platform::InProcessHandler;
using platform::InProcessReply;
using platform::InProcessRequest;
using platform::InstallInProcessDevice;
using platform::RemoveInProcessDevice;
}  // namespace platform::test
