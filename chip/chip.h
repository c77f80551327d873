// Everything the chip layer owns: the byte shadows of the shared registers,
// the chip-level scan description and the controller variant, over the
// transport the chip is reached through.
#pragma once

#include <cstdint>

#include "chip/scan_settings.h"
#include "transport/transport.h"

namespace zelto {

// Byte shadows of the shared registers 1, 2, 3 and 6: the library never
// reads them back to change a bit, except register 3's hardware bits.
struct RegisterShadow {
  uint8_t reg1;
  uint8_t reg2;
  uint8_t reg3;
  uint8_t reg6;
};

struct Chip {
  Transport& transport;
  RegisterShadow shadow{0x03, 0xA0, 0x05, 0x01};  // the values at load; never reset
  ScanSettings settings{};
  uint32_t controllerVariant = 0;  // 1 or 2, probed at every first open
};

// Probes the controller variant into chip.controllerVariant: register 7
// keeps a written value on variant 1 controllers only; its old value is
// written back.
void ProbeControllerVariant(Chip& chip);

}  // namespace zelto
