#include "transport/channel.h"

#include "api/driver_state.h"
#include "zeltold.h"
#include "transport/backends.h"
#include "transport/transport.h"

namespace zelto {

ChannelState g_channel{
    platform::kInvalidHandle,  // vxdHandle
    platform::kNullHandle,     // channelMutex
    platform::kInvalidHandle,  // callerHandle
    1,                         // handleType
    0,                         // handleRegistered
    PortProtocol,              // accessMethod
};

namespace {

// What the operating-system version allows.
enum OsClass : uint32_t {
  kOsUnsupported = 0,
  kOsWindows95 = 1,       // the library opens its own VxD
  kOsWindows98 = 2,       // the host lends its handle
  kOsWindowsNt5Plus = 3,  // the host lends its handle
};

OsClass DetectOsClass() {
  platform::OsVersion version{};
  platform::GetOsVersion(&version);
  if (version.platformId == platform::kPlatformWin32Nt) {
    return version.major >= 5 ? kOsWindowsNt5Plus : kOsUnsupported;
  }
  if (version.platformId == platform::kPlatformWin32Windows) {
    const bool after95 = version.major > 4 || (version.major == 4 && version.minor > 0);
    return after95 ? kOsWindows98 : kOsWindows95;
  }
  return kOsUnsupported;
}

// The wake-up sequence that precedes any register access on the port protocol.
constexpr uint8_t kWakeSequence[12] = {0xA0, 0xA8, 0x50, 0x58, 0x90, 0x98,
                                       0xC0, 0xC8, 0x90, 0x98, 0xE0, 0xE8};

constexpr uint32_t kCreateDeleteOnClose = 0x04000000;

}  // namespace

uint32_t CallerHandlePresent(uint64_t* out) {
  if (g_channel.callerHandle == platform::kInvalidHandle || g_channel.handleRegistered != 1) return 0;
  *out = g_channel.handleType;
  return 1;
}

void ResetChannel() {
  switch (GetAccessMethod()) {
    case PortProtocol:
      // A failed write raises the pending error; the rest are still sent
      // (and fail at once on the invalidated handle).
      for (uint8_t value : kWakeSequence) port_protocol::WritePort(port_protocol::kWakePort, value);
      return;
    case HandleIoctl: handle_ioctl::Reset(); return;
    case VxdIoctl: vxd_ioctl::Reset(); return;
  }
}

uint32_t OpenChannel(uint64_t* openState) {
  switch (DetectOsClass()) {
    case kOsUnsupported: return 0;
    case kOsWindows95: {
      if (g_channel.vxdHandle == platform::kInvalidHandle) {
        g_channel.vxdHandle = platform::OpenDevicePath(kVxdDevicePath, 0, 0, 0, kCreateDeleteOnClose);
        if (g_channel.vxdHandle == platform::kInvalidHandle) return 0;
      }
      // Only reached with a mutex still held when the 8-bit open count has
      // wrapped over an open channel; do not leak the old handle then.
      if (g_channel.channelMutex != platform::kNullHandle) {
        platform::CloseNamedMutex(g_channel.channelMutex);
        g_channel.channelMutex = platform::kNullHandle;
      }
      g_channel.channelMutex = platform::CreateNamedMutex(kChannelMutexName);
      if (g_channel.channelMutex == platform::kNullHandle) return 0;
      g_channel.accessMethod = VxdIoctl;
      *openState = 1;
      ResetChannel();
      return 1;
    }
    case kOsWindows98:
    case kOsWindowsNt5Plus: {
      // The check does not depend on which model of the family asks, so one
      // ask stands for the two the family's models would make.
      uint64_t type = 0;
      if (CallerHandlePresent(&type) == 0) return 0;
      g_channel.accessMethod = type == 1 ? PortProtocol : HandleIoctl;
      *openState = 2;
      ResetChannel();
      return 1;
    }
  }
  return 0;
}

uint32_t CloseChannel() {
  // A registered caller handle belongs to the host: its failures stay
  // pending for the host to see. Without one, nothing is left to report on.
  if (g_channel.accessMethod != VxdIoctl && g_channel.handleRegistered == 0) {
    g_driver.pendingTransportError = 0;
  }
  if (g_channel.channelMutex != platform::kNullHandle) {
    platform::CloseNamedMutex(g_channel.channelMutex);
    g_channel.channelMutex = platform::kNullHandle;
  }
  return 1;
}

}  // namespace zelto

using zelto::g_channel;

extern "C" ZELTO_API int32_t ZELTO_CALL LD_SetIOHandle(void* handle, uint16_t type) {
  const auto value = reinterpret_cast<platform::Handle>(handle);
  if (g_channel.callerHandle != platform::kInvalidHandle) return 0;
  if (value == platform::kInvalidHandle) return 1;
  g_channel.callerHandle = value;
  zelto::g_driver.pendingTransportError = 0;
  g_channel.handleType = type;
  g_channel.handleRegistered = 1;
  return 1;
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_ClearIOHandle(void) {
  if (g_channel.handleRegistered == 1) {
    g_channel.callerHandle = platform::kInvalidHandle;
    g_channel.handleRegistered = 0;
  }
  return 1;
}
