/*
 * Keeps the byte shadows of registers 1, 2, 3 and 6 in step with the controller, so that changing
 * one bit leaves its neighbours as they were. A change goes into the shadow first and the whole
 * byte is then written out. Run control and memory transfers share the shadow of register 2, which
 * is why one can toggle its bit without disturbing the other's.
 */
#include "chip/register_helpers.h"

#include "chip/registers.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

namespace {

// Returns a pointer into the chip's own shadow, so what the caller stores there persists; null
// marks a register without a shadow.
uint8_t* ShadowOf(RegisterShadow& shadow, uint8_t number) {
  switch (number) {
    case reg::kImageOptions: return &shadow.reg1;
    case reg::kEngineControl: return &shadow.reg2;
    case reg::kLampAndEngine: return &shadow.reg3;
    case reg::kSensorOptions: return &shadow.reg6;
    default: return nullptr;
  }
}

void WriteEngineControl(Chip& chip) {
  WriteRegister(chip.transport, reg::kEngineControl, chip.shadow.reg2);
}

// A stream read needs two buffered lines.
bool StreamReady(uint8_t value) { return value >= 2; }

}  // namespace

uint32_t SetRegisterBits(Chip& chip, uint8_t number, uint8_t mask, uint8_t set) {
  uint8_t* shadow = ShadowOf(chip.shadow, number);
  if (shadow == nullptr) return 0;
  // The merge comes before the mask is applied, so the requested change wins over what was read.
  // With shadow 0x00 and 0x15 read back, clearing 0x10 writes 0x05 and the lamp bit survives.
  if (number == reg::kLampAndEngine) {
    const uint8_t hardware = ReadRegister(chip.transport, reg::kLampAndEngine);
    *shadow = static_cast<uint8_t>((*shadow & ~reg::kHardwareBits) | (hardware & reg::kHardwareBits));
  }
  if (set == 1) {
    *shadow = static_cast<uint8_t>(*shadow | mask);
  } else {
    *shadow = static_cast<uint8_t>(*shadow & ~mask);
  }
  WriteRegister(chip.transport, number, *shadow);
  return 1;
}

void WriteModeRegister(Chip& chip, uint8_t code, uint8_t channel) {
  WriteRegister(chip.transport, reg::kColourMode, static_cast<uint8_t>(code | channel));
}

void SetRunBit(Chip& chip) {
  chip.shadow.reg2 = static_cast<uint8_t>(chip.shadow.reg2 | reg::kRun);
  WriteEngineControl(chip);
  if (GetAccessMethod(chip.transport) == PortProtocol) SelectRegister(chip.transport, reg::kDataSelect);
}

void ClearRunBit(Chip& chip) {
  chip.shadow.reg2 = static_cast<uint8_t>(chip.shadow.reg2 & ~reg::kRun);
  WriteEngineControl(chip);
}

bool PollRegister(Transport& transport, uint8_t number, bool (*ready)(uint8_t value)) {
  // The unsigned difference from this start stays right when the tick counter wraps. The register
  // is read before the time is checked, so even a late first pass gets one answer.
  const uint32_t first = platform::TickCount();
  for (;;) {
    const uint8_t value = ReadRegister(transport, number);
    // A read made while a transport failure is pending is no answer of the
    // controller (a failed still-image read gives 0xFF, which would pass
    // every condition), and every further read fails too.
    if (TransportErrorPending(transport)) return false;
    if (ready(value)) return true;
    if (platform::TickCount() - first > kStatusPollLimitMs) return false;
  }
}

uint32_t TransferBlock(Chip& chip, void* buffer, uint32_t length, uint8_t option,
                       uint32_t direction, uint32_t transferKind) {
  Transport& transport = chip.transport;
  // The bit must be set before the data register is selected and stay set until the bytes have
  // moved. It is cleared below whatever the transfer returned, so a failure does not leave it in
  // the shadow for later writes.
  if (transferKind == MemoryTransfer) {
    chip.shadow.reg2 = static_cast<uint8_t>(chip.shadow.reg2 | reg::kMemoryTransfer);
    WriteEngineControl(chip);
    if (GetAccessMethod(transport) == PortProtocol) SelectRegister(transport, reg::kDataSelect);
  }
  uint32_t result = 0;
  if (direction == HostToDevice) {
    result = BulkWrite(transport, buffer, length);
  } else {
    bool ready = true;
    // Only stream reads outside PortProtocol wait here. If the wait fails, nothing is read and the
    // result stays 0.
    if (GetAccessMethod(transport) != PortProtocol && transferKind == StreamRead) {
      // Wait until the controller has buffered data; bounded so that a
      // controller that stops answering fails the transfer instead of
      // hanging the caller.
      ready = PollRegister(transport, reg::kBufferedLines, StreamReady);
    }
    if (ready) result = BulkRead(transport, buffer, length, option);
  }
  if (transferKind == MemoryTransfer) {
    chip.shadow.reg2 = static_cast<uint8_t>(chip.shadow.reg2 & ~reg::kMemoryTransfer);
    WriteEngineControl(chip);
  }
  return result;
}

void ProbeControllerVariant(Chip& chip) {
  constexpr uint8_t kProbeValue = 28;
  Transport& transport = chip.transport;
  // The register's content is saved and put back, so the probe leaves no trace. Reading back 28
  // means variant 1, and any other value means variant 2.
  const uint8_t kept = ReadRegister(transport, reg::kVariantProbe);
  WriteRegister(transport, reg::kVariantProbe, kProbeValue);
  const uint8_t readBack = ReadRegister(transport, reg::kVariantProbe);
  chip.controllerVariant = readBack == kProbeValue ? 1 : 2;
  WriteRegister(transport, reg::kVariantProbe, kept);
}

}  // namespace zelto
