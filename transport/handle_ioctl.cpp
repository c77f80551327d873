// The private control codes on the caller's handle: each operation is one
// DeviceIoControl; a failed call invalidates the handle and raises the
// pending transport error.
#include "transport/backends.h"
#include "transport/channel.h"

namespace zelto::handle_ioctl {

namespace {

bool Control(Transport& transport, uint32_t code, void* input, uint32_t inputLength, void* output,
             uint32_t outputLength) {
  if (!CallerHandleUsable(transport)) return false;
  uint32_t returned = 0;
  if (platform::DeviceControl(transport.channel.callerHandle, code, input, inputLength, output,
                              outputLength, &returned)) {
    return true;
  }
  FailCallerHandle(transport);
  return false;
}

}  // namespace

void WriteRegister(Transport& transport, uint8_t reg, uint8_t value) {
  uint32_t input[2] = {reg, value};
  uint32_t output = 0;
  Control(transport, kWriteRegisterIoctl, input, sizeof input, &output, sizeof output);
}

uint8_t ReadRegister(Transport& transport, uint8_t reg) {
  uint32_t input = reg;
  uint32_t output = 0;
  if (!Control(transport, kReadRegisterIoctl, &input, sizeof input, &output, sizeof output)) return 0;
  return static_cast<uint8_t>(output & 0xFF);
}

// The driver fills the caller's buffer, handed in as the input buffer.
uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length) {
  uint32_t output = 0;
  return Control(transport, kBulkReadIoctl, buffer, length, &output, sizeof output) ? 1 : 0;
}

// Always 1: a failure shows only as the pending transport error.
uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length) {
  uint32_t output = 0;
  // The input buffer is only read by the driver for a write.
  Control(transport, kBulkWriteIoctl, const_cast<void*>(buffer), length, &output, sizeof output);
  return 1;
}

void Reset(Transport& transport) { Control(transport, kResetIoctl, nullptr, 0, nullptr, 0); }

}  // namespace zelto::handle_ioctl
