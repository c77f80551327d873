// Plain raw lines, the dispatch of ReadRawLine, and the plain 8-bit colour
// line read straight into byte planes.
#include <cstddef>
#include <cstring>

#include "scan/data_block.h"
#include "scan/line_acquisition.h"

namespace zelto {

namespace {

// Widens bytes to 32-bit samples. With 3 bytes left and 10 wanted, it copies 3, lets Next refill
// and deliver the fourth, then goes on with the new block.
uint32_t ReadPlain8(StreamCursor& stream, uint32_t* plane, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    // Whole runs from the block, then one fetch that may refill.
    const uint32_t run = stream.Available() < count - i ? stream.Available() : count - i;
    const uint8_t* source = stream.Position();
    uint32_t* target = plane + i;
    for (size_t k = 0; k < run; ++k) target[k] = source[k];
    stream.Skip(run);
    i += run;
    if (i < count) {
      uint32_t byte = 0;
      if (!stream.Next(byte)) return 0;
      plane[i++] = byte;
    }
  }
  return 1;
}

uint32_t ReadPlain12(StreamCursor& stream, uint32_t* plane, uint32_t count) {
  uint32_t i = 0;
  uint32_t b0 = 0, b1 = 0, b2 = 0;
  for (; i + 1 < count; i += 2) {
    if (!stream.Next(b0) || !stream.Next(b1) || !stream.Next(b2)) return 0;
    // Three bytes make two samples, high bits first: 0x12, 0x34, 0x56 give 0x123 and 0x456.
    plane[i] = b0 * 16 + (b1 >> 4);
    plane[i + 1] = (b1 & 0x0F) * 256 + b2;
  }
  if (i < count) {
    // An odd last sample takes two bytes; the second byte's low nibble is dropped.
    if (!stream.Next(b0) || !stream.Next(b1)) return 0;
    plane[i] = b0 * 16 + (b1 >> 4);
  }
  return 1;
}

// One plane: whole runs copied from the block, then one fetch that may
// refill, as the plain 8-bit reader of 32-bit planes does.
bool ReadPlaneBytes(StreamCursor& stream, uint8_t* plane, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    const uint32_t run = stream.Available() < count - i ? stream.Available() : count - i;
    if (run != 0) std::memcpy(plane + i, stream.Position(), run);
    stream.Skip(run);
    i += run;
    if (i < count) {
      uint32_t byte = 0;
      if (!stream.Next(byte)) return false;
      plane[i++] = static_cast<uint8_t>(byte);
    }
  }
  return true;
}

}  // namespace

uint32_t ReadRawLine(ImageStream& source, uint32_t kind, uint32_t* plane1, uint32_t* plane2,
                     uint32_t* plane3, int32_t pixelCount, uint32_t byteCount, uint8_t compressed,
                     uint8_t twelveBit) {
  uint32_t* planes[3] = {plane1, plane2, plane3};
  const uint32_t planeCount = kind == kRawColour ? 3 : 1;

  if (kind == kRawLineArt) {
    StreamCursor stream(source);
    const uint32_t ok = ReadPlain8(stream, plane1, byteCount);
    stream.Commit();
    return ok;
  }
  // The decoder takes the stream itself, so no cursor may be open here: its cached position would
  // go stale.
  if (compressed == 1) {
    for (uint32_t p = 0; p < planeCount; ++p)
      if (DecodeCompressedLine(source, planes[p], pixelCount, twelveBit) == 0) return 0;
    return 1;
  }
  // Besides skipping empty lines, this keeps a negative count from becoming a huge unsigned one.
  if (pixelCount <= 0) return 1;
  const uint32_t count = static_cast<uint32_t>(pixelCount);
  // One cursor serves all planes, which follow one another in the stream.
  StreamCursor stream(source);
  uint32_t ok = 1;
  for (uint32_t p = 0; p < planeCount && ok != 0; ++p)
    ok = twelveBit != 0 ? ReadPlain12(stream, planes[p], count) : ReadPlain8(stream, planes[p], count);
  // Runs after a failure too, so the block's position matches the bytes already taken.
  stream.Commit();
  return ok;
}

uint32_t ReadPlainColourBytes(ImageStream& source, uint8_t* red, uint8_t* green, uint8_t* blue, uint32_t pixels) {
  StreamCursor stream(source);
  const bool ok = ReadPlaneBytes(stream, red, pixels) && ReadPlaneBytes(stream, green, pixels) &&
                  ReadPlaneBytes(stream, blue, pixels);
  stream.Commit();
  return ok ? 1 : 0;
}

}  // namespace zelto
