#include "calibration/capture_scan.h"

#include "calibration/calibration.h"
#include "chip/motor_tables.h"
#include "chip/register_helpers.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"

namespace zelto {

namespace {

// The capture's engine option bits: 12-bit data and red-first order always,
// plus the capture option for the offset captures of the front-end
// calibration.
constexpr uint16_t kCaptureFlagsMode1 = 0x38;
constexpr uint16_t kCaptureFlagsOther = 0x18;
// The motor table of a capture is always built for 300 lines per inch.
constexpr uint16_t kCaptureMotorResolution = 300;
// The engine's buffer holds 0x30000 bytes; register 20 gets the line count.
constexpr uint32_t kEngineBufferBytes = 0x30000;

}  // namespace

StartResult CaptureCalibrationScan(Calibration& calibration, WorkBuffer& workBuffer,
                                   int16_t* red, int16_t* green, int16_t* blue, uint32_t width,
                                   uint32_t lineCount, uint32_t startLine, uint16_t linePeriod,
                                   uint32_t captureMode, uint32_t startFlag10, uint32_t waitReady) {
  // The unpacking reads three whole planes out of the work buffer, so a line
  // must fit in it (every caller passes 5300 pixels: 23,850 bytes). A line
  // that does not fit is refused before any device access.
  if (width == 0 || 3 * uint64_t{RawPlaneBytes(width)} > kWorkBufferBytes) {
    return StartResult::NoMemory;
  }

  Chip& chip = calibration.chip;
  ScanSettings& s = chip.settings;
  s.startPixel = 0;
  s.endPixel = width;
  s.linePixels = width;
  s.startLine = startLine;
  s.scanLength = lineCount * 4;
  s.resolution = 600;
  s.colourCode = kColourCodeColour;
  s.enginePixels = width;
  s.lineBytes = 3 * width;
  s.stepMode = 1;
  s.bufferLines = static_cast<uint16_t>(kEngineBufferBytes / width);
  s.extraRegsOn = 0;
  s.engineFlags = captureMode == 1 ? kCaptureFlagsMode1 : kCaptureFlagsOther;
  calibration.storedLinePeriod = linePeriod;

  if (chip.controllerVariant == 1) {
    // The period is rounded in place whatever the builders report; without
    // the tables the engine would run on an earlier scan's motor tables.
    const uint32_t slopeLoaded = LoadSlopeTable(chip);
    const uint32_t motorBuilt =
        BuildMotorTable(chip, kCaptureMotorResolution, startLine, &calibration.storedLinePeriod);
    if (slopeLoaded == 0 || motorBuilt == 0) return StartResult::NoMemory;
  }
  s.linePeriod = calibration.storedLinePeriod;
  s.motorPeriod = static_cast<uint16_t>(calibration.storedLinePeriod / 4);

  if (ProgramScanEngine(chip, waitReady) == 0) return StartResult::NotReady;

  uint8_t* line = static_cast<uint8_t*>(AcquireWorkBuffer(workBuffer));
  if (line == nullptr) return StartResult::NoMemory;

  s.startFlags = static_cast<uint8_t>(kStartRun | (waitReady == 1 ? 0x80 : 0) |
                                      (startFlag10 == 1 ? 0x10 : 0));
  StartStopEngine(chip);

  StartResult result = StartResult::Done;
  const uint32_t lineBytes = RawColourLineBytes(width);
  const uint32_t planeBytes = RawPlaneBytes(width);
  for (uint32_t l = 0; l < lineCount; ++l) {
    if (TransferBlock(chip, line, lineBytes, 0, DeviceToHost, StreamRead) == 0) {
      result = StartResult::ReadFailed;
      break;
    }
    const uint64_t at = uint64_t{l} * width;
    UnpackPlane12(line, width, red + at);
    UnpackPlane12(line + planeBytes, width, green + at);
    UnpackPlane12(line + 2 * planeBytes, width, blue + at);
  }

  StopCaptureEngine(chip);
  FreeWorkBuffer(workBuffer);
  return result;
}

}  // namespace zelto
