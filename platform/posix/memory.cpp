// Page-granular memory, movable global memory and the allocation seams.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/test_seams.h"

namespace platform {
namespace {

#if ZELTO_TEST_SEAMS
std::atomic<uint32_t> g_allocationCount{0};
std::atomic<uint32_t> g_failCountdown{0};  // 0 = no failure planned
std::atomic<int64_t> g_liveAllocations{0};
#endif

// Mappings by base address, so FreePages knows their length and refuses a
// pointer it never handed out.
std::mutex g_pagesLock;
// Created on first use and never deleted, so pages can still be freed while static objects are
// being destroyed. Callers hold g_pagesLock while they use the map.
std::unordered_map<void*, std::size_t>& PageMappings() {
  static auto* mappings = new std::unordered_map<void*, std::size_t>();
  return *mappings;
}

// Movable blocks. The handle is the address of its entry, known only while
// the entry is in the table; the block itself never moves.
struct GlobalBlock {
  void* data;
  uint32_t lockCount;
};
std::mutex g_globalLock;
// Finds a block from its data address. It holds the same entries as BlocksByHandle, so both maps
// change together under g_globalLock.
std::unordered_map<const void*, GlobalBlock*>& BlocksByData() {
  static auto* blocks = new std::unordered_map<const void*, GlobalBlock*>();
  return *blocks;
}
std::unordered_map<GlobalMemory, GlobalBlock*>& BlocksByHandle() {
  static auto* blocks = new std::unordered_map<GlobalMemory, GlobalBlock*>();
  return *blocks;
}

// Needs g_globalLock held. The handle serves only as a search key and is not dereferenced, so a
// stale or invented one gives null instead of a read of freed memory.
GlobalBlock* FindBlock(GlobalMemory memory) {
  auto found = BlocksByHandle().find(memory);
  return found != BlocksByHandle().end() ? found->second : nullptr;
}

}  // namespace

namespace posix {

#if ZELTO_TEST_SEAMS
bool CountAllocation() {
  g_allocationCount.fetch_add(1);
  uint32_t countdown = g_failCountdown.load();
  while (countdown != 0) {
    // A failed exchange reloads the countdown, so concurrent callers each take a different step.
    // From 3, the calls see 3, 2 and 1 and return true, true and false; the countdown then rests
    // at 0 and later calls succeed.
    if (g_failCountdown.compare_exchange_weak(countdown, countdown - 1)) return countdown != 1;
  }
  return true;
}

void NoteAllocationHeld() { g_liveAllocations.fetch_add(1); }
void NoteAllocationReleased() { g_liveAllocations.fetch_sub(1); }
#else
// The shipped library counts nothing and fails no allocation on purpose.
bool CountAllocation() { return true; }
void NoteAllocationHeld() {}
void NoteAllocationReleased() {}
#endif

}  // namespace posix

void* AllocatePages(std::size_t bytes) {
  // Comes before the argument check, so a zero-byte request is counted and uses up a step of a
  // planned failure too.
  if (!posix::CountAllocation()) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  if (bytes == 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Keeps the rounding below from wrapping round to a tiny length.
  if (bytes > SIZE_MAX - page) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 / 4096 = 2 pages, so
  // 8192.
  std::size_t length = (bytes + page - 1) / page * page;
  // Anonymous mappings come zero-filled.
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(g_pagesLock);
    PageMappings()[block] = length;
  }
  posix::NoteAllocationHeld();
  return block;
}

void FreePages(void* block) {
  if (block == nullptr) return;
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> guard(g_pagesLock);
    auto found = PageMappings().find(block);
    if (found == PageMappings().end()) {
      SetLastError(kErrorInvalidParameter);
      return;
    }
    length = found->second;
    // The entry goes before the unmapping. Once munmap returns, another thread may be given the
    // same address, and a later erase would remove that thread's new entry.
    PageMappings().erase(found);
  }
  munmap(block, length);
  posix::NoteAllocationReleased();
}

GlobalMemory GlobalAllocateZeroed(std::size_t bytes) {
  if (!posix::CountAllocation()) {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  // A zero-byte request still gets a block of its own, so its handle is unique.
  void* data = ::operator new(bytes != 0 ? bytes : 1, std::nothrow);
  auto* block = new (std::nothrow) GlobalBlock{data, 0};
  // Either allocation may have failed alone; deleting a null pointer does nothing, so one path
  // cleans up both cases.
  if (data == nullptr || block == nullptr) {
    ::operator delete(data);
    delete block;
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  std::memset(data, 0, bytes);
  GlobalMemory handle = reinterpret_cast<GlobalMemory>(block);
  {
    std::lock_guard<std::mutex> guard(g_globalLock);
    BlocksByData()[data] = block;
    BlocksByHandle()[handle] = block;
  }
  posix::NoteAllocationHeld();
  return handle;
}

void* GlobalLockMemory(GlobalMemory memory) {
  std::lock_guard<std::mutex> guard(g_globalLock);
  GlobalBlock* block = FindBlock(memory);
  if (block == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  ++block->lockCount;
  return block->data;
}

bool GlobalUnlockMemory(GlobalMemory memory) {
  std::lock_guard<std::mutex> guard(g_globalLock);
  GlobalBlock* block = FindBlock(memory);
  if (block == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (block->lockCount == 0) {
    SetLastError(kErrorNotLocked);
    return false;
  }
  // As in Win32, releasing the last lock returns false with the error code cleared to 0; that code
  // is what tells it from a real failure. With two locks held, the first unlock returns true and
  // the second false.
  if (--block->lockCount == 0) {
    SetLastError(0);
    return false;
  }
  return true;
}

GlobalMemory GlobalHandleOf(const void* pointer) {
  std::lock_guard<std::mutex> guard(g_globalLock);
  // Matches only the start of a block; a pointer into its middle is not found.
  auto found = BlocksByData().find(pointer);
  if (found == BlocksByData().end()) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return reinterpret_cast<GlobalMemory>(found->second);
}

void GlobalFreeMemory(GlobalMemory memory) {
  if (memory == 0) return;
  GlobalBlock* block = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_globalLock);
    block = FindBlock(memory);
    if (block == nullptr) {
      SetLastError(kErrorInvalidHandle);
      return;
    }
    BlocksByHandle().erase(memory);
    BlocksByData().erase(block->data);
  }
  ::operator delete(block->data);
  delete block;
  posix::NoteAllocationReleased();
}

#if ZELTO_TEST_SEAMS
namespace test {

// With n = 1 the very next allocation fails; 0 cancels a planned failure.
void FailAllocationAt(uint32_t n) { g_failCountdown.store(n); }
uint32_t AllocationCount() { return g_allocationCount.load(); }
void ResetAllocationCount() { g_allocationCount.store(0); }
int64_t LiveAllocations() { return g_liveAllocations.load(); }

}  // namespace test
#endif

}  // namespace platform
