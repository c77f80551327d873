#include "chip/register_helpers.h"

#include "api/driver_state.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

RegisterShadow g_shadow{0x03, 0xA0, 0x05, 0x01};

namespace {

// Register 3 bits that follow the hardware at every shadowed write.
constexpr uint8_t kReg3HardwareBits = 0x01 | 0x02 | 0x04 | 0x10;
constexpr uint8_t kReg2MemoryTransfer = 0x04;
constexpr uint8_t kReg2Run = 0x08;
constexpr uint8_t kRegisterSelectAfterRun = 36;
// Register 32 holds the count of buffered lines; a stream read needs two.
constexpr uint8_t kStreamStatusRegister = 32;

uint8_t* ShadowOf(uint8_t reg) {
  switch (reg) {
    case 1: return &g_shadow.reg1;
    case 2: return &g_shadow.reg2;
    case 3: return &g_shadow.reg3;
    case 6: return &g_shadow.reg6;
    default: return nullptr;
  }
}

void WriteShadow2() { WriteRegister(2, g_shadow.reg2); }

bool StreamReady(uint8_t value) { return value >= 2; }

}  // namespace

uint32_t SetRegisterBits(uint8_t reg, uint8_t mask, uint8_t set) {
  uint8_t* shadow = ShadowOf(reg);
  if (shadow == nullptr) return 0;
  if (reg == 3) {
    const uint8_t hardware = ReadRegister(3);
    *shadow = static_cast<uint8_t>((*shadow & ~kReg3HardwareBits) | (hardware & kReg3HardwareBits));
  }
  if (set == 1) {
    *shadow = static_cast<uint8_t>(*shadow | mask);
  } else {
    *shadow = static_cast<uint8_t>(*shadow & ~mask);
  }
  WriteRegister(reg, *shadow);
  return 1;
}

void WriteModeRegister(uint8_t code, uint8_t channel) {
  WriteRegister(5, static_cast<uint8_t>(code | channel));
}

void SetRunBit() {
  g_shadow.reg2 = static_cast<uint8_t>(g_shadow.reg2 | kReg2Run);
  WriteShadow2();
  if (GetAccessMethod() == PortProtocol) SelectRegister(kRegisterSelectAfterRun);
}

void ClearRunBit() {
  g_shadow.reg2 = static_cast<uint8_t>(g_shadow.reg2 & ~kReg2Run);
  WriteShadow2();
}

bool PollRegister(uint8_t reg, bool (*ready)(uint8_t value)) {
  const uint32_t first = platform::TickCount();
  for (;;) {
    const uint8_t value = ReadRegister(reg);
    // A read made while a transport failure is pending is no answer of the
    // controller (a failed still-image read gives 0xFF, which would pass
    // every condition), and every further read fails too.
    if (g_driver.pendingTransportError != 0) return false;
    if (ready(value)) return true;
    if (platform::TickCount() - first > kStatusPollLimitMs) return false;
  }
}

uint32_t TransferBlock(void* buffer, uint32_t length, uint8_t option, uint32_t direction,
                       uint32_t transferKind) {
  if (transferKind == MemoryTransfer) {
    g_shadow.reg2 = static_cast<uint8_t>(g_shadow.reg2 | kReg2MemoryTransfer);
    WriteShadow2();
    if (GetAccessMethod() == PortProtocol) SelectRegister(kRegisterSelectAfterRun);
  }
  uint32_t result = 0;
  if (direction == HostToDevice) {
    result = BulkWrite(buffer, length);
  } else {
    bool ready = true;
    if (GetAccessMethod() != PortProtocol && transferKind == StreamRead) {
      // Wait until the controller has buffered data; bounded so that a
      // controller that stops answering fails the transfer instead of
      // hanging the caller.
      ready = PollRegister(kStreamStatusRegister, StreamReady);
    }
    if (ready) result = BulkRead(buffer, length, option);
  }
  if (transferKind == MemoryTransfer) {
    g_shadow.reg2 = static_cast<uint8_t>(g_shadow.reg2 & ~kReg2MemoryTransfer);
    WriteShadow2();
  }
  return result;
}

}  // namespace zelto
