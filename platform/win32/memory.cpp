// Page-granular memory and movable global memory.
#include "platform/win32/win32_headers.h"

namespace platform {

void* AllocatePages(std::size_t bytes) {
  // Committed pages come zero-filled from the system.
  return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreePages(void* block) {
  if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

GlobalMemory GlobalAllocateZeroed(std::size_t bytes) {
  return reinterpret_cast<GlobalMemory>(::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes));
}

void* GlobalLockMemory(GlobalMemory memory) {
  return ::GlobalLock(reinterpret_cast<HGLOBAL>(memory));
}

// As GlobalUnlock: true while the block stays locked; false when this call
// released the last lock (last error 0) or the call failed.
bool GlobalUnlockMemory(GlobalMemory memory) {
  return ::GlobalUnlock(reinterpret_cast<HGLOBAL>(memory)) != FALSE;
}

GlobalMemory GlobalHandleOf(const void* pointer) {
  return reinterpret_cast<GlobalMemory>(::GlobalHandle(pointer));
}

void GlobalFreeMemory(GlobalMemory memory) {
  if (memory != 0) ::GlobalFree(reinterpret_cast<HGLOBAL>(memory));
}

}  // namespace platform
