#include "sim/stream_encoder.h"

#include <bit>
#include <cstdlib>

namespace sim {

namespace {

// Code words of categories 0 to 12, right-aligned, and their lengths.
struct CodeWord {
  uint16_t bits;
  uint8_t length;
};
constexpr CodeWord kCodeWords[13] = {
    {0x000, 2},  {0x001, 2},  {0x002, 2},  {0x006, 3},  {0x00E, 4},   {0x01E, 5},  {0x03E, 6},
    {0x07E, 7},  {0x0FE, 8},  {0x1FE, 9},  {0x3FE, 10}, {0x7FE, 11},  {0x7FF, 11},
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  void Put(uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      current_ = static_cast<uint8_t>((current_ << 1) | ((bits >> i) & 1u));
      if (++filled_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        filled_ = 0;
      }
    }
  }

  // Pads the open byte with 1-bits.
  void PadWithOnes() {
    if (filled_ != 0) Put((1u << (8 - filled_)) - 1u, 8 - filled_);
  }

 private:
  std::vector<uint8_t>& out_;
  uint8_t current_ = 0;
  int filled_ = 0;
};

void AppendPlain12(std::vector<uint8_t>& out, const uint16_t* samples, int count) {
  if (count <= 0) return;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(count / 2) * 3 + (count % 2) * 2);
  uint8_t* b = out.data() + start;
  int i = 0;
  for (; i + 1 < count; i += 2, b += 3) {
    const uint32_t first = samples[i] & 0xFFFu;
    const uint32_t second = samples[i + 1] & 0xFFFu;
    b[0] = static_cast<uint8_t>(first >> 4);
    b[1] = static_cast<uint8_t>(((first & 0xFu) << 4) | (second >> 8));
    b[2] = static_cast<uint8_t>(second & 0xFFu);
  }
  if (i < count) {
    const uint32_t last = samples[i] & 0xFFFu;
    b[0] = static_cast<uint8_t>(last >> 4);
    b[1] = static_cast<uint8_t>((last & 0xFu) << 4);
  }
}

// Plain 12-bit a byte at a time, for the reference.
void AppendPlain12ByteByByte(std::vector<uint8_t>& out, const uint16_t* samples, int count) {
  int i = 0;
  for (; i + 1 < count; i += 2) {
    const uint32_t a = samples[i] & 0xFFFu;
    const uint32_t b = samples[i + 1] & 0xFFFu;
    out.push_back(static_cast<uint8_t>(a >> 4));
    out.push_back(static_cast<uint8_t>(((a & 0xFu) << 4) | (b >> 8)));
    out.push_back(static_cast<uint8_t>(b & 0xFFu));
  }
  if (i < count) {
    const uint32_t a = samples[i] & 0xFFFu;
    out.push_back(static_cast<uint8_t>(a >> 4));
    out.push_back(static_cast<uint8_t>((a & 0xFu) << 4));
  }
}

void AppendCompressedBitByBit(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                      bool twelveBit) {
  const uint32_t mask = twelveBit ? 0xFFFu : 0xFFu;
  BitWriter writer(out);
  // The first sample is sent whole, even for an empty line.
  int previous = count > 0 ? static_cast<int>(samples[0] & mask) : 0;
  writer.Put(static_cast<uint32_t>(previous), twelveBit ? 12 : 8);
  for (int i = 1; i < count; ++i) {
    const int sample = static_cast<int>(samples[i] & mask);
    const int difference = sample - previous;
    previous = sample;
    const int category = DifferenceCategory(difference);
    writer.Put(kCodeWords[category].bits, kCodeWords[category].length);
    if (category > 0) {
      // Negative differences are sent as their ones' complement in s bits.
      const uint32_t extra = difference > 0
                                 ? static_cast<uint32_t>(difference)
                                 : static_cast<uint32_t>(difference + (1 << category) - 1);
      writer.Put(extra, category);
    }
  }
  writer.PadWithOnes();
  out.push_back(0xFF);
}

// Collects code bits in a 64-bit word, most significant first, and stores
// them 32 at a time; the same bytes as BitWriter.
class WordWriter {
 public:
  explicit WordWriter(uint8_t* out) : out_(out) {}

