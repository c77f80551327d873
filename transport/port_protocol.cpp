// The still-image USB driver's port protocol on the caller's handle.
//
// Commands are single-byte port writes and reads through the driver's two
// register requests, each with an IO_BLOCK naming the port; bulk data moves
// by ReadFile / WriteFile after an 8-byte set-up block on the set-up port.

#include "transport/backends.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto::port_protocol {

namespace {

// Sends `length` bytes to a port. Returns the 1/0 of the call.
uint32_t SendToPort(Transport& transport, uint8_t port, uint8_t* data, uint32_t length) {
  if (!CallerHandleUsable(transport)) return 0;
  platform::IoBlock block{port, length, data, 0, 0};
  if (platform::StillImageRegisters(transport.channel.callerHandle, platform::kIoctlWriteRegisters, &block,
                                    data, length, nullptr)) {
    return 1;
  }
  const uint32_t result = ResultFromLastError(platform::LastError());
  FailCallerHandle(transport);
  return result;
}

// Reads one byte from the data-in port; 0xFF when the read fails.
uint8_t ReadDataInPort(Transport& transport) {
  uint8_t value = 0xFF;
  if (!CallerHandleUsable(transport)) return 0xFF;
  platform::IoBlock block{kDataInPort, 1, &value, 0, 0};
  if (platform::StillImageRegisters(transport.channel.callerHandle, platform::kIoctlReadRegisters, &block,
                                    &value, 1, nullptr)) {
    return value;
  }
  FailCallerHandle(transport);
  return 0xFF;
}

// The 8-byte set-up block that announces every bulk transfer.
void FillSetupBlock(uint8_t (&block)[8], bool write, uint8_t transferMode, uint32_t length) {
  block[0] = write ? 0x01 : 0x00;
  block[1] = write ? 0x01 : 0x00;
  block[2] = write ? 0x00 : transferMode;
  block[3] = 0x00;
  block[4] = static_cast<uint8_t>(length);
  block[5] = static_cast<uint8_t>(length >> 8);
  block[6] = static_cast<uint8_t>(length >> 16);
  block[7] = static_cast<uint8_t>(length >> 24);
}

}  // namespace

uint32_t WritePort(Transport& transport, uint8_t port, uint8_t value) {
  return SendToPort(transport, port, &value, 1);
}

void WriteRegister(Transport& transport, uint8_t reg, uint8_t value) {
  WritePort(transport, kControlPort, kControlAddress);
  WritePort(transport, kAddressPort, reg);
  WritePort(transport, kControlPort, kControlAddress);
  WritePort(transport, kDataOutPort, value);
}

uint8_t ReadRegister(Transport& transport, uint8_t reg) {
  WritePort(transport, kControlPort, kControlAddress);
  WritePort(transport, kAddressPort, reg);
  WritePort(transport, kControlPort, kControlAddress);
  WritePort(transport, kControlPort, kControlRead);
  const uint8_t value = ReadDataInPort(transport);
  WritePort(transport, kControlPort, kControlAddress);
  return value;
}

void SelectRegister(Transport& transport, uint8_t reg) {
  WritePort(transport, kControlPort, kControlAddress);
  WritePort(transport, kAddressPort, reg);
}

// A transfer longer than the driver's limit moves exactly the limit and
// reports 0 even when it went through, so a caller that did not split its
// data sees that the rest was neither sent nor filled.
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length) {
  const uint32_t moved = length > kMaxPortBulk ? kMaxPortBulk : length;
  uint8_t setup[8];
  FillSetupBlock(setup, true, 0, moved);
  if (SendToPort(transport, kSetupPort, setup, sizeof setup) == 0) return 0;
  if (!CallerHandleUsable(transport)) return 0;
  // A failed flush only makes this transfer fail; it raises nothing.
  if (!platform::FlushDevice(transport.channel.callerHandle)) return 0;
  uint32_t written = 0;
  uint32_t result = 1;
  if (!platform::WriteDevice(transport.channel.callerHandle, buffer, moved, &written)) {
    result = ResultFromLastError(platform::LastError());
    FailCallerHandle(transport);
  }
  return moved == length ? result : 0;
}

uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length, uint8_t transferMode) {
  const uint32_t moved = length > kMaxPortBulk ? kMaxPortBulk : length;
  uint8_t setup[8];
  FillSetupBlock(setup, false, transferMode, moved);
  if (SendToPort(transport, kSetupPort, setup, sizeof setup) == 0) return 0;
  if (!CallerHandleUsable(transport)) return 0;
  uint32_t read = 0;
  uint32_t result = 1;
  if (!platform::ReadDevice(transport.channel.callerHandle, buffer, moved, &read)) {
    result = ResultFromLastError(platform::LastError());
    FailCallerHandle(transport);
    return moved == length ? result : 0;
  }
  // A short read is a failed transfer, unless the rest of the block comes
  // with further reads; the handle stays usable.
  auto* at = static_cast<uint8_t*>(buffer);
  while (read < moved) {
    uint32_t more = 0;
    if (!platform::ReadDevice(transport.channel.callerHandle, at + read, moved - read, &more) || more == 0) {
      return 0;
    }
    read += more;
  }
  return moved == length ? result : 0;
}

}  // namespace zelto::port_protocol
