#include "api/eeprom_nvram.h"

#include <cstdint>

#include "api/export_patterns.h"
#include "api/library.h"
#include "chip/eeprom.h"
#include "zeltold.h"

namespace zelto {

namespace {

uint8_t NvramWord(uint32_t byteOffset) {
  return static_cast<uint8_t>(kNvramFirstWord + byteOffset / 2);
}

// Count from 1 to 60 (as a signed value), offset at most 59, and the request
// inside the window: a request running past byte 59 would reach EEPROM words
// the library gives no meaning.
bool NvramRequestValid(uint32_t offset, const uint32_t* count) {
  if (count == nullptr) return false;
  const int32_t n = static_cast<int32_t>(*count);
  if (n < 1 || n > static_cast<int32_t>(kNvramBytes)) return false;
  if (offset > kNvramBytes - 1) return false;
  return offset + static_cast<uint32_t>(n) <= kNvramBytes;
}

// One guarded step of an NVRAM export: the open check before the word
// operation, the fold right after it.
uint32_t ReadStep(uint8_t address, uint16_t* word) {
  return Guarded([&] { return static_cast<int32_t>(EepromReadWord(g_library.transport, address, word)); });
}
uint32_t WriteStep(uint8_t address, uint16_t word) {
  return Guarded([&] { return static_cast<int32_t>(EepromWriteWord(g_library.transport, address, word)); });
}

}  // namespace

}  // namespace zelto

using namespace zelto;

extern "C" ZELTO_API int32_t ZELTO_CALL LD_EEPROMControl(uint8_t address, uint16_t* word,
                                                         uint32_t direction) {
  // No word to move: refused like a bad NVRAM request, before any access.
  if (word == nullptr) return 0;
  return Guarded([&]() -> int32_t {
    if (direction == 1) return static_cast<int32_t>(EepromWriteWord(g_library.transport, address, *word));
    return static_cast<int32_t>(EepromReadWord(g_library.transport, address, word));
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL WriteNVRAM(const uint8_t* data, uint32_t offset,
                                                   uint32_t* count) {
  if (data == nullptr || !NvramRequestValid(offset, count)) return 0;
  const uint32_t n = *count;
  uint32_t done = 0;
  if (offset % 2 == 1) {
    uint16_t word = 0;
    if (ReadStep(NvramWord(offset), &word) == 0) return 0;
    word = static_cast<uint16_t>((word & 0x00FF) | (data[0] << 8));
    if (WriteStep(NvramWord(offset), word) == 0) return 0;
    done = 1;
  }
  for (; n - done >= 2; done += 2) {
    const uint16_t word = static_cast<uint16_t>(data[done] | (data[done + 1] << 8));
    if (WriteStep(NvramWord(offset + done), word) == 0) return 0;
  }
  if (done < n) {
    // The last byte is the low byte of its word.
    uint16_t word = 0;
    if (ReadStep(NvramWord(offset + done), &word) == 0) return 0;
    word = static_cast<uint16_t>((word & 0xFF00) | data[done]);
    if (WriteStep(NvramWord(offset + done), word) == 0) return 0;
  }
  return Fold(1);
}

extern "C" ZELTO_API int32_t ZELTO_CALL ReadNVRAM(uint8_t* data, uint32_t offset, uint32_t* count) {
  if (data == nullptr || !NvramRequestValid(offset, count)) return 0;
  const uint32_t n = *count;
  uint32_t done = 0;
  uint16_t word = 0;
  if (offset % 2 == 1) {
    if (ReadStep(NvramWord(offset), &word) == 0) return 0;
    data[0] = static_cast<uint8_t>(word >> 8);
    done = 1;
  }
  for (; n - done >= 2; done += 2) {
    if (ReadStep(NvramWord(offset + done), &word) == 0) return 0;
    data[done] = static_cast<uint8_t>(word & 0xFF);
    data[done + 1] = static_cast<uint8_t>(word >> 8);
  }
  if (done < n) {
    if (ReadStep(NvramWord(offset + done), &word) == 0) return 0;
    data[done] = static_cast<uint8_t>(word & 0xFF);
    done += 1;
  }
  *count = done;
  return Fold(1);
}
