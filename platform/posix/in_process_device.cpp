// In-process devices: a test seam that serves a handle's device calls by a
// function of this process, with no socket and no copy of the data, so that
// a benchmark measures the library rather than the transport.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/test_seams.h"

namespace platform {
namespace {

constexpr uint32_t kSlots = 8;
// Far above any descriptor, and never all ones: the socket path rejects
// these values as handles, so a removed device fails as an invalid handle.
constexpr Handle kHandleBase = Handle{0x5A} << 48;

struct Slot {
  test::InProcessHandler handler = nullptr;
  void* context = nullptr;
};

std::mutex g_slotsLock;
Slot g_slots[kSlots];
std::atomic<uint32_t> g_installed{0};

bool SlotOf(Handle device, uint32_t* index) {
  if ((device & ~Handle{kSlots - 1}) != kHandleBase) return false;
  *index = static_cast<uint32_t>(device - kHandleBase);
  return true;
}

}  // namespace

namespace posix {

bool ServeInProcess(Handle device, const InProcessCall& call, uint32_t* outputBytes, bool* succeeded) {
  if (g_installed.load(std::memory_order_relaxed) == 0) return false;
  uint32_t index = 0;
  if (!SlotOf(device, &index)) return false;
  Slot slot;
  {
    std::lock_guard lock(g_slotsLock);
    slot = g_slots[index];
  }
  if (outputBytes != nullptr) *outputBytes = 0;
  if (slot.handler == nullptr) {
    SetLastError(kErrorInvalidHandle);
    *succeeded = false;
    return true;
  }
  // A payload in two pieces (a still-image block and its data) is joined in
  // a buffer that is reused, so steady traffic allocates nothing.
  const uint8_t* payload = static_cast<const uint8_t*>(call.first);
  uint32_t payloadLength = call.firstLength;
  thread_local std::vector<uint8_t> joined;
  if (call.secondLength > 0) {
    joined.resize(static_cast<size_t>(call.firstLength) + call.secondLength);
    if (call.firstLength > 0) std::memcpy(joined.data(), call.first, call.firstLength);
    std::memcpy(joined.data() + call.firstLength, call.second, call.secondLength);
    payload = joined.data();
    payloadLength = call.firstLength + call.secondLength;
  }
  test::InProcessRequest request{call.op, call.code, call.capacity, payload, payloadLength};
  test::InProcessReply reply{static_cast<uint8_t*>(call.back), call.backCapacity,
                             static_cast<uint8_t*>(call.output), call.outputCapacity, 0, 0};
  if (!slot.handler(slot.context, request, reply)) {
    SetLastError(reply.error != 0 ? reply.error : kErrorGenFailure);
    *succeeded = false;
    return true;
  }
  if (outputBytes != nullptr) {
    *outputBytes = reply.outputLength < call.outputCapacity ? reply.outputLength : call.outputCapacity;
  }
  *succeeded = true;
  return true;
}

bool RemoveIfInProcess(Handle device) {
  uint32_t index = 0;
  if (!SlotOf(device, &index)) return false;
  test::RemoveInProcessDevice(device);
  return true;
}

}  // namespace posix

namespace test {

std::uintptr_t InstallInProcessDevice(InProcessHandler handler, void* context) {
  if (handler == nullptr) return kInvalidHandle;
  std::lock_guard lock(g_slotsLock);
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].handler == nullptr) {
      g_slots[i] = Slot{handler, context};
      g_installed.fetch_add(1);
      return kHandleBase + i;
    }
  }
  return kInvalidHandle;
}

void RemoveInProcessDevice(std::uintptr_t handle) {
  uint32_t index = 0;
  if (!SlotOf(handle, &index)) return;
  std::lock_guard lock(g_slotsLock);
  if (g_slots[index].handler != nullptr) {
    g_slots[index] = Slot{};
    g_installed.fetch_sub(1);
  }
}

}  // namespace test
}  // namespace platform
