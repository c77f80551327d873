// In-process devices (platform/in_process_device.h): a handle whose device
// calls a function of this process serves in the caller's thread, with no
// socket and no copy of the data.
#include "platform/in_process_device.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {

constexpr uint32_t kSlots = kMaxInProcessDevices;
static_assert((kSlots & (kSlots - 1)) == 0, "the slot is the handle's low bits");
// A handle: this tag in the top 16 bits (far above any descriptor, and never
// all ones, so the socket path rejects it as a handle), the slot in the low
// bits, and between them the slot's generation, so that a removed handle
// never reaches a later device of the same slot.
constexpr Handle kTag = 0x5A;
constexpr int kTagShift = 48;
constexpr int kSlotBits = 3;
constexpr Handle kGenerationMask = (Handle{1} << (kTagShift - kSlotBits)) - 1;

struct Slot {
  InProcessHandler handler = nullptr;
  void* context = nullptr;
  Handle handle = 0;         // the installed device's handle
  Handle generation = 0;     // of the last device installed here
  uint32_t calls = 0;        // calls inside the handler now
};

std::mutex g_slotsLock;
std::condition_variable g_slotIdle;  // a slot's calls fell to 0
Slot g_slots[kSlots];
std::atomic<uint32_t> g_installed{0};
// Calls this thread is making inside each slot's handler (a handler that
// removes its own device must not wait for itself).
thread_local uint32_t t_inside[kSlots];

bool SlotOf(Handle device, uint32_t* index) {
  if ((device >> kTagShift) != kTag) return false;
  *index = static_cast<uint32_t>(device & (kSlots - 1));
  return true;
}

// Leaves a slot's handler, also when the handler throws.
struct CallScope {
  uint32_t index;
  ~CallScope() {
    --t_inside[index];
    std::lock_guard lock(g_slotsLock);
    if (--g_slots[index].calls == 0) g_slotIdle.notify_all();
  }
};

}  // namespace

namespace posix {

bool ServeInProcess(Handle device, const InProcessCall& call, uint32_t* outputBytes, bool* succeeded) {
  if (g_installed.load(std::memory_order_relaxed) == 0) return false;
  uint32_t index = 0;
  if (!SlotOf(device, &index)) return false;
  if (outputBytes != nullptr) *outputBytes = 0;
  InProcessHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(g_slotsLock);
    Slot& slot = g_slots[index];
    if (slot.handler != nullptr && slot.handle == device) {
      handler = slot.handler;
      context = slot.context;
      ++slot.calls;
    }
  }
  if (handler == nullptr) {
    SetLastError(kErrorInvalidHandle);
    *succeeded = false;
    return true;
  }
  ++t_inside[index];
  CallScope scope{index};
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
  InProcessRequest request{call.op, call.code, call.capacity, payload, payloadLength};
  InProcessReply reply{static_cast<uint8_t*>(call.back), call.backCapacity,
                       static_cast<uint8_t*>(call.output), call.outputCapacity, 0, 0};
  if (!handler(context, request, reply)) {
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
  RemoveInProcessDevice(device);
  return true;
}

}  // namespace posix

std::uintptr_t InstallInProcessDevice(InProcessHandler handler, void* context) {
  if (handler == nullptr) return kInvalidHandle;
  std::lock_guard lock(g_slotsLock);
  for (uint32_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    // A slot whose removed device still has calls inside is not free yet.
    if (slot.handler != nullptr || slot.calls != 0) continue;
    slot.generation = (slot.generation + 1) & kGenerationMask;
    if (slot.generation == 0) slot.generation = 1;
    slot.handler = handler;
    slot.context = context;
    slot.handle = kTag << kTagShift | slot.generation << kSlotBits | i;
    g_installed.fetch_add(1);
    return slot.handle;
  }
  return kInvalidHandle;
}

void RemoveInProcessDevice(std::uintptr_t handle) {
  uint32_t index = 0;
  if (!SlotOf(handle, &index)) return;
  std::unique_lock lock(g_slotsLock);
  Slot& slot = g_slots[index];
  if (slot.handler == nullptr || slot.handle != handle) return;
  slot.handler = nullptr;
  slot.context = nullptr;
  g_installed.fetch_sub(1);
  g_slotIdle.wait(lock, [&] { return slot.calls <= t_inside[index]; });
}

}  // namespace platform
