#include "scan/data_block.h"

#include "chip/register_helpers.h"
#include "transport/transport.h"

namespace zelto {

DataBlock g_dataBlock{};
void* g_workBuffer = nullptr;

namespace {

// Register 32 counts the lines the controller holds for the host; a refill
// waits until four are buffered.
constexpr uint8_t kBufferedLinesRegister = 32;
constexpr uint8_t kBufferedLinesForRefill = 4;

bool EnoughBuffered(uint8_t value) { return value >= kBufferedLinesForRefill; }

test::BlockSource g_blockSource = nullptr;

uint32_t FillFromDevice(uint8_t* block, uint32_t size) {
  if (GetAccessMethod() != PortProtocol) {
    if (!PollRegister(kBufferedLinesRegister, EnoughBuffered)) return 0;
  }
  // The whole block counts as delivered; only success or failure is used.
  return BulkRead(block, size, 0) != 0 ? 1 : 0;
}

}  // namespace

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
  // No block: every fetch must refill, and a refill without a block fails.
  g_dataBlock.blockSize = 0;
  g_dataBlock.blockPos = 0;
}

uint32_t RefillDataBlock() {
  DataBlock& block = g_dataBlock;
  if (block.data == nullptr || block.blockSize == 0) return 0;
  const uint32_t filled = g_blockSource != nullptr ? g_blockSource(block.data, block.blockSize)
                                                   : FillFromDevice(block.data, block.blockSize);
  if (filled == 0) return 0;
  block.blockPos = 0;
  return 1;
}

RefilledBlock RefillAt(uint32_t position) {
  g_dataBlock.blockPos = position;
  if (RefillDataBlock() == 0) return {nullptr, 0, false};
  return {g_dataBlock.data, g_dataBlock.blockSize, true};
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

namespace test {
void SetBlockSource(BlockSource source) { g_blockSource = source; }
}  // namespace test

}  // namespace zelto
