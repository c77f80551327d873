// The 60-byte NVRAM window over EEPROM words 18 to 47: byte k is the low
// (even k) or high (odd k) byte of EEPROM word kNvramFirstWord + k / 2.
#pragma once

#include <cstdint>

namespace zelto {

inline constexpr uint32_t kNvramBytes = 60;
inline constexpr uint8_t kNvramFirstWord = 18;

}  // namespace zelto
