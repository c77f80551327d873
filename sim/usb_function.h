// The simulated scanner's USB function: the still-image bridge as a USB
// device sees it. A vendor control transfer is a register request of the
// still-image driver (0x40 / 0xC0, bRequest 0x04 for more than one byte,
// else 0x0C, wValue = port, wIndex = index); bulk IN and OUT are ReadFile
// and WriteFile. Every transfer goes through the same still-image endpoint
// that serves the sockets, so a USB emulation in front of this reaches the
// same controller and port state machine. A request the bridge refuses is a
// stall, as the real function answers it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/endpoints.h"

namespace sim {

class UsbFunction {
 public:
  explicit UsbFunction(Device& device) : endpoint_(device) {}

  struct Completion {
    bool stall = false;
    size_t actual = 0;  // data bytes moved
  };

  // `setup` is the 8-byte set-up packet; `data` holds its wLength bytes (to
  // the device for OUT, filled for IN).
  Completion Control(const uint8_t* setup, uint8_t* data);
  Completion BulkIn(uint8_t* data, size_t length);
  Completion BulkOut(const uint8_t* data, size_t length);

 private:
  StillImageEndpoint endpoint_;
};

}  // namespace sim
