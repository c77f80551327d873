/*
 * Sends each register or bulk operation to the backend named by the channel's access method, which
 * is looked up on every call. It also holds the failure handling shared by the two backends that
 * use the host's handle.
 */
#include "transport/transport.h"

#include "transport/backends.h"
#include "transport/channel.h"

namespace zelto {

// Only a last error of 0 gives 1: 1167 becomes 0x8007048F, negative as a signed value, so 0.
uint32_t ResultFromLastError(uint32_t lastError) {
  const uint32_t hresult = lastError > 0 ? (0x80070000u | (lastError & 0xFFFFu)) : lastError;
  return static_cast<int32_t>(hresult) >= 0 ? 1 : 0;
}

// The handle is dropped, not closed, because the host owns it. handleRegistered stays set, so
// CloseChannel leaves the error pending.
void FailCallerHandle(Transport& transport) {
  transport.channel.callerHandle = platform::kInvalidHandle;
  RaiseTransportError(transport);
}

// Raises the error again on each refused call, even if it was cleared since the handle failed.
bool CallerHandleUsable(Transport& transport) {
  if (transport.channel.callerHandle != platform::kInvalidHandle) return true;
  RaiseTransportError(transport);
  return false;
}

void WriteRegister(Transport& transport, uint8_t reg, uint8_t value) {
  switch (GetAccessMethod(transport)) {
    case PortProtocol: port_protocol::WriteRegister(transport, reg, value); return;
    case HandleIoctl: handle_ioctl::WriteRegister(transport, reg, value); return;
    case VxdIoctl: vxd_ioctl::WriteRegister(transport, reg, value); return;
  }
}

// A failed data read gives 0xFF on PortProtocol but 0 on HandleIoctl; only the pending error tells
// either from a real value.
uint8_t ReadRegister(Transport& transport, uint8_t reg) {
  switch (GetAccessMethod(transport)) {
    case PortProtocol: return port_protocol::ReadRegister(transport, reg);
    case HandleIoctl: return handle_ioctl::ReadRegister(transport, reg);
    case VxdIoctl: return vxd_ioctl::ReadRegister(transport, reg);
  }
  // Reached only if accessMethod holds none of the three enum values.
  return 0;
}

uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length, uint8_t transferMode) {
  switch (GetAccessMethod(transport)) {
    case PortProtocol: return port_protocol::BulkRead(transport, buffer, length, transferMode);
    // The private codes carry no transfer mode.
    case HandleIoctl: return handle_ioctl::BulkRead(transport, buffer, length);
    case VxdIoctl: return vxd_ioctl::BulkRead(transport, buffer, length);
  }
  return 0;
}

// HandleIoctl returns 1 even on failure, so check the pending error too.
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length) {
  switch (GetAccessMethod(transport)) {
    case PortProtocol: return port_protocol::BulkWrite(transport, buffer, length);
    case HandleIoctl: return handle_ioctl::BulkWrite(transport, buffer, length);
    case VxdIoctl: return vxd_ioctl::BulkWrite(transport, buffer, length);
  }
  return 0;
}

void SelectRegister(Transport& transport, uint8_t reg) {
  // Only the port protocol has an address phase without a data phase.
  if (GetAccessMethod(transport) == PortProtocol) port_protocol::SelectRegister(transport, reg);
}

}  // namespace zelto