  // `bits` holds exactly `length` bits, length <= 32. Stores four bytes at
  // every call (the caller leaves room for them) and keeps them once they
  // are whole, so that no branch depends on the data.
  void Put(uint32_t bits, int length) {
    bits_ = (bits_ << length) | bits;
    filled_ += length;
    const int whole = filled_ >= 32 ? 32 : 0;
    filled_ -= whole;
    const uint32_t word = static_cast<uint32_t>(bits_ >> filled_);
    out_[0] = static_cast<uint8_t>(word >> 24);
    out_[1] = static_cast<uint8_t>(word >> 16);
    out_[2] = static_cast<uint8_t>(word >> 8);
    out_[3] = static_cast<uint8_t>(word);
    out_ += whole / 8;
  }

  // Pads the open byte with 1-bits and stores what is left; returns the end
  // of what was written.
  uint8_t* Finish() {
    if (filled_ % 8 != 0) {
      const int pad = 8 - filled_ % 8;
      bits_ = (bits_ << pad) | ((1u << pad) - 1u);
      filled_ += pad;
    }
    while (filled_ > 0) {
      filled_ -= 8;
      *out_++ = static_cast<uint8_t>(bits_ >> filled_);
    }
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t bits_ = 0;
  int filled_ = 0;
};

int Category(int difference) {
  const unsigned magnitude = static_cast<unsigned>(difference < 0 ? -difference : difference);
  return std::bit_width(magnitude);
}

void AppendCompressed(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                      bool twelveBit) {
  const uint32_t mask = twelveBit ? 0xFFFu : 0xFFu;
  // At most 11 code bits and 12 extra bits a sample, the first sample, the
  // padding and the marker, and the four bytes Put may store past the end.
  const size_t start = out.size();
  out.resize(start + 4 * static_cast<size_t>(count > 0 ? count : 0) + 8);
  WordWriter writer(out.data() + start);
  int previous = count > 0 ? static_cast<int>(samples[0] & mask) : 0;
  writer.Put(static_cast<uint32_t>(previous), twelveBit ? 12 : 8);
  for (int i = 1; i < count; ++i) {
    const int sample = static_cast<int>(samples[i] & mask);
    const int difference = sample - previous;
    previous = sample;
    const int category = Category(difference);
    const CodeWord code = kCodeWords[category];
    // Negative differences are sent as their ones' complement in s bits.
    const int negative = difference >> 31;  // all ones below zero
    const uint32_t extra = static_cast<uint32_t>(difference + (negative & ((1 << category) - 1)));
    writer.Put((uint32_t{code.bits} << category) | extra, code.length + category);
  }
  uint8_t* end = writer.Finish();
  *end++ = 0xFF;
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

int DifferenceCategory(int difference) {
  int magnitude = std::abs(difference);
  int category = 0;
  while (magnitude != 0) {
    ++category;
    magnitude >>= 1;
  }
  return category;
}

void AppendLine(std::vector<uint8_t>& out, const uint16_t* samples, int count, LineFormat format) {
  switch (format) {
    case LineFormat::Plain8: {
      const size_t start = out.size();
      out.resize(start + static_cast<size_t>(count > 0 ? count : 0));
      for (int i = 0; i < count; ++i) out[start + i] = static_cast<uint8_t>(samples[i] & 0xFFu);
      return;
    }
    case LineFormat::Plain12:
      AppendPlain12(out, samples, count);
      return;
    case LineFormat::Compressed8:
      AppendCompressed(out, samples, count, false);
      return;
    case LineFormat::Compressed12:
      AppendCompressed(out, samples, count, true);
      return;
  }
}

void AppendLineBitByBit(std::vector<uint8_t>& out, const uint16_t* samples, int count,
                        LineFormat format) {
  switch (format) {
    case LineFormat::Plain8:
      for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(samples[i] & 0xFFu));
      return;
    case LineFormat::Plain12:
      AppendPlain12ByteByByte(out, samples, count);
      return;
    case LineFormat::Compressed8:
      AppendCompressedBitByBit(out, samples, count, false);
      return;
    case LineFormat::Compressed12:
      AppendCompressedBitByBit(out, samples, count, true);
      return;
  }
}

std::vector<uint8_t> EncodeLine(const uint16_t* samples, int count, LineFormat format) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(count > 0 ? count : 0) * 2 + 4);
  AppendLine(out, samples, count, format);
  return out;
}

}  // namespace sim
