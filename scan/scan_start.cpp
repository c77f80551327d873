#include "scan/scan_start.h"

#include <cstring>

#include "calibration/capture_scan.h"
#include "calibration/gamma_shading.h"
#include "calibration/reference_calibration.h"
#include "calibration/reference_search.h"
#include "chip/motor_tables.h"
#include "chip/registers.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/data_block.h"
#include "scan/line_engine.h"
#include "transport/transport.h"

namespace zelto {

namespace {

// The special job: the whole sensor line at 600 per inch, from 50 engine
// lines below the job's top, with fixed front-end gains and no correction.
constexpr uint8_t kFullWidthGain = 2;
constexpr uint32_t kFullWidthLineOffset = 50;
constexpr uint32_t kFullWidthScanLength = 7050;
constexpr uint16_t kFullWidthResolution = 600;
constexpr uint8_t kFullWidthStartFlags = 0x18;
// A normal job: run bit 0x08 with the start bits 0x80 and 0x20.
constexpr uint8_t kNormalStartFlags = 0xA8;
// Compression needs at least this horizontal resolution.
constexpr uint16_t kMinimumCompressedResolution = 75;

// Image memory the controller buffers lines in, divided by the line's
// pixels (doubled for 8-bit data, which takes half the room of 12-bit).
constexpr uint32_t kBufferMemory = 0x30000;
constexpr uint32_t kMaximumBufferLines = 250;
constexpr uint8_t kMotorReg43 = 21;
// Line art: the threshold written at mode set-up.
constexpr uint8_t kLineArtThreshold = 128;

uint8_t GreyColourCode(uint8_t channel) {
  switch (channel) {
    case 1: return 0x22;
    case 3: return 0x82;
    default: return 0x42;  // 0 or 2 (LD_SetScanParameter refuses others)
  }
}

uint8_t LineArtColourCode(uint8_t channel) {
  switch (channel) {
    case 1: return 0x28;
    case 3: return 0x88;
    default: return 0x48;
  }
}

// The motor period for the vertical resolution's band (P is the line period).
uint32_t MotorPeriodFor(uint16_t mode, uint16_t yResolution, uint32_t period) {
  if (yResolution > 600) return mode == kModeColour ? 4 * period : period;
  if (yResolution > 300) return mode == kModeColour ? 2 * period : period / 2;
  if (yResolution > 150) return period / 4;
  return period / 8;
}

void SetSpecialJobWindow(ScanSession& session, const ScanJob& job, ScanSettings& s) {
  s.engineFlags = 0;
  for (uint8_t& gain : s.afeGain) gain = kFullWidthGain;
  s.startPixel = 0;
  s.endPixel = kFullWidthPixels;
  s.linePixels = kFullWidthPixels;
  s.startLine = job.top600 + kFullWidthLineOffset;
  s.scanLength = kFullWidthScanLength;
  s.resolution = kFullWidthResolution;
  s.startFlags = kFullWidthStartFlags;
  session.reading.compressionFlag = 0;
}

void SetNormalJobWindow(ScanSession& session, const ScanJob& job, ScanSettings& s) {
  Calibration& calibration = session.calibration;
  ReadingState& reading = session.reading;
  const bool corrected = LoadGammaAndShading(calibration) == 1;
  const bool lineArt = job.jobMode == kModeLineArt;
  uint16_t flags = 0;
  if (corrected) flags |= kFlagCorrectionA | kFlagCorrectionB;
  if (!lineArt && reading.sixteenBitOutput != 0) flags |= kFlagTwelveBit;
  if (job.jobRgbOrder == 1) flags |= kFlagRedFirst;
  if (!lineArt && job.xResolution >= kMinimumCompressedResolution &&
      reading.compressionRequest != 0)
    flags |= kFlagCompressed;
  s.engineFlags = flags;
  reading.compressionFlag = (flags & kFlagCompressed) != 0 ? 1 : 0;

  // The window ends at the reference mark, moved left by the job's left
  // edge; when that leaves no room for the line, it ends at the sensor's
  // usable end instead. Compared as a sum so that nothing wraps.
  const uint32_t window = static_cast<uint32_t>(SensorWindowPixels(job.jobPixels, job.xResolution));
  const uint64_t needed = static_cast<uint64_t>(job.left600) + window;
  s.endPixel = calibration.beginPixel < needed ? kNormalWindowEnd : calibration.beginPixel - job.left600;
  s.startPixel = s.endPixel - window;
  s.linePixels = job.jobPixels;

  // At 150 lines per inch and below the mark's line is taken an eighth less.
  uint32_t line = calibration.beginLine;
  if (job.yResolution <= 150) line -= line / 8;
  s.startLine = line + job.top600;
  s.scanLength = job.bedLines - job.top600;
  s.startFlags = kNormalStartFlags;
  s.resolution = job.xResolution;
}

void SetModeValues(ScanSession& session, const ScanJob& job, ScanSettings& s, uint32_t period) {
  ReadingState& reading = session.reading;
  Chip& chip = session.calibration.chip;
  const uint16_t y = job.yResolution;
  switch (job.jobMode) {
    case kModeColour:
      s.colourCode = kColourCodeColour;
      s.lineBytes = 3 * s.linePixels;
      s.enginePixels = s.linePixels;
      s.stepMode = (y > 300 && y <= 600 && chip.controllerVariant == 2) ? 1 : 0;
      s.motorReg31 = y > 300 ? 24 : 48;
      reading.line1200Flag = y > 600 ? 1 : 0;
      break;
    case kModeGrey:
      s.colourCode = GreyColourCode(job.jobGrayChannel);
      s.lineBytes = s.linePixels;
      s.enginePixels = s.linePixels;
      s.stepMode = 0;
      s.motorReg31 = 48;
      reading.line1200Flag = 0;
      break;
    default:  // line art
      s.colourCode = LineArtColourCode(job.jobGrayChannel);
      s.lineBytes = (s.linePixels - 1) / 8 + 1;
      s.enginePixels = 8 * s.lineBytes;
      s.stepMode = 0;
      s.motorReg31 = 48;
      reading.line1200Flag = 0;
      WriteRegister(chip.transport, reg::kLineArtThresholdHigh, kLineArtThreshold);
      WriteRegister(chip.transport, reg::kLineArtThresholdLow, kLineArtThreshold);
      break;
  }
  s.motorPeriod = static_cast<uint16_t>(MotorPeriodFor(job.jobMode, y, period));
  // Register 30 holds the low byte of the shift.
  s.motorShift = static_cast<uint8_t>((static_cast<uint32_t>(s.motorPeriod) - 1) >> 5);
  s.motorReg43 = kMotorReg43;
}

}  // namespace

uint64_t SensorWindowPixels(uint32_t jobPixels, uint32_t xResolution) {
  if (xResolution == 0) return UINT64_MAX;
  return static_cast<uint64_t>(jobPixels) * 600 / xResolution;
}

StartResult StartScan(ScanSession& session, const ScanJob* job) {
  Calibration& calibration = session.calibration;
  Chip& chip = calibration.chip;
  const StartResult calibrated = CalibrateReference(calibration, session.workBuffer);
  if (calibrated != StartResult::Done) return calibrated;

  ScanSettings& s = chip.settings;
  if (job->jobScanMethod == 1)
    SetSpecialJobWindow(session, *job, s);
  else
    SetNormalJobWindow(session, *job, s);

  // Line period: the default outside quality mode; variant 1 also needs its
  // slope and motor tables, and the builder rounds the period in place. A
  // table that could not be built must not be scanned on.
  if (calibration.qualityMode == 0) calibration.storedLinePeriod = kDefaultLinePeriod;
  if (chip.controllerVariant == 1) {
    if (LoadSlopeTable(chip) == 0) return StartResult::NoMemory;
    if (BuildMotorTable(chip, job->yResolution, s.startLine, &calibration.storedLinePeriod) == 0)
      return StartResult::NoMemory;
  }
  const uint32_t period = calibration.storedLinePeriod;
  s.linePeriod = static_cast<uint16_t>(period);

  SetModeValues(session, *job, s, period);

  uint32_t bufferLines = kBufferMemory / s.linePixels;
  if (session.reading.sixteenBitOutput == 0) bufferLines *= 2;
  if (bufferLines > kMaximumBufferLines) bufferLines = kMaximumBufferLines;
  s.bufferLines = static_cast<uint16_t>(bufferLines);
  s.extraRegsOn = 1;

  if (ProgramScanEngine(chip, 1) == 0) return StartResult::NotReady;

  if (AcquireWorkBuffer(session.workBuffer) == nullptr) return StartResult::NoMemory;

  LookupTables& tables = session.tables;
  std::memcpy(tables.redTable, job->jobTables[0], sizeof tables.redTable);
  std::memcpy(tables.greenTable, job->jobTables[1], sizeof tables.greenTable);
  std::memcpy(tables.blueTable, job->jobTables[2], sizeof tables.blueTable);

  // No stream can be read without the data block: give up before the engine
  // starts, holding nothing.
  if (AllocateDataBlock(session.stream, s.linePixels, s.lineBytes,
                        job->jobMode == kModeLineArt ? 1 : 0) == 0) {
    FreeWorkBuffer(session.workBuffer);
    return StartResult::NoMemory;
  }

  StartStopEngine(chip);  // startFlags has the run bit: the engine starts

  if (PreloadRawLines(session, job->yResolution) == 0) {
    FreeWorkBuffer(session.workBuffer);
    return StartResult::ReadFailed;
  }
  return StartResult::Done;
}

}  // namespace zelto
