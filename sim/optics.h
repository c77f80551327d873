// Lamp, sensor, calibration strip and the document on the glass. For now it
// only follows the lamp: register 3 bit 0x01 is the lamp switch (the engine
// owns register 3; this unit watches it).
#pragma once

#include <cstdint>

namespace sim {

class Optics {
 public:
  static constexpr uint8_t kLampBit = 0x01;  // register 3

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  bool lampOn() const { return lampOn_; }

 private:
  bool lampOn_ = false;
};

}  // namespace sim
