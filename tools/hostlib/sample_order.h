// Byte order of 16-bit samples for the formats that store them big-endian
// (PNG, PNM, PDF); rows come in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host {

// Copies `bytes` bytes of 16-bit host-order samples from `in` to `out` with
// each sample's high byte first. An odd last byte is left alone.
inline void SamplesToBigEndian16(const uint8_t* in, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t v;
    std::memcpy(&v, in + i, 2);
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v & 0xFF);
  }
}

}  // namespace host
