// The three transport back ends behind transport.h, one per access method,
// and the failure rules the two caller-handle methods share.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

// Turns the last error code of a failed system call into the operation's
// 1/0, the way the still-image and bulk paths report it: the code is made an
// HRESULT (0x80070000 | (e & 0xFFFF) for e above 0, else e) and the result is
// 1 when that value is not negative. Every real error code thus gives 0; a
// failure reported with code 0 gives 1.
uint32_t ResultFromLastError(uint32_t lastError);

// A failed call on the caller's handle: the handle becomes invalid (it is not
// closed, it stays registered) and the pending transport error is raised.
void FailCallerHandle(Transport& transport);

// True when the caller's handle is usable; otherwise raises the pending
// transport error, so the operation fails without calling the driver.
bool CallerHandleUsable(Transport& transport);

namespace port_protocol {
inline constexpr uint8_t kSetupPort = 0x82;
inline constexpr uint8_t kAddressPort = 0x83;
inline constexpr uint8_t kDataInPort = 0x84;
inline constexpr uint8_t kDataOutPort = 0x85;
inline constexpr uint8_t kControlPort = 0x87;
inline constexpr uint8_t kWakePort = 0x88;
// ControlPort values: address or write phase, read phase.
inline constexpr uint8_t kControlAddress = 0x14;
inline constexpr uint8_t kControlRead = 0x34;

// One byte to a port. Returns the 1/0 of the call.
uint32_t WritePort(Transport& transport, uint8_t port, uint8_t value);

void WriteRegister(Transport& transport, uint8_t reg, uint8_t value);
uint8_t ReadRegister(Transport& transport, uint8_t reg);
uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length, uint8_t transferMode);
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length);
void SelectRegister(Transport& transport, uint8_t reg);
}  // namespace port_protocol

namespace handle_ioctl {
void WriteRegister(Transport& transport, uint8_t reg, uint8_t value);
uint8_t ReadRegister(Transport& transport, uint8_t reg);
uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length);
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length);
void Reset(Transport& transport);
}  // namespace handle_ioctl

namespace vxd_ioctl {
void WriteRegister(Transport& transport, uint8_t reg, uint8_t value);
uint8_t ReadRegister(Transport& transport, uint8_t reg);
uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length);
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length);
void Reset(Transport& transport);
}  // namespace vxd_ioctl

}  // namespace zelto
