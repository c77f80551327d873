// The transport: the channel to the controller chosen at open, the five
// operations over it and the pending transport error they raise.
//
// The operations never return an error code: a failure on the caller's
// handle invalidates the handle and raises the pending transport error,
// which the export running at the time reports.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelto {

enum AccessMethod : uint32_t {
  PortProtocol = 1,  // caller's handle to the still-image USB driver
  HandleIoctl = 2,   // caller's handle to a driver taking the private codes
  VxdIoctl = 3,      // the library's own VxD handle, inside the named mutex
};

// The largest bulk transfer on PortProtocol.
inline constexpr uint32_t kMaxPortBulk = 61440;

struct ChannelState {
  platform::Handle vxdHandle;     // kept for the life of the process once open
  platform::Handle channelMutex;  // null when not held
  platform::Handle callerHandle;  // the host's handle, never closed by us
  uint16_t handleType;
  uint32_t handleRegistered;
  uint32_t accessMethod;
  // Set when a call on the VxD handle failed: the next open opens it anew.
  bool vxdHandleFailed = false;
};

// Everything the transport owns.
struct Transport {
  ChannelState channel{
      platform::kInvalidHandle,  // vxdHandle
      platform::kNullHandle,     // channelMutex
      platform::kInvalidHandle,  // callerHandle
      1,                         // handleType
      0,                         // handleRegistered
      PortProtocol,              // accessMethod
  };
  uint32_t pendingError = 0;  // 0, or 1 after an unreported transport failure
};

inline void RaiseTransportError(Transport& transport) { transport.pendingError = 1; }
inline bool TransportErrorPending(const Transport& transport) { return transport.pendingError != 0; }

void WriteRegister(Transport& transport, uint8_t reg, uint8_t value);
uint8_t ReadRegister(Transport& transport, uint8_t reg);
uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length, uint8_t transferMode);
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length);
void SelectRegister(Transport& transport, uint8_t reg);

inline AccessMethod GetAccessMethod(const Transport& transport) {
  return static_cast<AccessMethod>(transport.channel.accessMethod);
}

}  // namespace zelto
