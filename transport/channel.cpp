#include "transport/channel.h"

#include "transport/backends.h"
#include "transport/transport.h"

namespace zelto {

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

uint32_t CallerHandlePresent(const Transport& transport, uint64_t* out) {
  const ChannelState& channel = transport.channel;
  if (channel.callerHandle == platform::kInvalidHandle || channel.handleRegistered != 1) return 0;
  *out = channel.handleType;
  return 1;
}

void ResetChannel(Transport& transport) {
  switch (GetAccessMethod(transport)) {
    case PortProtocol:
      // A failed write raises the pending error; the rest are still sent
      // (and fail at once on the invalidated handle).
      for (uint8_t value : kWakeSequence)
        port_protocol::WritePort(transport, port_protocol::kWakePort, value);
      return;
    case HandleIoctl: handle_ioctl::Reset(transport); return;
    case VxdIoctl: vxd_ioctl::Reset(transport); return;
  }
}

uint32_t OpenChannel(Transport& transport, uint64_t* openState) {
  ChannelState& channel = transport.channel;
  switch (DetectOsClass()) {
    case kOsUnsupported: return 0;
    case kOsWindows95: {
      // A handle that failed a call may be a gone driver's: open anew.
      if (channel.vxdHandle != platform::kInvalidHandle && channel.vxdHandleFailed) {
        platform::CloseDevice(channel.vxdHandle);
        channel.vxdHandle = platform::kInvalidHandle;
      }
      if (channel.vxdHandle == platform::kInvalidHandle) {
        channel.vxdHandle = platform::OpenDevicePath(kVxdDevicePath, 0, 0, 0, kCreateDeleteOnClose);
        if (channel.vxdHandle == platform::kInvalidHandle) return 0;
        channel.vxdHandleFailed = false;
      }
      // Only reached with a mutex still held when the 8-bit open count has
      // wrapped over an open channel; do not leak the old handle then.
      if (channel.channelMutex != platform::kNullHandle) {
        platform::CloseNamedMutex(channel.channelMutex);
        channel.channelMutex = platform::kNullHandle;
      }
      channel.channelMutex = platform::CreateNamedMutex(kChannelMutexName);
      if (channel.channelMutex == platform::kNullHandle) return 0;
      channel.accessMethod = VxdIoctl;
      *openState = 1;
      ResetChannel(transport);
      if (channel.vxdHandleFailed && TransportErrorPending(transport) &&
          platform::LastError() == platform::kErrorDeviceNotConnected) {
        // The kept handle is no longer connected (a restarted driver or
        // daemon closed it): once more on a fresh handle.
        platform::CloseDevice(channel.vxdHandle);
        channel.vxdHandle = platform::OpenDevicePath(kVxdDevicePath, 0, 0, 0, kCreateDeleteOnClose);
        if (channel.vxdHandle == platform::kInvalidHandle) return 0;
        channel.vxdHandleFailed = false;
        transport.pendingError = 0;
        ResetChannel(transport);
      }
      return 1;
    }
    case kOsWindows98:
    case kOsWindowsNt5Plus: {
      // The check does not depend on which model of the family asks, so one
      // ask stands for the two the family's models would make.
      uint64_t type = 0;
      if (CallerHandlePresent(transport, &type) == 0) return 0;
      channel.accessMethod = type == 1 ? PortProtocol : HandleIoctl;
      *openState = 2;
      ResetChannel(transport);
      return 1;
    }
  }
  return 0;
}

uint32_t CloseChannel(Transport& transport) {
  ChannelState& channel = transport.channel;
  // A registered caller handle belongs to the host: its failures stay
  // pending for the host to see. Without one, nothing is left to report on.
  if (channel.accessMethod != VxdIoctl && channel.handleRegistered == 0) {
    transport.pendingError = 0;
  }
  if (channel.channelMutex != platform::kNullHandle) {
    platform::CloseNamedMutex(channel.channelMutex);
    channel.channelMutex = platform::kNullHandle;
  }
  return 1;
}

int32_t RegisterCallerHandle(Transport& transport, platform::Handle handle, uint16_t type) {
  ChannelState& channel = transport.channel;
  if (channel.callerHandle != platform::kInvalidHandle) return 0;
  if (handle == platform::kInvalidHandle) return 1;
  channel.callerHandle = handle;
  transport.pendingError = 0;
  channel.handleType = type;
  channel.handleRegistered = 1;
  return 1;
}

void ClearCallerHandle(Transport& transport) {
  ChannelState& channel = transport.channel;
  if (channel.handleRegistered == 1) {
    channel.callerHandle = platform::kInvalidHandle;
    channel.handleRegistered = 0;
  }
}

}  // namespace zelto
