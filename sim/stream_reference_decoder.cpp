/*
 * Rebuilds one compressed plane line: a raw first sample, then for each later sample a category
 * code and its extra bits, added to a running value, and last the padding and end marker. One
 * BitReader carries the position through all these steps, so they must run in stream order. A read
 * past the end makes the whole decode return 0, though samples decoded before it have already been
 * stored.
 */
#include "sim/stream_reference_decoder.h"

namespace sim {

namespace {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Bit(uint32_t& bit) {
    if (position_ >= size_ * 8) return false;
    bit = (data_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return true;
  }
  bool Bits(int count, uint32_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t bit = 0;
      // The bits read before the end stay consumed, so a caller has to give up rather than retry.
      if (!Bit(bit)) return false;
      value = (value << 1) | bit;
    }
    return true;
  }
  size_t position() const { return position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Reads one category code word.
bool ReadCategory(BitReader& reader, int& category) {
  uint32_t a = 0, b = 0;
  if (!reader.Bit(a) || !reader.Bit(b)) return false;
  if (a == 0) {
    category = static_cast<int>(b);  // 00 is 0, 01 is 1
    return true;
  }
  if (b == 0) {
    category = 2;  // 10
    return true;
  }
  // 11 followed by more 1-bits up to a 0: 110 is 3 ... ten 1-bits and a 0 is 11;
  // eleven 1-bits are 12.
  int ones = 2;
  for (;;) {
    uint32_t bit = 0;
    if (!reader.Bit(bit)) return false;
    if (bit == 0) {
      category = ones + 1;
      return true;
    }
    ++ones;
    // The longest code has no closing 0, so the loop must stop at the eleventh 1-bit or it would
    // eat into the extra bits.
    if (ones == 11) {
      category = 12;
      return true;
    }
  }
}

}  // namespace

size_t DecodeLineBitByBit(const uint8_t* data, size_t size, int count, bool twelveBit,
                          uint32_t* samples) {
  BitReader reader(data, size);
  uint32_t previous = 0;
  if (!reader.Bits(twelveBit ? 12 : 8, previous)) return 0;
  if (count > 0) samples[0] = previous;
  for (int i = 1; i < count; ++i) {
    int category = 0;
    if (!ReadCategory(reader, category)) return 0;
    int32_t difference = 0;
    if (category > 0) {
      uint32_t extra = 0;
      if (!reader.Bits(category, extra)) return 0;
      // A leading 1 marks a positive difference. In category 3, extra bits 101 give 5, while 010
      // give 2 - 7 = -5.
      difference = (extra >> (category - 1)) != 0
                       ? static_cast<int32_t>(extra)
                       : static_cast<int32_t>(extra) - ((1 << category) - 1);
    }
    // Unsigned wrap-around makes adding a negative difference work; the sum is not masked to the
    // sample width.
    previous += static_cast<uint32_t>(difference);
    samples[i] = previous;
  }
  // Padding: 1-bits to the byte boundary.
  while (reader.position() % 8 != 0) {
    uint32_t bit = 0;
    if (!reader.Bit(bit) || bit != 1) return 0;
  }
  uint32_t marker = 0;
  if (!reader.Bits(8, marker) || marker != 0xFF) return 0;
  return reader.position() / 8;
}

}  // namespace sim
