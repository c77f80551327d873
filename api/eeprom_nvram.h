// Word operations on the scanner's serial EEPROM (16-bit words behind
// registers 56 to 59) and the 60-byte NVRAM window over EEPROM words 18 to 47.
#pragma once

#include <cstdint>

namespace zelto {

// EEPROM access registers.
inline constexpr uint8_t kEepromAddressRegister = 56;
inline constexpr uint8_t kEepromDataLowRegister = 57;
inline constexpr uint8_t kEepromDataHighRegister = 58;
// Written: a command. Read: the status, non-zero once a command is accepted;
// after a write, bit 0x02 (done) or bit 0x08 ends the wait.
inline constexpr uint8_t kEepromCommandRegister = 59;
inline constexpr uint8_t kEepromCommandRead = 1;
inline constexpr uint8_t kEepromCommandWrite = 2;
inline constexpr uint8_t kEepromCommandPrepareWrite = 3;

// The NVRAM window: byte k is the low (even k) or high (odd k) byte of
// EEPROM word kNvramFirstWord + k / 2.
inline constexpr uint32_t kNvramBytes = 60;
inline constexpr uint8_t kNvramFirstWord = 18;

// The word operations. No open check: callers outside the exports (the
// reference search) use them directly. Every wait on register 59 is bounded
// by PollRegister; a wait that ends without the controller's answer raises
// the pending transport error (so the export reports code 1), abandons the
// operation and returns 0. A read that fails that way stores 0xFFFF, the
// value of an erased word, which callers already treat as unusable.
// Otherwise both return 1.
uint32_t EepromWriteWord(uint8_t address, uint16_t word);
uint32_t EepromReadWord(uint8_t address, uint16_t* word);

}  // namespace zelto
