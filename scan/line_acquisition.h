// Raw lines from the controller's image stream: plain 8-bit, plain 12-bit and
// the compressed difference format, in the controller's pixel order.
#pragma once

#include <cstdint>

#include "scan/data_block.h"

namespace zelto {

// Line kinds of ReadRawLine.
inline constexpr uint32_t kRawLineArt = 0;
inline constexpr uint32_t kRawGrey = 1;
inline constexpr uint32_t kRawColour = 2;

// Reads one raw line into the sample planes (plane2 and plane3 only for
// colour; each plane needs room for pixelCount + 5 samples, line art for
// byteCount). Returns 1 when the whole line was read, 0 when a refill failed.
uint32_t ReadRawLine(ImageStream& stream, uint32_t kind, uint32_t* plane1, uint32_t* plane2,
                     uint32_t* plane3, int32_t pixelCount, uint32_t byteCount, uint8_t compressed,
                     uint8_t twelveBit);

// Reads one raw colour line of a plain 8-bit stream into three byte planes
// of `pixels` bytes, red, green, blue, as ReadRawLine reads it (the same
// bytes, the same refills). Returns 1, or 0 when a refill failed.
uint32_t ReadPlainColourBytes(ImageStream& stream, uint8_t* red, uint8_t* green, uint8_t* blue,
                              uint32_t pixels);

// Decodes one compressed plane of one line, including its end marker
// (scan/compressed_line.h has the format). Returns 1, or 0 when a refill
// failed.
uint32_t DecodeCompressedLine(ImageStream& stream, uint32_t* plane, int32_t pixelCount,
                              uint8_t twelveBit);

}  // namespace zelto
