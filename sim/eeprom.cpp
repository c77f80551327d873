#include "sim/eeprom.h"

namespace sim {

Eeprom::Eeprom() { words_.fill(0xFFFF); }  // an erased part reads all ones

bool Eeprom::OnWrite(uint8_t reg, uint8_t value) {
  if (reg < kAddressRegister || reg > kCommandRegister) return false;
  registers_[reg - kAddressRegister] = value;
  return true;
}

bool Eeprom::OnRead(uint8_t reg, uint8_t* value) {
  if (reg < kAddressRegister || reg > kCommandRegister) return false;
  *value = registers_[reg - kAddressRegister];
  return true;
}

}  // namespace sim
