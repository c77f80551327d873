// The library's own VxD on Windows 95: the private control codes, each
// operation preceded by a status query and held inside the system-wide named
// mutex, so that several processes share the driver one operation at a time.
// Nothing here is checked and the pending transport error is never raised.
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

// The status query; true when the driver asks to skip the operation.
bool StatusSaysSkip(Transport& transport) {
  uint32_t input = 0;
  uint32_t status = 0;
  platform::DeviceControl(transport.channel.vxdHandle, kStatusIoctl, &input, sizeof input, &status,
                          sizeof status, nullptr);
  return status == kVxdStatusSkip;
}

// One wrapped operation. Returns false when the status query skipped it.
bool Operation(Transport& transport, uint32_t code, void* input, uint32_t inputLength, void* output, uint32_t outputLength) {
  MutexHold hold(transport.channel);
  if (StatusSaysSkip(transport)) return false;
  platform::DeviceControl(transport.channel.vxdHandle, code, input, inputLength, output, outputLength,
                          nullptr);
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
