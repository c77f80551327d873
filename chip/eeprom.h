// Word operations on the scanner's serial EEPROM: 16-bit words behind
// registers 56 to 59 (chip/registers.h).
#pragma once

#include <cstdint>

#include "transport/transport.h"

namespace zelto {

inline constexpr uint8_t kEepromCommandRead = 1;
inline constexpr uint8_t kEepromCommandWrite = 2;
inline constexpr uint8_t kEepromCommandPrepareWrite = 3;

// No open check: the NVRAM exports and the reference calibration use them
// alike. Every wait on register 59 is bounded by PollRegister; a wait that
// ends without the controller's answer raises the pending transport error
// (so the export reports code 1), abandons the operation and returns 0. A
// read that fails that way stores 0xFFFF, the value of an erased word, which
// callers already treat as unusable. Otherwise both return 1.
uint32_t EepromWriteWord(Transport& transport, uint8_t address, uint16_t word);
uint32_t EepromReadWord(Transport& transport, uint8_t address, uint16_t* word);

}  // namespace zelto
