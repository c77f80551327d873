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
  MutexHold() {
    if (g_channel.channelMutex != platform::kNullHandle) platform::WaitForMutex(g_channel.channelMutex);
  }
  ~MutexHold() {
    if (g_channel.channelMutex != platform::kNullHandle)
      platform::ReleaseNamedMutex(g_channel.channelMutex);
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
};

// The status query; true when the driver asks to skip the operation.
bool StatusSaysSkip() {
  uint32_t input = 0;
  uint32_t status = 0;
  platform::DeviceControl(g_channel.vxdHandle, kStatusIoctl, &input, sizeof input, &status,
                          sizeof status, nullptr);
  return status == kVxdStatusSkip;
}

// One wrapped operation. Returns false when the status query skipped it.
bool Operation(uint32_t code, void* input, uint32_t inputLength, void* output, uint32_t outputLength) {
  MutexHold hold;
  if (StatusSaysSkip()) return false;
  platform::DeviceControl(g_channel.vxdHandle, code, input, inputLength, output, outputLength,
                          nullptr);
  return true;
}

}  // namespace

void WriteRegister(uint8_t reg, uint8_t value) {
  uint32_t input[2] = {reg, value};
  uint32_t output = 0;
  Operation(kWriteRegisterIoctl, input, sizeof input, &output, sizeof output);
}

uint8_t ReadRegister(uint8_t reg) {
  uint32_t input = reg;
  uint32_t output = 0;
  Operation(kReadRegisterIoctl, &input, sizeof input, &output, sizeof output);
  return static_cast<uint8_t>(output & 0xFF);
}

uint32_t BulkRead(void* buffer, uint32_t length) {
  uint32_t output = 0;
  return Operation(kBulkReadIoctl, buffer, length, &output, sizeof output) ? 1 : 0;
}

uint32_t BulkWrite(const void* buffer, uint32_t length) {
  uint32_t output = 0;
  return Operation(kBulkWriteIoctl, const_cast<void*>(buffer), length, &output, sizeof output) ? 1
                                                                                                 : 0;
}

void Reset() { Operation(kResetIoctl, nullptr, 0, nullptr, 0); }

}  // namespace zelto::vxd_ioctl
