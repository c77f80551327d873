// The library's own VxD on Windows 95: the private control codes, each
// operation preceded by a status query and held inside the system-wide named
// mutex, so that several processes share the driver one operation at a time.
// A failed driver call (the status query or the operation) raises the pending
// transport error, as on the other methods, and marks the handle: the next
// open of the scanner opens the VxD anew, so a restarted driver (or daemon)
// is reached again.
#include "transport/backends.h"
#include "transport/channel.h"

namespace zelto::vxd_ioctl {

namespace {

// Holds the channel mutex for one operation (status query plus transfer).
class MutexHold {
 public:
  explicit MutexHold(const ChannelState& channel) : mutex_(channel.channelMutex) {
    if (mutex_ != platform::kNullHandle) platform::WaitForMutex(mutex_);
  }
  ~MutexHold() {
    if (mutex_ != platform::kNullHandle) platform::ReleaseNamedMutex(mutex_);
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  platform::Handle mutex_;
};

void Failed(Transport& transport) {
  transport.channel.vxdHandleFailed = true;
  RaiseTransportError(transport);
}

// The status query; true when the driver asks to skip the operation. A
// failed query skips it too, with the pending error raised.
bool StatusSaysSkip(Transport& transport) {
  uint32_t input = 0;
  uint32_t status = 0;
  if (!platform::DeviceControl(transport.channel.vxdHandle, kStatusIoctl, &input, sizeof input, &status,
                               sizeof status, nullptr)) {
    Failed(transport);
    return true;
  }
  return status == kVxdStatusSkip;
}

// One wrapped operation. Returns false when the status query skipped it or
// the driver failed it.
bool Operation(Transport& transport, uint32_t code, void* input, uint32_t inputLength,
               void* output, uint32_t outputLength) {
  MutexHold hold(transport.channel);
  if (StatusSaysSkip(transport)) return false;
  if (!platform::DeviceControl(transport.channel.vxdHandle, code, input, inputLength, output, outputLength,
                               nullptr)) {
    Failed(transport);
    return false;
  }
  return true;
}

}  // namespace

void WriteRegister(Transport& transport, uint8_t reg, uint8_t value) {
  uint32_t input[2] = {reg, value};
  uint32_t output = 0;
  Operation(transport, kWriteRegisterIoctl, input, sizeof input, &output, sizeof output);
}

uint8_t ReadRegister(Transport& transport, uint8_t reg) {
  uint32_t input = reg;
  uint32_t output = 0;
  Operation(transport, kReadRegisterIoctl, &input, sizeof input, &output, sizeof output);
  return static_cast<uint8_t>(output & 0xFF);
}

uint32_t BulkRead(Transport& transport, void* buffer, uint32_t length) {
  uint32_t output = 0;
  return Operation(transport, kBulkReadIoctl, buffer, length, &output, sizeof output) ? 1 : 0;
}

uint32_t BulkWrite(Transport& transport, const void* buffer, uint32_t length) {
  uint32_t output = 0;
  return Operation(transport, kBulkWriteIoctl, const_cast<void*>(buffer), length, &output, sizeof output) ? 1
                                                                                                 : 0;
}

void Reset(Transport& transport) { Operation(transport, kResetIoctl, nullptr, 0, nullptr, 0); }

}  // namespace zelto::vxd_ioctl
