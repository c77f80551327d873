// The data block through which the image stream is pulled, and the 1 MiB
// work buffer slot shared by the calibration capture and a running scan.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelto {

struct DataBlock {
  platform::GlobalMemory memory;
  uint8_t* data;      // locked pointer, null when no block is held
  uint32_t blockSize;
  uint32_t blockPos;  // next byte to hand out; blockSize means empty
};
extern DataBlock g_dataBlock;

uint32_t AllocateDataBlock(uint32_t pixels, uint32_t bytes, uint8_t lineArt);
void ReleaseDataBlock();

inline constexpr uint32_t kWorkBufferBytes = 1u << 20;
// The work buffer slot: null when absent.
extern void* g_workBuffer;
// Allocates the work buffer into its slot if absent; returns it or null.
void* AcquireWorkBuffer();
void FreeWorkBuffer();

}  // namespace zelto
