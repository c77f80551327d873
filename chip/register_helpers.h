// Register helpers over the transport: shadowed bit changes, the run bit,
// status polls and the three kinds of block transfer.
#pragma once

#include <cstdint>

#include "chip/chip.h"

namespace zelto {

enum TransferDirection : uint32_t { HostToDevice = 1, DeviceToHost = 2 };
enum TransferKind : uint32_t { PlainTransfer = 0, StreamRead = 1, MemoryTransfer = 2 };

// Sets (set 1) or clears (any other value) `mask` in the shadow of register
// 1, 2, 3 or 6 and writes the shadow; register 3 first takes its hardware
// bits from the controller. Returns 0 for any other register.
uint32_t SetRegisterBits(Chip& chip, uint8_t reg, uint8_t mask, uint8_t set);
void WriteModeRegister(Chip& chip, uint8_t code, uint8_t channel);
void SetRunBit(Chip& chip);
void ClearRunBit(Chip& chip);
uint32_t TransferBlock(Chip& chip, void* buffer, uint32_t length, uint8_t option,
                       uint32_t direction, uint32_t transferKind);

// Polls `reg` until `ready(value)` holds. Ends at once when a transport
// failure is pending (a value read then does not count), otherwise after
// kStatusPollLimitMs of the tick counter. Returns true when the condition was
// seen.
inline constexpr uint32_t kStatusPollLimitMs = 30000;
bool PollRegister(Transport& transport, uint8_t reg, bool (*ready)(uint8_t value));

}  // namespace zelto
