// Every controller register and bit the library uses, by name.
//
// Registers 1, 2, 3 and 6 are shared by several concerns and kept as byte
// shadows (chip/chip.h); the two-byte values are written low byte first,
// the high byte to the next register.
#pragma once

#include <cstdint>

namespace zelto::reg {

// --- shadowed registers ------------------------------------------------------
// Register 1: how the engine treats image data.
inline constexpr uint8_t kImageOptions = 1;
inline constexpr uint8_t kTwelveBit = 0x04;      // 12-bit samples (not for line art)
inline constexpr uint8_t kCorrectionA = 0x08;    // gamma correction on
inline constexpr uint8_t kCompressed = 0x10;     // compressed difference lines
inline constexpr uint8_t kCorrectionB = 0x80;    // shading correction on

// Register 2: engine control.
inline constexpr uint8_t kEngineControl = 2;
inline constexpr uint8_t kMemoryTransfer = 0x04;  // held set for a controller-memory transfer
inline constexpr uint8_t kRun = 0x08;             // the engine runs
inline constexpr uint8_t kStartBit10 = 0x10;      // start flag 0x10 (calibration captures)
inline constexpr uint8_t kStartBit20 = 0x20;      // start flag 0x20 (normal scans)
inline constexpr uint8_t kStartBit80 = 0x80;      // start flag 0x80 (ready-waited starts)

// Register 3: lamp and engine state. The bits in kHardwareBits follow the
// controller: every shadowed write reads them back first.
inline constexpr uint8_t kLampAndEngine = 3;
inline constexpr uint8_t kLamp = 0x01;         // 1 lit
inline constexpr uint8_t kEngineEnable = 0x04;  // set at start, cleared at stop
inline constexpr uint8_t kEngineReady = 0x08;   // read: the programmed engine is ready
inline constexpr uint8_t kEngineIdle = 0x10;    // cleared at start, set at stop
inline constexpr uint8_t kHardwareBits = 0x01 | 0x02 | 0x04 | 0x10;

// Register 6: sensor and model options.
inline constexpr uint8_t kSensorOptions = 6;
inline constexpr uint8_t kStepMode = 0x01;        // scan settings' stepMode 1
inline constexpr uint8_t kCaptureOption = 0x04;   // the front-end offset captures
inline constexpr uint8_t kModelKindOne = 0x40;    // read: set on model kind 1, clear on kind 2

// --- engine programming --------------------------------------------------------
inline constexpr uint8_t kEngineStartCode = 4;  // written 55 just before the run bit
inline constexpr uint8_t kEngineStartValue = 55;
inline constexpr uint8_t kColourMode = 5;        // mode code | sensor channel
inline constexpr uint8_t kVariantProbe = 7;      // keeps a written value on variant 1 only
inline constexpr uint8_t kLinePeriod = 8;        // 8, 9
inline constexpr uint8_t kMotorPeriod = 10;      // 10, 11 (variant 2)
inline constexpr uint8_t kResolution = 12;       // 12, 13 (three bits)
inline constexpr uint8_t kStartPixel = 14;       // 14, 15: 3 x first sensor pixel
inline constexpr uint8_t kEndPixel = 16;         // 16, 17: 3 x window end - 1
inline constexpr uint8_t kEnginePixels = 18;     // 18, 19
inline constexpr uint8_t kBufferLines = 20;
inline constexpr uint8_t kLineArtThresholdLow = 21;
inline constexpr uint8_t kLineArtThresholdHigh = 22;
inline constexpr uint8_t kStartLineA = 23;       // 23, 24 (variant 2; six bits high)
inline constexpr uint8_t kStartLineB = 25;       // 25, 26 (variant 2; six bits high)
inline constexpr uint8_t kEndLine = 27;          // 27, 28
inline constexpr uint8_t kMotorShift = 30;
inline constexpr uint8_t kMotor31 = 31;
inline constexpr uint8_t kMotor43 = 43;
// Written with fixed values at every programming; no other meaning is used.
inline constexpr uint8_t kFixed29 = 29;          // 0x60
inline constexpr uint8_t kFixed39 = 39;          // 98
inline constexpr uint8_t kFixed40 = 40;          // 200
inline constexpr uint8_t kFixed41 = 41;          // 83
inline constexpr uint8_t kFixed42 = 42;          // 184
inline constexpr uint8_t kFixed44 = 44;          // 0xFF
inline constexpr uint8_t kFixed45 = 45;          // 1

// Register 32 (read): lines the controller has buffered for the host. A
// stream read waits for 2, a data-block refill for 4.
inline constexpr uint8_t kBufferedLines = 32;

// Registers 33 to 35 select the controller memory a transfer goes to.
inline constexpr uint8_t kMemorySelect1 = 33;
inline constexpr uint8_t kMemorySelect2 = 34;
inline constexpr uint8_t kMemorySelect3 = 35;
// Selected (PortProtocol only) right after the run or memory-transfer bit is set.
inline constexpr uint8_t kDataSelect = 36;

// The analog front end is reached through an address and a data register.
inline constexpr uint8_t kFrontEndAddress = 37;
inline constexpr uint8_t kFrontEndData = 38;

// --- panel and EEPROM -------------------------------------------------------------
inline constexpr uint8_t kNumberButtons = 46;  // read: buttons in 0x02, 0x04, 0x10
inline constexpr uint8_t kNumberButtonMask = 0x1E;
inline constexpr uint8_t kEepromAddress = 56;
inline constexpr uint8_t kEepromDataLow = 57;
inline constexpr uint8_t kEepromDataHigh = 58;
// Written: a command. Read: the status, non-zero once a command is accepted;
// after a write, bit 0x02 (done) or bit 0x08 ends the wait.
inline constexpr uint8_t kEepromCommand = 59;
inline constexpr uint8_t kDisplay = 60;  // two BCD digits, tens in the high nibble
// Written: 0x01 LED 1, 0x02 LED 2, 0x04 up/down switch. Read: 0x01 and 0x02
// as written, up/down buttons in 0x08, 0x20, 0x40.
inline constexpr uint8_t kPanel = 61;
inline constexpr uint8_t kLedOne = 0x01;
inline constexpr uint8_t kLedTwo = 0x02;
inline constexpr uint8_t kUpDownSwitch = 0x04;

// --- front-end addresses (behind kFrontEndAddress) ---------------------------
inline constexpr uint8_t kFrontEndOffsetRed = 32;  // 32, 33, 34: red, green, blue
inline constexpr uint8_t kFrontEndGainRed = 40;    // 40, 41, 42: red, green, blue

// The name of a register as traces print it: "resolution.lo", "panel", or
// "r<number>" for a register the library never uses.
inline const char* Name(uint8_t number) {
  switch (number) {
    case kImageOptions: return "imageOptions";
    case kEngineControl: return "engineControl";
    case kLampAndEngine: return "lampAndEngine";
    case kEngineStartCode: return "engineStartCode";
    case kColourMode: return "colourMode";
    case kSensorOptions: return "sensorOptions";
    case kVariantProbe: return "variantProbe";
    case kLinePeriod: return "linePeriod.lo";
    case kLinePeriod + 1: return "linePeriod.hi";
    case kMotorPeriod: return "motorPeriod.lo";
    case kMotorPeriod + 1: return "motorPeriod.hi";
    case kResolution: return "resolution.lo";
    case kResolution + 1: return "resolution.hi";
    case kStartPixel: return "startPixel.lo";
    case kStartPixel + 1: return "startPixel.hi";
    case kEndPixel: return "endPixel.lo";
    case kEndPixel + 1: return "endPixel.hi";
    case kEnginePixels: return "enginePixels.lo";
    case kEnginePixels + 1: return "enginePixels.hi";
    case kBufferLines: return "bufferLines";
    case kLineArtThresholdLow: return "lineArtThresholdLow";
    case kLineArtThresholdHigh: return "lineArtThresholdHigh";
    case kStartLineA: return "startLineA.lo";
    case kStartLineA + 1: return "startLineA.hi";
    case kStartLineB: return "startLineB.lo";
    case kStartLineB + 1: return "startLineB.hi";
    case kEndLine: return "endLine.lo";
    case kEndLine + 1: return "endLine.hi";
    case kFixed29: return "fixed29";
    case kMotorShift: return "motorShift";
    case kMotor31: return "motor31";
    case kBufferedLines: return "bufferedLines";
    case kMemorySelect1: return "memorySelect1";
    case kMemorySelect2: return "memorySelect2";
    case kMemorySelect3: return "memorySelect3";
    case kDataSelect: return "dataSelect";
    case kFrontEndAddress: return "frontEndAddress";
    case kFrontEndData: return "frontEndData";
    case kFixed39: return "fixed39";
    case kFixed40: return "fixed40";
    case kFixed41: return "fixed41";
    case kFixed42: return "fixed42";
    case kMotor43: return "motor43";
    case kFixed44: return "fixed44";
    case kFixed45: return "fixed45";
    case kNumberButtons: return "numberButtons";
    case kEepromAddress: return "eepromAddress";
    case kEepromDataLow: return "eepromDataLow";
    case kEepromDataHigh: return "eepromDataHigh";
    case kEepromCommand: return "eepromCommand";
    case kDisplay: return "display";
    case kPanel: return "panel";
    default: return nullptr;
  }
}

}  // namespace zelto::reg
