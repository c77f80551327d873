// The data block through which the image stream is pulled, and the byte
// fetch.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

struct DataBlock {
  platform::GlobalMemory memory;
  uint8_t* data;      // locked pointer, null when no block is held
  uint32_t blockSize;
  uint32_t blockPos;  // next byte to hand out; blockSize means empty
};

// The image stream: the scan's data block, refilled over the transport.
struct ImageStream {
  DataBlock& block;
  Transport& transport;
};

// Size: 61440 bytes on PortProtocol; otherwise `bytes` for line art and
// `pixels` for grey and colour. Returns 1 when the block is held, else 0
// (and no block is held).
uint32_t AllocateDataBlock(ImageStream& stream, uint32_t pixels, uint32_t bytes, uint8_t lineArt);
void ReleaseDataBlock(DataBlock& block);

// Refills the empty data block from the stream: waits until register 32
// reports at least 4 (not on PortProtocol), bounded like every status poll,
// then bulk-reads the whole block and sets blockPos to 0. Returns 0 when the
// wait ended without the status, the transfer failed or no block is held;
// blockPos is then unchanged.
uint32_t RefillDataBlock(ImageStream& stream);

// The next byte of the stream.
inline uint32_t ReadDataByte(ImageStream& stream, uint8_t* out) {
  DataBlock& block = stream.block;
  if (block.blockPos >= block.blockSize) {
    if (RefillDataBlock(stream) == 0) return 0;
  }
  *out = block.data[block.blockPos++];
  return 1;
}

// The result of a refill for the hot loops, by value so that a cursor's
// state never has its address taken and stays in registers.
struct RefilledBlock {
  const uint8_t* data;
  uint32_t size;
  bool ok;
};
// Records `position` as the block's read position, refills, and on success
// returns the block (read position 0).
RefilledBlock RefillAt(ImageStream& stream, uint32_t position);

// The byte fetch of the hot loops: the block state in locals, written back
// before every refill and at Commit().
class StreamCursor {
 public:
  explicit StreamCursor(ImageStream& stream)
      : stream_(stream),
        data_(stream.block.data),
        pos_(stream.block.blockPos),
        size_(stream.block.blockSize) {}

  // Fetches the next byte into `out`; false when a refill failed.
  bool Next(uint32_t& out) {
    if (pos_ >= size_) [[unlikely]] {
      const RefilledBlock block = RefillAt(stream_, pos_);
      if (!block.ok) return false;
      data_ = block.data;
      size_ = block.size;
      pos_ = 0;
    }
    out = data_[pos_++];
    return true;
  }
  // Steps back over `count` bytes fetched from the current block.
  void StepBack(uint32_t count) {
    if (count <= pos_) pos_ -= count;
  }
  uint32_t Available() const { return pos_ < size_ ? size_ - pos_ : 0; }
  const uint8_t* Position() const { return data_ + pos_; }
  void Skip(uint32_t count) { pos_ += count; }
  void Commit() { stream_.block.blockPos = pos_; }

 private:
  ImageStream& stream_;
  const uint8_t* data_;
  uint32_t pos_;
  uint32_t size_;
};

namespace test {
// Replaces the device side of the refill (the status wait and the bulk read)
// with `source`, which fills `size` bytes of `block` and returns 1, or returns
// 0 for a failed transfer. Null restores the device. Only in the tests' core
// (built with ZELTO_TEST_SEAMS, as the seams of platform/test_seams.h are).
using BlockSource = uint32_t (*)(uint8_t* block, uint32_t size);
void SetBlockSource(BlockSource source);
}  // namespace test

}  // namespace zelto
