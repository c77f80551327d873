/*
 * Turns the chip's scan settings into register writes, then starts or stops the engine.
 * Programming comes first and may wait for the ready bit; the start then sets the run bit as its
 * last step, and both stops clear it first. Bits in shared registers go through the shadow
 * helpers, while registers with a single use are written directly. The controller variant decides
 * how periods, pixel counts and line positions are encoded.
 */
#include "chip/scan_engine.h"

#include "chip/register_helpers.h"
#include "chip/registers.h"
#include "chip/scan_settings.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

namespace {

constexpr uint32_t kReadyTimeoutMs = 30000;

// Reduces any non-zero flag test to exactly 1, because SetRegisterBits clears the mask for every
// other value; 0x80 passed straight through would clear the bit.
void SetOrClear(Chip& chip, uint8_t number, uint8_t mask, bool on) {
  SetRegisterBits(chip, number, mask, on ? 1 : 0);
}

// Sends the low 16 bits only; anything above them is dropped.
void WritePair(Transport& transport, uint8_t lowReg, uint32_t value) {
  WriteRegister(transport, lowReg, static_cast<uint8_t>(value & 0xFF));
  WriteRegister(transport, static_cast<uint8_t>(lowReg + 1), static_cast<uint8_t>((value >> 8) & 0xFF));
}

void WriteFrontEnd(Transport& transport, uint8_t address, uint8_t value) {
  WriteRegister(transport, reg::kFrontEndAddress, address);
  WriteRegister(transport, reg::kFrontEndData, value);
}

// Accepts exactly one channel bit; none or a combination is refused.
bool IsSensorChannel(uint8_t high) { return high == 0x20 || high == 0x40 || high == 0x80; }

}  // namespace

int32_t ProgramScanEngine(Chip& chip, uint32_t waitReady) {
  using namespace reg;
  Transport& t = chip.transport;
  const ScanSettings& s = chip.settings;
  const bool variant2 = chip.controllerVariant == 2;
  const uint8_t mode = s.colourCode & 0x0F;
  const uint8_t channel = s.colourCode & 0xF0;

  SetOrClear(chip, kImageOptions, kCorrectionA, s.engineFlags & kFlagCorrectionA);
  SetOrClear(chip, kImageOptions, kCorrectionB, s.engineFlags & kFlagCorrectionB);
  SetOrClear(chip, kImageOptions, kCompressed, s.engineFlags & kFlagCompressed);
  SetOrClear(chip, kSensorOptions, kCaptureOption, s.engineFlags & kFlagCaptureOption);
  // Line art has no 12-bit form.
  SetOrClear(chip, kImageOptions, kTwelveBit, mode != kColourCodeLineArt && (s.engineFlags & kFlagTwelveBit));

  // Colour ignores the channel nibble. Grey and line art need a valid one: colourCode 0x42 gives
  // mode 2 and channel 0x40, so 0x42 is written. Any other combination leaves the mode register as
  // it was.
  if (mode == kColourCodeColour) {
    WriteModeRegister(chip, 1, 0);
  } else if ((mode == kColourCodeGrey || mode == kColourCodeLineArt) && IsSensorChannel(channel)) {
    WriteModeRegister(chip, mode, channel);
  }

  WriteRegister(t, kResolution, static_cast<uint8_t>(s.resolution & 0xFF));
  WriteRegister(t, kResolution + 1, static_cast<uint8_t>((s.resolution >> 8) & 7));
  // Variant 2 takes periods and the pixel count less one. A period of 5408 goes out as 5407, bytes
  // 0x1F and 0x15; variant 1 gets 5408 itself.
  WritePair(t, kLinePeriod, variant2 ? uint32_t{s.linePeriod} - 1 : s.linePeriod);
  WritePair(t, kStartPixel, s.startPixel * 3);
  // The end is exclusive, so the last position inside the window is sent: pixels 100 to 200 give
  // 300 and 599.
  WritePair(t, kEndPixel, s.endPixel * 3 - 1);
  WritePair(t, kEnginePixels, variant2 ? s.enginePixels - 1 : s.enginePixels);
  // Also sent less one, in a single byte: 2 lines are written as 1, and a low byte of 0 wraps to
  // 255.
  WriteRegister(t, kBufferLines, static_cast<uint8_t>((s.bufferLines & 0xFF) - 1));
  if (variant2) WritePair(t, kMotorPeriod, uint32_t{s.motorPeriod} - 1);
  SetOrClear(chip, kSensorOptions, kStepMode, s.stepMode == 1);
  if (variant2) {
    // Variant 2 counts lines in half units, and both start registers get the same 14-bit value.
    const uint32_t start = s.startLine * 2;
    WriteRegister(t, kStartLineA, static_cast<uint8_t>(start & 0xFF));
    WriteRegister(t, kStartLineA + 1, static_cast<uint8_t>((start >> 8) & 0x3F));
    WriteRegister(t, kStartLineB, static_cast<uint8_t>(start & 0xFF));
    WriteRegister(t, kStartLineB + 1, static_cast<uint8_t>((start >> 8) & 0x3F));
  }
  // The end is measured from the same origin as the start. Start 100 and length 50 give 300 on
  // variant 2 and 150 on variant 1.
  const uint32_t end = variant2 ? (s.startLine + s.scanLength) * 2 : s.startLine + s.scanLength;
  WritePair(t, kEndLine, end);
  WriteRegister(t, kFixed29, 0x60);
  if (s.extraRegsOn == 1) {
    WriteRegister(t, kMotorShift, s.motorShift);
    WriteRegister(t, kMotor43, s.motorReg43);
    WriteRegister(t, kMotor31, s.motorReg31);
  }
  WriteRegister(t, kFixed44, 0xFF);
  WriteRegister(t, kFixed45, 1);
  WriteRegister(t, kFixed39, 98);
  WriteRegister(t, kFixed40, 200);
  WriteRegister(t, kFixed41, 83);
  WriteRegister(t, kFixed42, 184);

  WriteFrontEnd(t, 4, 0);
  WriteFrontEnd(t, 3, 18);
  WriteFrontEnd(t, 2, 4);
  WriteFrontEnd(t, 5, 16);
  WriteFrontEnd(t, 1, 3);
  for (uint8_t c = 0; c < 3; ++c) WriteFrontEnd(t, static_cast<uint8_t>(kFrontEndOffsetRed + c), s.afeOffset[c]);
  for (uint8_t c = 0; c < 3; ++c) WriteFrontEnd(t, static_cast<uint8_t>(kFrontEndGainRed + c), s.afeGain[c]);

  // Without the wait, 1 means only that the writes were issued, not that the engine is ready.
  if (waitReady != 1) return 1;

  // The ready wait. A transport failure makes every further read useless, so
  // the wait ends at once then instead of spinning for the full time; the
  // value of a failed read is no ready status (on the still-image channel it
  // reads 0xFF, bit 0x08 included).
  const uint32_t first = platform::TickCount();
  for (;;) {
    const uint8_t status = ReadRegister(t, kLampAndEngine);
    if (TransportErrorPending(t)) return 0;
    if (status & kEngineReady) return 1;
    if (platform::TickCount() - first > kReadyTimeoutMs) return 0;
  }
}

