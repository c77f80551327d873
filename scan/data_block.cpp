#include "scan/data_block.h"

#include "transport/transport.h"

namespace zelto {

DataBlock g_dataBlock{};
void* g_workBuffer = nullptr;

uint32_t AllocateDataBlock(uint32_t pixels, uint32_t bytes, uint8_t lineArt) {
  uint32_t size = (GetAccessMethod() == PortProtocol) ? kMaxPortBulk : (lineArt == 1 ? bytes : pixels);
  ReleaseDataBlock();
  g_dataBlock.blockSize = size;
  g_dataBlock.blockPos = size;
  g_dataBlock.memory = platform::GlobalAllocateZeroed(size);
  g_dataBlock.data = g_dataBlock.memory != 0
                         ? static_cast<uint8_t*>(platform::GlobalLockMemory(g_dataBlock.memory))
                         : nullptr;
  if (g_dataBlock.data == nullptr && g_dataBlock.memory != 0) {
    platform::GlobalFreeMemory(g_dataBlock.memory);
    g_dataBlock.memory = 0;
  }
  return g_dataBlock.data != nullptr ? 1 : 0;
}

void ReleaseDataBlock() {
  if (g_dataBlock.data != nullptr) {
    platform::GlobalMemory memory = platform::GlobalHandleOf(g_dataBlock.data);
    platform::GlobalUnlockMemory(memory);
    platform::GlobalFreeMemory(memory);
    g_dataBlock.data = nullptr;
    g_dataBlock.memory = 0;
  }
}

void* AcquireWorkBuffer() {
  if (g_workBuffer == nullptr) g_workBuffer = platform::AllocatePages(kWorkBufferBytes);
  return g_workBuffer;
}

void FreeWorkBuffer() {
  if (g_workBuffer != nullptr) {
    platform::FreePages(g_workBuffer);
    g_workBuffer = nullptr;
  }
}

}  // namespace zelto
