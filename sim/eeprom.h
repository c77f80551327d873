// The controller's serial EEPROM, reached through registers 56 (word
// address), 57 (low byte), 58 (high byte) and 59 (command and status).
// For now the four registers are a plain store: a command written to 59
// reads back as its own status, which the library's polls accept (3 and 1
// read non-zero, 2 has bit 0x02 set). The word array is here for the unit
// to grow into.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class Eeprom {
 public:
  static constexpr uint8_t kAddressRegister = 56;
  static constexpr uint8_t kLowRegister = 57;
  static constexpr uint8_t kHighRegister = 58;
  static constexpr uint8_t kCommandRegister = 59;

  Eeprom();

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  std::array<uint16_t, 256>& words() { return words_; }

 private:
  std::array<uint8_t, 4> registers_{};  // 56..59
  std::array<uint16_t, 256> words_{};
};

}  // namespace sim