void StartStopEngine(Chip& chip) {
  using namespace reg;
  const uint8_t flags = chip.settings.startFlags;
  if (flags & kStartRun) {
    // Each start bit is set or cleared from the flags, so one left by an earlier start or stop
    // cannot carry over.
    SetOrClear(chip, kEngineControl, kStartBit80, flags & 0x80);
    SetOrClear(chip, kEngineControl, kStartBit20, flags & 0x20);
    SetOrClear(chip, kEngineControl, kStartBit10, flags & 0x10);
    // Each register 3 change rereads the hardware bits, so idle and enable are switched in two
    // separate writes, with the start code between them.
    SetRegisterBits(chip, kLampAndEngine, kEngineIdle, 0);
    WriteRegister(chip.transport, kEngineStartCode, kEngineStartValue);
    SetRegisterBits(chip, kLampAndEngine, kEngineEnable, 1);
    SetRunBit(chip);
  } else {
    // The run bit goes off before the start bits and register 3 change, the reverse of the start,
    // where it comes last.
    ClearRunBit(chip);
    SetRegisterBits(chip, kEngineControl, kStartBit80, 1);
    SetRegisterBits(chip, kEngineControl, kStartBit20, 0);
    SetRegisterBits(chip, kEngineControl, kStartBit10, 0);
    SetRegisterBits(chip, kLampAndEngine, kEngineEnable, 0);
    SetRegisterBits(chip, kLampAndEngine, kEngineIdle, 1);
  }
}

// Leaves start bit 0x80 at whatever the capture's start gave it.
void StopCaptureEngine(Chip& chip) {
  using namespace reg;
  ClearRunBit(chip);
  SetRegisterBits(chip, kEngineControl, kStartBit20, 0);
  SetRegisterBits(chip, kEngineControl, kStartBit10, 0);
  SetRegisterBits(chip, kLampAndEngine, kEngineEnable, 0);
  SetRegisterBits(chip, kLampAndEngine, kEngineIdle, 1);
}

}  // namespace zelto
