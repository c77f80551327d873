// The NVRAM and EEPROM exports with arbitrary arguments against the
// simulated scanner: offsets, counts (any 32-bit pattern), null pointers and
// data. The caller's buffer is exactly as long as the count it states (or
// 64 bytes when the count is absurd), so any access past it is caught. A
// call that succeeds must be a request inside the 60-byte window, and what
// a successful write stored must read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/sim_session.h"
#include "zeltold.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool InsideWindow(uint32_t offset, uint32_t count) {
  return count >= 1 && count <= 60 && offset <= 59 && offset + count <= 60;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelto::fuzz::SimSession session;
  const uint8_t* end = data + size;
  // Records of 10 bytes: kind, flags, offset (4), count (4); data follows
  // from the rest of the input.
  while (end - data >= 10) {
    const uint8_t kind = data[0];
    const uint8_t flags = data[1];
    uint32_t offset = U32(data + 2);
    uint32_t count = U32(data + 6);
    data += 10;
    if (flags & 1) count &= 0x3F;  // mostly plausible counts
    if (flags & 2) offset &= 0x3F;
    const size_t length = count <= 64 ? count : 64;
    std::vector<uint8_t> buffer(length);
    for (size_t i = 0; i < length && data < end; ++i) buffer[i] = *data++;
    uint8_t* pointer = (flags & 4) ? nullptr : (length > 0 ? buffer.data() : nullptr);
    uint32_t* countPointer = (flags & 8) ? nullptr : &count;
    const uint32_t asked = count;

    switch (kind % 3) {
      case 0: {
        const int32_t result = WriteNVRAM(pointer, offset, countPointer);
        if (result == 1) {
          Check(countPointer != nullptr && pointer != nullptr && InsideWindow(offset, asked));
          std::vector<uint8_t> back(asked);
          uint32_t n = asked;
          Check(ReadNVRAM(back.data(), offset, &n) == 1 && n == asked);
          Check(std::memcmp(back.data(), buffer.data(), asked) == 0);
        }
        break;
      }
      case 1: {
        const int32_t result = ReadNVRAM(pointer, offset, countPointer);
        if (result == 1) {
          Check(countPointer != nullptr && pointer != nullptr && InsideWindow(offset, asked));
          Check(count == asked);
        }
        break;
      }
      case 2: {
        uint16_t word = static_cast<uint16_t>(offset >> 8);
        const uint8_t address = static_cast<uint8_t>(offset);
        const uint32_t direction = (flags & 16) ? count : (flags & 32 ? 1 : 2);
        const int32_t result = LD_EEPROMControl(address, (flags & 4) ? nullptr : &word, direction);
        if (result == 1 && direction == 1 && !(flags & 4)) {
          uint16_t back = static_cast<uint16_t>(~word);
          Check(LD_EEPROMControl(address, &back, 2) == 1);
          Check(back == word);
        }
        break;
      }
    }
  }
  // The scanner stays usable: no argument may have broken the channel.
  uint8_t probe[2];
  uint32_t n = 2;
  Check(ReadNVRAM(probe, 0, &n) == 1);
  return 0;
}
