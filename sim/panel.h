// The front panel: register 46 (number buttons), 60 (two-digit display) and
// 61 (up/down buttons and LED bits). For now a plain store of the three
// registers; button presses are injected by setting the stored bits.
#pragma once

#include <cstdint>

namespace sim {

class Panel {
 public:
  static constexpr uint8_t kNumberButtonsRegister = 46;
  static constexpr uint8_t kDisplayRegister = 60;
  static constexpr uint8_t kUpDownRegister = 61;

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  uint8_t numberButtons = 0;
  uint8_t display = 0;
  uint8_t upDown = 0;
};

}  // namespace sim
