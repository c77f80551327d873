#include "sim/panel.h"

namespace sim {

bool Panel::OnWrite(uint8_t reg, uint8_t value) {
  switch (reg) {
    case kNumberButtonsRegister: numberButtons = value; return true;
    case kDisplayRegister: display = value; return true;
    case kUpDownRegister: upDown = value; return true;
    default: return false;
  }
}

bool Panel::OnRead(uint8_t reg, uint8_t* value) {
  switch (reg) {
    case kNumberButtonsRegister: *value = numberButtons; return true;
    case kDisplayRegister: *value = display; return true;
    case kUpDownRegister: *value = upDown; return true;
    default: return false;
  }
}

}  // namespace sim
