// The block and option numbers of pcapng and the link types a trace uses,
// as the IETF pcapng draft (draft-ietf-opsawg-pcapng) and the tcpdump.org
// link-type registry give them.
#pragma once

#include <cstdint>

namespace trace {

inline constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
inline constexpr uint32_t kBlockInterfaceDescription = 1;
inline constexpr uint32_t kBlockSimplePacket = 3;
inline constexpr uint32_t kBlockEnhancedPacket = 6;
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

inline constexpr uint16_t kOptionComment = 1;
inline constexpr uint16_t kOptionUserApplication = 4;   // section header
inline constexpr uint16_t kOptionInterfaceName = 2;     // interface description
inline constexpr uint16_t kOptionInterfaceDescription = 3;
inline constexpr uint16_t kOptionTimeResolution = 9;

inline constexpr uint32_t kLinkTypeUsbLinux = 189;         // 48-byte usbmon header
inline constexpr uint32_t kLinkTypeUsbPcap = 249;          // Windows USBPcap
inline constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;  // 64-byte usbmon header

inline constexpr uint32_t kUsbmonHeaderBytes = 64;
inline constexpr uint32_t kUsbmonShortHeaderBytes = 48;

}  // namespace trace
