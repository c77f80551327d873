#include "transport/transport.h"

#include "api/driver_state.h"
#include "transport/backends.h"
#include "transport/channel.h"

namespace zelto {

uint32_t ResultFromLastError(uint32_t lastError) {
  const uint32_t hresult = lastError > 0 ? (0x80070000u | (lastError & 0xFFFFu)) : lastError;
  return static_cast<int32_t>(hresult) >= 0 ? 1 : 0;
}

void FailCallerHandle() {
  g_channel.callerHandle = platform::kInvalidHandle;
  RaiseTransportError();
}

bool CallerHandleUsable() {
  if (g_channel.callerHandle != platform::kInvalidHandle) return true;
  RaiseTransportError();
  return false;
}

AccessMethod GetAccessMethod() { return static_cast<AccessMethod>(g_channel.accessMethod); }

void WriteRegister(uint8_t reg, uint8_t value) {
  switch (GetAccessMethod()) {
    case PortProtocol: port_protocol::WriteRegister(reg, value); return;
    case HandleIoctl: handle_ioctl::WriteRegister(reg, value); return;
    case VxdIoctl: vxd_ioctl::WriteRegister(reg, value); return;
  }
}

uint8_t ReadRegister(uint8_t reg) {
  switch (GetAccessMethod()) {
    case PortProtocol: return port_protocol::ReadRegister(reg);
    case HandleIoctl: return handle_ioctl::ReadRegister(reg);
    case VxdIoctl: return vxd_ioctl::ReadRegister(reg);
  }
  return 0;
}

uint32_t BulkRead(void* buffer, uint32_t length, uint8_t transferMode) {
  switch (GetAccessMethod()) {
    case PortProtocol: return port_protocol::BulkRead(buffer, length, transferMode);
    // The private codes carry no transfer mode.
    case HandleIoctl: return handle_ioctl::BulkRead(buffer, length);
    case VxdIoctl: return vxd_ioctl::BulkRead(buffer, length);
  }
  return 0;
}

uint32_t BulkWrite(const void* buffer, uint32_t length) {
  switch (GetAccessMethod()) {
    case PortProtocol: return port_protocol::BulkWrite(buffer, length);
    case HandleIoctl: return handle_ioctl::BulkWrite(buffer, length);
    case VxdIoctl: return vxd_ioctl::BulkWrite(buffer, length);
  }
  return 0;
}

void SelectRegister(uint8_t reg) {
  // Only the port protocol has an address phase without a data phase.
  if (GetAccessMethod() == PortProtocol) port_protocol::SelectRegister(reg);
}

}  // namespace zelto
