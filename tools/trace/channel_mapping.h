// How each device call of the library looks on the USB wire, so that every
// host records one format and a replay can compare a call with a recording.
//
// Still-image handles (the operating system's still-image USB driver, which
// the USB relay stands in for):
//   IOCTL_WRITE_REGISTERS  control OUT, bmRequestType 0x40, bRequest 0x04 when
//                          the block's length is above 1 else 0x0C, wValue the
//                          block's offset, wIndex its index, the data
//   IOCTL_READ_REGISTERS   control IN, bmRequestType 0xC0, the same bRequest,
//                          wValue and wIndex; the bytes read
//   ReadFile / WriteFile   bulk IN (endpoint 0x81) / bulk OUT (0x02)
//   FlushFileBuffers       nothing on the wire, nothing recorded
//
// The private control codes (the private-code driver and the VxD) are a
// vendor-defined encapsulation: no specific driver fixes how they travel, so
// they are recorded as the interface-directed vendor requests a driver of
// that design would send, which keeps them apart from the still-image ones:
//   BulkReadIoctl (0x8004)   bulk IN of the buffer's length; the data is
//                            what the driver filled in
//   BulkWriteIoctl (0x8005)  bulk OUT of the buffer
//   any other code C         control transfer, bmRequestType 0xC1 (IN) when
//                            the call has an output buffer, else 0x41 (OUT);
//                            bRequest the code's low byte, wValue and wIndex
//                            the low 16 bits of the first and second input
//                            words (register number and value), wLength the
//                            output buffer's length; the output bytes as IN
//                            data. A register read is 0xC1/0x01, a write
//                            0xC1/0x02, the reset 0x41/0x03, the VxD's status
//                            query 0xC1/0x07.
#pragma once

#include <cstdint>

#include "platform/in_process_device.h"
#include "tools/trace/transfer.h"

namespace trace {

inline constexpr uint8_t kOpControl = 1;
inline constexpr uint8_t kOpRead = 2;
inline constexpr uint8_t kOpWrite = 3;
inline constexpr uint8_t kOpFlush = 4;

inline constexpr uint32_t kIoctlWriteRegisters = 0x80002010;
inline constexpr uint32_t kIoctlReadRegisters = 0x8000200C;
inline constexpr uint32_t kBulkReadIoctl = 0x8004;
inline constexpr uint32_t kBulkWriteIoctl = 0x8005;

inline constexpr uint8_t kStillImageOut = 0x40;  // vendor, device recipient
inline constexpr uint8_t kStillImageIn = 0xC0;
inline constexpr uint8_t kPrivateOut = 0x41;     // vendor, interface recipient
inline constexpr uint8_t kPrivateIn = 0xC1;

// The endpoints recorded for the simulated scanner's data pipes.
inline constexpr uint8_t kBulkInEndpoint = 0x81;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;

// The transfer a call asks for: type, endpoint, set-up, OUT data and the
// length asked. False for a call with no wire form (a flush) or one too
// malformed to have one (the driver refuses it anyway).
bool RequestTransfer(const platform::InProcessRequest& request, Transfer* transfer);

// Completes `transfer` with the call's outcome: status, IN data, length moved.
void AnswerTransfer(const platform::InProcessRequest& request, const platform::InProcessReply& reply,
                    bool succeeded, Transfer* transfer);

// Answers a call with a recorded transfer's outcome, as the driver did.
// False (the call fails with reply.error set) when the transfer failed.
bool ApplyAnswer(const Transfer& recorded, const platform::InProcessRequest& request,
                 platform::InProcessReply& reply);

}  // namespace trace
