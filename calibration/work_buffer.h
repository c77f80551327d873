// The 1 MiB work buffer slot shared by the calibration capture and a running
// scan. The scan session owns the slot; a capture is handed it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelto {

inline constexpr uint32_t kWorkBufferBytes = 1u << 20;

struct WorkBuffer {
  void* memory = nullptr;  // null when absent
};

// Allocates the work buffer into its slot if absent; returns it or null.
inline void* AcquireWorkBuffer(WorkBuffer& slot) {
  if (slot.memory == nullptr) slot.memory = platform::AllocatePages(kWorkBufferBytes);
  return slot.memory;
}

inline void FreeWorkBuffer(WorkBuffer& slot) {
  if (slot.memory != nullptr) {
    platform::FreePages(slot.memory);
    slot.memory = nullptr;
  }
}

}  // namespace zelto
