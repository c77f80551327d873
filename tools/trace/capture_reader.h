// Reading a USB capture into transfers: pcapng or classic pcap (either byte
// order, micro- or nanosecond time stamps), optionally gzip-compressed, with
// the Linux usbmon link types (220 and the older 189) or Windows USBPcap's
// (249). A truncated or malformed file is an error with a message naming
// the byte where it went wrong, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/trace/transfer.h"

namespace trace {

struct Capture {
  std::string format;       // "pcapng" or "pcap"
  uint32_t linkType = 0;
  std::vector<Transfer> transfers;  // in the order of their submission
  std::vector<std::string> notes;   // section comments and the comments of records
  bool cutShort = false;            // the recorder's size limit ended it
};

// The most a compressed capture may expand to.
inline constexpr size_t kMaxCaptureBytes = size_t{2} << 30;

// `maxBytes` bounds what a compressed capture may expand to.
bool ParseCapture(const uint8_t* data, size_t size, Capture* capture, std::string* error,
                  size_t maxBytes = kMaxCaptureBytes);
bool ReadCapture(const std::string& path, Capture* capture, std::string* error);

// The link type's name for messages: "usbmon", "USBPcap".
const char* LinkTypeName(uint32_t linkType);

}  // namespace trace
