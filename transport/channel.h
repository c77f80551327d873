// Access-method selection and the channel's lifetime.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/transport.h"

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

// Chooses the access method for the operating system and opens the channel.
// Returns 1 with *openState 1 (the library's VxD) or 2 (a caller's handle),
// or 0 when no channel can be had.
uint32_t OpenChannel(Transport& transport, uint64_t* openState);
uint32_t CloseChannel(Transport& transport);
uint32_t CallerHandlePresent(const Transport& transport, uint64_t* out);
void ResetChannel(Transport& transport);

// The host lends its handle (LD_SetIOHandle): refused with 0 while another
// is registered; an invalid handle is accepted (1) and changes nothing.
int32_t RegisterCallerHandle(Transport& transport, platform::Handle handle, uint16_t type);
// The host takes its handle back (LD_ClearIOHandle).
void ClearCallerHandle(Transport& transport);

}  // namespace zelto
