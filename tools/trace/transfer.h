// One USB transfer as a trace holds it: what the host asked (set-up packet,
// OUT data, the length it asked for) and what came back (status, IN data,
// the length moved), with the time of its submission and of its completion.
// Recordings of ours, Linux usbmon captures and Windows USBPcap captures all
// come down to a list of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trace {

enum class TransferType : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct Transfer {
  TransferType type = TransferType::Control;
  uint8_t endpoint = 0;  // bit 7 set for IN
  uint8_t device = 0;    // the device's address on its bus
  uint16_t bus = 0;
  bool hasSetup = false;
  uint8_t setup[8] = {};  // control transfers: bmRequestType, bRequest, wValue, wIndex, wLength
  uint32_t requested = 0;  // bytes asked for (the URB's buffer length; wLength on control)
  std::vector<uint8_t> out;  // OUT data, as submitted
  std::vector<uint8_t> in;   // IN data, as completed
  uint32_t actual = 0;       // bytes moved (IN: may exceed `in` when a capture truncated them)
  bool complete = false;     // a completion was recorded
  int32_t status = 0;        // 0, or a negative errno as usbmon reports it (-EPIPE a stall)
  uint64_t submitUs = 0;     // microseconds since the epoch
  uint64_t completeUs = 0;
  uint32_t frame = 0;        // the capture's frame number of the submission (1-based)
  std::string comment;       // a note the recorder attached

  bool In() const { return (endpoint & 0x80) != 0; }
  uint8_t RequestType() const { return setup[0]; }
  uint8_t Request() const { return setup[1]; }
  uint16_t Value() const { return static_cast<uint16_t>(setup[2] | setup[3] << 8); }
  uint16_t Index() const { return static_cast<uint16_t>(setup[4] | setup[5] << 8); }
  uint16_t Length() const { return static_cast<uint16_t>(setup[6] | setup[7] << 8); }
};

// Fills a set-up packet (little-endian words, as on the wire).
void SetSetup(Transfer* transfer, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length);

// usbmon's status values (negative errno) for the failures a device call
// knows, and back; an unknown Win32 code becomes -EPROTO.
int32_t StatusOfWin32Error(uint32_t error);
uint32_t Win32ErrorOfStatus(int32_t status);

}  // namespace trace
