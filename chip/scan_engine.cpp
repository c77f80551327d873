#include "chip/register_helpers.h"
#include "chip/scan_settings.h"
#include "api/driver_state.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

ScanSettings g_scanSettings{};

namespace {

constexpr uint32_t kReadyTimeoutMs = 30000;
constexpr uint8_t kReg3EngineReady = 0x08;

void SetOrClear(uint8_t reg, uint8_t mask, bool on) { SetRegisterBits(reg, mask, on ? 1 : 0); }

void WritePair(uint8_t lowReg, uint32_t value) {
  WriteRegister(lowReg, static_cast<uint8_t>(value & 0xFF));
  WriteRegister(static_cast<uint8_t>(lowReg + 1), static_cast<uint8_t>((value >> 8) & 0xFF));
}

void WriteFrontEnd(uint8_t address, uint8_t value) {
  WriteRegister(37, address);
  WriteRegister(38, value);
}

bool IsSensorChannel(uint8_t high) { return high == 0x20 || high == 0x40 || high == 0x80; }

}  // namespace

int32_t ProgramScanEngine(uint32_t waitReady) {
  const ScanSettings& s = g_scanSettings;
  const bool variant2 = g_driver.controllerVariant == 2;
  const uint8_t mode = s.colourCode & 0x0F;
  const uint8_t channel = s.colourCode & 0xF0;

  SetOrClear(1, 0x08, s.engineFlags & kFlagCorrectionA);
  SetOrClear(1, 0x80, s.engineFlags & kFlagCorrectionB);
  SetOrClear(1, 0x10, s.engineFlags & kFlagCompressed);
  SetOrClear(6, 0x04, s.engineFlags & kFlagCaptureOption);
  // Line art has no 12-bit form.
  SetOrClear(1, 0x04, mode != kColourCodeLineArt && (s.engineFlags & kFlagTwelveBit));

  if (mode == kColourCodeColour) {
    WriteModeRegister(1, 0);
  } else if ((mode == kColourCodeGrey || mode == kColourCodeLineArt) && IsSensorChannel(channel)) {
    WriteModeRegister(mode, channel);
  }

  WriteRegister(12, static_cast<uint8_t>(s.resolution & 0xFF));
  WriteRegister(13, static_cast<uint8_t>((s.resolution >> 8) & 7));
  WritePair(8, variant2 ? uint32_t{s.linePeriod} - 1 : s.linePeriod);
  WritePair(14, s.startPixel * 3);
  WritePair(16, s.endPixel * 3 - 1);
  WritePair(18, variant2 ? s.enginePixels - 1 : s.enginePixels);
  WriteRegister(20, static_cast<uint8_t>((s.bufferLines & 0xFF) - 1));
  if (variant2) WritePair(10, uint32_t{s.motorPeriod} - 1);
  SetOrClear(6, 0x01, s.stepMode == 1);
  if (variant2) {
    const uint32_t start = s.startLine * 2;
    WriteRegister(23, static_cast<uint8_t>(start & 0xFF));
    WriteRegister(24, static_cast<uint8_t>((start >> 8) & 0x3F));
    WriteRegister(25, static_cast<uint8_t>(start & 0xFF));
    WriteRegister(26, static_cast<uint8_t>((start >> 8) & 0x3F));
  }
  const uint32_t end = variant2 ? (s.startLine + s.scanLength) * 2 : s.startLine + s.scanLength;
  WritePair(27, end);
  WriteRegister(29, 0x60);
  if (s.extraRegsOn == 1) {
    WriteRegister(30, s.motorShift);
    WriteRegister(43, s.motorReg43);
    WriteRegister(31, s.motorReg31);
  }
  WriteRegister(44, 0xFF);
  WriteRegister(45, 1);
  WriteRegister(39, 98);
  WriteRegister(40, 200);
  WriteRegister(41, 83);
  WriteRegister(42, 184);

  WriteFrontEnd(4, 0);
  WriteFrontEnd(3, 18);
  WriteFrontEnd(2, 4);
  WriteFrontEnd(5, 16);
  WriteFrontEnd(1, 3);
  WriteFrontEnd(32, s.afeOffset[0]);
  WriteFrontEnd(33, s.afeOffset[1]);
  WriteFrontEnd(34, s.afeOffset[2]);
  WriteFrontEnd(40, s.afeGain[0]);
  WriteFrontEnd(41, s.afeGain[1]);
  WriteFrontEnd(42, s.afeGain[2]);

  if (waitReady != 1) return 1;

  // The ready wait. A transport failure makes every further read useless, so
  // the wait ends at once then instead of spinning for the full time; the
  // value of a failed read is no ready status (on the still-image channel it
  // reads 0xFF, bit 0x08 included).
  const uint32_t first = platform::TickCount();
  for (;;) {
    const uint8_t status = ReadRegister(3);
    if (g_driver.pendingTransportError != 0) return 0;
    if (status & kReg3EngineReady) return 1;
    if (platform::TickCount() - first > kReadyTimeoutMs) return 0;
  }
}

void StartStopEngine() {
  const uint8_t flags = g_scanSettings.startFlags;
  if (flags & kStartRun) {
    SetOrClear(2, 0x80, flags & 0x80);
    SetOrClear(2, 0x20, flags & 0x20);
    SetOrClear(2, 0x10, flags & 0x10);
    SetRegisterBits(3, 0x10, 0);
    WriteRegister(4, 55);
    SetRegisterBits(3, 0x04, 1);
    SetRunBit();
  } else {
    ClearRunBit();
    SetRegisterBits(2, 0x80, 1);
    SetRegisterBits(2, 0x20, 0);
    SetRegisterBits(2, 0x10, 0);
    SetRegisterBits(3, 0x04, 0);
    SetRegisterBits(3, 0x10, 1);
  }
}

}  // namespace zelto
