// Constants of the device channel: the frames a platform layer sends to a
// kernel-driver stand-in, the control codes, the still-image ports and the
// Win32 error codes the simulated drivers answer with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Frame operations.
inline constexpr uint8_t kOpControl = 1;  // DeviceIoControl
inline constexpr uint8_t kOpRead = 2;     // ReadFile
inline constexpr uint8_t kOpWrite = 3;    // WriteFile
inline constexpr uint8_t kOpFlush = 4;    // FlushFileBuffers
inline constexpr uint8_t kOpSession = 5;  // session query, answered by the daemon itself

// A request frame: u32 size | u8 op | u32 code | u32 capacity | payload.
// A reply frame:   u32 size | u8 ok | u32 error | u32 backLength | back | output.
// Both sizes count the bytes after the size word.
inline constexpr size_t kFrameHeaderBytes = 9;
// Upper bounds the server accepts; anything larger drops the connection. The
// largest transfer the library makes is well below 2 MiB.
inline constexpr size_t kMaxPayloadBytes = 16u << 20;
inline constexpr size_t kMaxCapacityBytes = 16u << 20;

// Still-image USB driver register requests.
inline constexpr uint32_t kIoctlWriteRegisters = 0x80002010;
inline constexpr uint32_t kIoctlReadRegisters = 0x8000200C;

// Private control codes of the scanner's own drivers.
inline constexpr uint32_t kReadRegisterIoctl = 0x8001;
inline constexpr uint32_t kWriteRegisterIoctl = 0x8002;
inline constexpr uint32_t kResetIoctl = 0x8003;
inline constexpr uint32_t kBulkReadIoctl = 0x8004;
inline constexpr uint32_t kBulkWriteIoctl = 0x8005;
inline constexpr uint32_t kStatusIoctl = 0x8007;

// Still-image ports.
inline constexpr uint8_t kSetupPort = 0x82;
inline constexpr uint8_t kAddressPort = 0x83;
inline constexpr uint8_t kDataInPort = 0x84;
inline constexpr uint8_t kDataOutPort = 0x85;
inline constexpr uint8_t kControlPort = 0x87;
inline constexpr uint8_t kWakePort = 0x88;
inline constexpr uint8_t kControlAddressPhase = 0x14;
inline constexpr uint8_t kControlReadPhase = 0x34;

// The longest bulk transfer one set-up block may announce.
inline constexpr uint32_t kMaxPortBulkBytes = 61440;

// The wake-up bytes that must reach the wake port before any other port.
inline constexpr uint8_t kWakeSequence[12] = {0xA0, 0xA8, 0x50, 0x58, 0x90, 0x98,
                                              0xC0, 0xC8, 0x90, 0x98, 0xE0, 0xE8};

// The VxD status that tells the library to skip its operation.
inline constexpr uint32_t kStatusSkip = 6;

// Win32 error codes.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;

// The three kernel-driver endpoints.
enum class EndpointKind : uint8_t {
  StillImage = 1,    // the operating system's still-image driver: port protocol
  PrivateIoctl = 2,  // a driver behind the host's handle taking the private codes
  Vxd = 3,           // the Windows 95 VxD: private codes plus the status query
};

const char* EndpointName(EndpointKind kind);

}  // namespace sim
