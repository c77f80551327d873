// Access-method selection and the channel's lifetime.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelto {

// Private control codes of the library's own drivers.
inline constexpr uint32_t kReadRegisterIoctl = 0x8001;
inline constexpr uint32_t kWriteRegisterIoctl = 0x8002;
inline constexpr uint32_t kResetIoctl = 0x8003;
inline constexpr uint32_t kBulkReadIoctl = 0x8004;
inline constexpr uint32_t kBulkWriteIoctl = 0x8005;
inline constexpr uint32_t kStatusIoctl = 0x8007;
// A status query answering this tells the VxD method to skip the operation.
inline constexpr uint32_t kVxdStatusSkip = 6;

inline constexpr const char* kVxdDevicePath = "\\\\.\\Zeltop.vxd";
inline constexpr const char* kChannelMutexName = "MUTEXTEST";

struct ChannelState {
  platform::Handle vxdHandle;     // kept for the life of the process once open
  platform::Handle channelMutex;  // null when not held
  platform::Handle callerHandle;  // the host's handle, never closed by us
  uint16_t handleType;
  uint32_t handleRegistered;
  uint32_t accessMethod;
};
extern ChannelState g_channel;

uint32_t OpenChannel(uint64_t* openState);
uint32_t CloseChannel();
uint32_t CallerHandlePresent(uint64_t* out);
void ResetChannel();

}  // namespace zelto
