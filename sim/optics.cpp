#include "sim/optics.h"

namespace sim {

bool Optics::OnWrite(uint8_t reg, uint8_t value) {
  if (reg == 3) lampOn_ = (value & kLampBit) != 0;
  return false;
}

bool Optics::OnRead(uint8_t, uint8_t*) { return false; }

}  // namespace sim
