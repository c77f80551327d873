// The five transport operations over the channel chosen at open.
//
// They never return an error code: a failure on the caller's handle raises
// the pending transport error of the driver state and invalidates the handle.
#pragma once

#include <cstdint>

namespace zelto {

enum AccessMethod : uint32_t {
  PortProtocol = 1,  // caller's handle to the still-image USB driver
  HandleIoctl = 2,   // caller's handle to a driver taking the private codes
  VxdIoctl = 3,      // the library's own VxD handle, inside the named mutex
};

// The largest bulk transfer on PortProtocol.
inline constexpr uint32_t kMaxPortBulk = 61440;

void WriteRegister(uint8_t reg, uint8_t value);
uint8_t ReadRegister(uint8_t reg);
uint32_t BulkRead(void* buffer, uint32_t length, uint8_t transferMode);
uint32_t BulkWrite(const void* buffer, uint32_t length);
void SelectRegister(uint8_t reg);

AccessMethod GetAccessMethod();

}  // namespace zelto
