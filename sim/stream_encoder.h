// The controller's image stream, one line of one sample plane at a time.
//
// Pure functions: they know nothing of registers or the engine. The image
// stream producer calls them once per plane of every raw line (red, then
// green, then blue for colour; once for grey) and appends the bytes to the
// stream the host reads.
//
// Stream rules the controller follows (and the library relies on):
//  - Plain 8-bit: one byte per sample.
//  - Plain 12-bit: two samples in three bytes, b0 = s0 >> 4,
//    b1 = (s0 & 0xF) << 4 | s1 >> 8, b2 = s1 & 0xFF. An odd last sample takes
//    two bytes with the low nibble of the second byte 0. Every plane starts
//    on a fresh byte.
//  - Compressed: the first sample as a byte (8-bit) or as a byte and a high
//    nibble (12-bit), then each later sample as its difference from the one
//    before: a category code word followed by `category` extra bits, most
//    significant bit first (the chrominance DC difference code of JPEG, plus
//    eleven 1-bits for category 12). After the last code the final byte is
//    padded with 1-bits and the end marker 0xFF follows at once. The padding
//    and the marker hold at least eight 1-bits in a row, so a decoder that
//    reads a few bytes ahead never takes them for a code word of category 6
//    or less, and the marker is always the first whole byte after the last
//    code.
//  - Line art: the packed bytes as they are, never compressed.
// Samples are masked to the format's width (8 or 12 bits) before encoding.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class LineFormat : uint8_t {
  Plain8,
  Plain12,
  Compressed8,
  Compressed12,
};

// Appends one plane of one line (`count` samples) to `out`.
void AppendLine(std::vector<uint8_t>& out, const uint16_t* samples, int count, LineFormat format);

// The same, writing one bit at a time: the plain reference AppendLine is
// checked against.
void AppendLineBitByBit(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                        LineFormat format);

// The same, as a fresh vector.
std::vector<uint8_t> EncodeLine(const uint16_t* samples, int count, LineFormat format);

// Category of a difference: the number of bits of its magnitude (0 for 0).
int DifferenceCategory(int difference);

}  // namespace sim
