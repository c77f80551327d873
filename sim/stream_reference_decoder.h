// A plain bit-by-bit decoder of one compressed plane line, written straight
// from the format: a reference for tests and the baseline of the decoder
// benchmark. It reads code words one bit at a time, skips the 1-bit padding
// and checks the end marker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Decodes `count` samples from `data` (`size` bytes) into `samples`.
// Returns the bytes the line took, end marker included, or 0 when the data
// ended early or the padding and marker were not as the encoder writes them.
size_t DecodeLineBitByBit(const uint8_t* data, size_t size, int count, bool twelveBit,
                          uint32_t* samples);

}  // namespace sim
