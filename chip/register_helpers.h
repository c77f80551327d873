// Register helpers over the transport, with byte shadows of the shared
// registers 1, 2, 3 and 6 (the library never reads them back to change a bit,
// except register 3's hardware bits).
#pragma once

#include <cstdint>

namespace zelto {

struct RegisterShadow {
  uint8_t reg1;
  uint8_t reg2;
  uint8_t reg3;
  uint8_t reg6;
};
extern RegisterShadow g_shadow;  // 0x03, 0xA0, 0x05, 0x01 at load; never reset

enum TransferDirection : uint32_t { HostToDevice = 1, DeviceToHost = 2 };
enum TransferKind : uint32_t { PlainTransfer = 0, StreamRead = 1, MemoryTransfer = 2 };

uint32_t SetRegisterBits(uint8_t reg, uint8_t mask, uint8_t set);
void WriteModeRegister(uint8_t code, uint8_t channel);
void SetRunBit();
void ClearRunBit();
uint32_t TransferBlock(void* buffer, uint32_t length, uint8_t option, uint32_t direction,
                       uint32_t transferKind);

// Polls `reg` until `ready(value)` holds. Ends at once when a transport
// failure is pending (a value read then does not count), otherwise after
// kStatusPollLimitMs of the tick counter. Returns true when the condition was
// seen.
inline constexpr uint32_t kStatusPollLimitMs = 30000;
bool PollRegister(uint8_t reg, bool (*ready)(uint8_t value));

}  // namespace zelto
