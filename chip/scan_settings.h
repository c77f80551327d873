// The chip-level scan description that scan start and the calibration
// capture fill in and the engine programming (chip/scan_engine.h) sends to
// the controller. The chip owns the one instance (chip/chip.h).
#pragma once

#include <cstdint>

namespace zelto {

// engineFlags bits.
inline constexpr uint16_t kFlagCorrectionA = 0x0001;    // register 1 bit 0x08
inline constexpr uint16_t kFlagCorrectionB = 0x0002;    // register 1 bit 0x80
inline constexpr uint16_t kFlagCompressed = 0x0004;     // register 1 bit 0x10
inline constexpr uint16_t kFlagTwelveBit = 0x0008;      // register 1 bit 0x04
inline constexpr uint16_t kFlagRedFirst = 0x0010;       // output order, not programmed
inline constexpr uint16_t kFlagCaptureOption = 0x0020;  // register 6 bit 0x04

// startFlags bits.
inline constexpr uint8_t kStartRun = 0x08;

// colourCode low nibble.
inline constexpr uint8_t kColourCodeColour = 1;
inline constexpr uint8_t kColourCodeGrey = 2;
inline constexpr uint8_t kColourCodeLineArt = 8;

struct ScanSettings {
  uint32_t startPixel;    // first sensor pixel, 600 per inch
  uint32_t endPixel;      // end of the window, exclusive
  uint32_t linePixels;    // pixels per raw line the host unpacks
  uint32_t startLine;     // vertical start, engine line units
  uint32_t scanLength;    // run length past startLine
  uint16_t resolution;    // horizontal, at most 600
  uint8_t colourCode;     // low nibble mode, high nibble sensor channel
  uint32_t enginePixels;  // pixel count given to the engine
  uint32_t lineBytes;     // bytes of one raw 8-bit line
  uint16_t linePeriod;
  uint16_t motorPeriod;   // variant 2 only
  uint8_t stepMode;       // 1 sets register 6 bit 0x01
  uint16_t bufferLines;   // low byte reaches register 20
  uint16_t engineFlags;
  uint8_t startFlags;
  uint8_t afeOffset[3];   // red, green, blue
  uint8_t afeGain[3];
  uint32_t extraRegsOn;   // 1: write motorShift, motorReg43, motorReg31
  uint8_t motorShift;
  uint8_t motorReg43;
  uint8_t motorReg31;
};


}  // namespace zelto
