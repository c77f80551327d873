/*
 * Owns the memory block through which the image stream is read, and refills it from the device.
 * Allocation marks the block empty, so the first byte fetch already triggers a refill, and a
 * refill replaces the whole contents before rewinding blockPos to 0. Readers therefore have to use
 * up the block before asking for another, and allocation has to come before the first read.
 */
#include "scan/data_block.h"

#include "chip/register_helpers.h"
#include "chip/registers.h"
#include "transport/transport.h"

namespace zelto {

namespace {

// A refill waits until four lines are buffered.
constexpr uint8_t kBufferedLinesForRefill = 4;

bool EnoughBuffered(uint8_t value) { return value >= kBufferedLinesForRefill; }

#if ZELTO_TEST_SEAMS
test::BlockSource blockSource = nullptr;
#endif

uint32_t FillFromDevice(Transport& transport, uint8_t* block, uint32_t size) {
  if (GetAccessMethod(transport) != PortProtocol) {
    if (!PollRegister(transport, reg::kBufferedLines, EnoughBuffered)) return 0;
  }
  // The whole block counts as delivered; only success or failure is used.
  return BulkRead(transport, block, size, 0) != 0 ? 1 : 0;
}

}  // namespace

uint32_t AllocateDataBlock(ImageStream& stream, uint32_t pixels, uint32_t bytes, uint8_t lineArt) {
  DataBlock& block = stream.block;
  const bool port = GetAccessMethod(stream.transport) == PortProtocol;
  uint32_t size = port ? kMaxPortBulk : (lineArt == 1 ? bytes : pixels);
  // Has to come before the sizes are set, because releasing zeroes blockSize and blockPos.
  ReleaseDataBlock(block);
  block.blockSize = size;
  block.blockPos = size;
  block.memory = platform::GlobalAllocateZeroed(size);
  block.data = block.memory != 0
                         ? static_cast<uint8_t*>(platform::GlobalLockMemory(block.memory))
                         : nullptr;
  // A handle that could not be locked is freed here, since ReleaseDataBlock frees nothing when
  // data is null.
  if (block.data == nullptr && block.memory != 0) {
    platform::GlobalFreeMemory(block.memory);
    block.memory = 0;
  }
  return block.data != nullptr ? 1 : 0;
}

void ReleaseDataBlock(DataBlock& block) {
  if (block.data != nullptr) {
    platform::GlobalMemory memory = platform::GlobalHandleOf(block.data);
    platform::GlobalUnlockMemory(memory);
    platform::GlobalFreeMemory(memory);
    block.data = nullptr;
    block.memory = 0;
  }
  // No block: every fetch must refill, and a refill without a block fails.
  block.blockSize = 0;
  block.blockPos = 0;
}

uint32_t RefillDataBlock(ImageStream& stream) {
  DataBlock& block = stream.block;
  // A zero size must fail too: counted as success, it would leave blockPos at blockSize and
  // ReadDataByte would read past the block.
  if (block.data == nullptr || block.blockSize == 0) return 0;
#if ZELTO_TEST_SEAMS
  const uint32_t filled = blockSource != nullptr ? blockSource(block.data, block.blockSize)
                                                   : FillFromDevice(stream.transport, block.data, block.blockSize);
#else
  const uint32_t filled = FillFromDevice(stream.transport, block.data, block.blockSize);
#endif
  if (filled == 0) return 0;
  block.blockPos = 0;
  return 1;
}

// The position is stored first, so after a failed refill the block still shows where the cursor
// stood.
RefilledBlock RefillAt(ImageStream& stream, uint32_t position) {
  DataBlock& block = stream.block;
  block.blockPos = position;
  if (RefillDataBlock(stream) == 0) return {nullptr, 0, false};
  return {block.data, block.blockSize, true};
}

#if ZELTO_TEST_SEAMS
namespace test {
void SetBlockSource(BlockSource source) { blockSource = source; }
}  // namespace test
#endif

}  // namespace zelto
