#include "scan/scan_start.h"

#include <cstring>

#include "api/driver_state.h"
#include "calibration/capture_scan.h"
#include "calibration/gamma_shading.h"
#include "calibration/reference_search.h"
#include "chip/motor_tables.h"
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
// Line art: the controller's threshold registers, written at mode set-up.
constexpr uint8_t kLineArtThresholdHigh = 22;
constexpr uint8_t kLineArtThresholdLow = 21;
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

void SetSpecialJobWindow(const ScanJob& job, ScanSettings& s) {
  s.engineFlags = 0;
  for (uint8_t& gain : s.afeGain) gain = kFullWidthGain;
  s.startPixel = 0;
  s.endPixel = kFullWidthPixels;
  s.linePixels = kFullWidthPixels;
  s.startLine = job.top600 + kFullWidthLineOffset;
  s.scanLength = kFullWidthScanLength;
  s.resolution = kFullWidthResolution;
  s.startFlags = kFullWidthStartFlags;
  g_reading.compressionFlag = 0;
}

void SetNormalJobWindow(const ScanJob& job, ScanSettings& s) {
  const bool corrected = LoadGammaAndShading() == 1;
  const bool lineArt = job.jobMode == kModeLineArt;
  uint16_t flags = 0;
  if (corrected) flags |= kFlagCorrectionA | kFlagCorrectionB;
  if (!lineArt && g_reading.sixteenBitOutput != 0) flags |= kFlagTwelveBit;
  if (job.jobRgbOrder == 1) flags |= kFlagRedFirst;
  if (!lineArt && job.xResolution >= kMinimumCompressedResolution &&
      g_reading.compressionRequest != 0)
    flags |= kFlagCompressed;
  s.engineFlags = flags;
  g_reading.compressionFlag = (flags & kFlagCompressed) != 0 ? 1 : 0;

  // The window ends at the reference mark, moved left by the job's left
  // edge; when that leaves no room for the line, it ends at the sensor's
  // usable end instead. Compared as a sum so that nothing wraps.
  const uint32_t window = static_cast<uint32_t>(SensorWindowPixels(job.jobPixels, job.xResolution));
  const uint64_t needed = static_cast<uint64_t>(job.left600) + window;
  s.endPixel = g_beginPixel < needed ? kNormalWindowEnd : g_beginPixel - job.left600;
  s.startPixel = s.endPixel - window;
  s.linePixels = job.jobPixels;

  // At 150 lines per inch and below the mark's line is taken an eighth less.
  uint32_t line = g_beginLine;
  if (job.yResolution <= 150) line -= line / 8;
  s.startLine = line + job.top600;
  s.scanLength = job.bedLines - job.top600;
  s.startFlags = kNormalStartFlags;
  s.resolution = job.xResolution;
}

void SetModeValues(const ScanJob& job, ScanSettings& s, uint32_t period) {
  const uint16_t y = job.yResolution;
  switch (job.jobMode) {
    case kModeColour:
      s.colourCode = kColourCodeColour;
      s.lineBytes = 3 * s.linePixels;
      s.enginePixels = s.linePixels;
      s.stepMode = (y > 300 && y <= 600 && g_driver.controllerVariant == 2) ? 1 : 0;
      s.motorReg31 = y > 300 ? 24 : 48;
      g_reading.line1200Flag = y > 600 ? 1 : 0;
      break;
    case kModeGrey:
      s.colourCode = GreyColourCode(job.jobGrayChannel);
      s.lineBytes = s.linePixels;
      s.enginePixels = s.linePixels;
      s.stepMode = 0;
      s.motorReg31 = 48;
      g_reading.line1200Flag = 0;
      break;
    default:  // line art
      s.colourCode = LineArtColourCode(job.jobGrayChannel);
      s.lineBytes = (s.linePixels - 1) / 8 + 1;
      s.enginePixels = 8 * s.lineBytes;
      s.stepMode = 0;
      s.motorReg31 = 48;
      g_reading.line1200Flag = 0;
      WriteRegister(kLineArtThresholdHigh, kLineArtThreshold);
      WriteRegister(kLineArtThresholdLow, kLineArtThreshold);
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

uint16_t StartScan(const ScanJob* job) {
  const uint16_t calibration = CalibrateReference();
  if (calibration != 0) return calibration;

  ScanSettings& s = g_scanSettings;
  if (job->jobScanMethod == 1)
    SetSpecialJobWindow(*job, s);
  else
    SetNormalJobWindow(*job, s);

  // Line period: the default outside quality mode; variant 1 also needs its
  // slope and motor tables, and the builder rounds the period in place. A
  // table that could not be built must not be scanned on.
  if (g_driver.qualityMode == 0) g_storedLinePeriod = kDefaultLinePeriod;
  if (g_driver.controllerVariant == 1) {
    if (LoadSlopeTable() == 0) return kStartNoMemory;
    if (BuildMotorTable(job->yResolution, s.startLine, &g_storedLinePeriod) == 0)
      return kStartNoMemory;
  }
  const uint32_t period = g_storedLinePeriod;
  s.linePeriod = static_cast<uint16_t>(period);

  SetModeValues(*job, s, period);

  uint32_t bufferLines = kBufferMemory / s.linePixels;
  if (g_reading.sixteenBitOutput == 0) bufferLines *= 2;
  if (bufferLines > kMaximumBufferLines) bufferLines = kMaximumBufferLines;
  s.bufferLines = static_cast<uint16_t>(bufferLines);
  s.extraRegsOn = 1;

  if (ProgramScanEngine(1) == 0) return kStartNotReady;

  if (AcquireWorkBuffer() == nullptr) return kStartNoMemory;

  std::memcpy(g_tables.redTable, job->jobTables[0], sizeof g_tables.redTable);
  std::memcpy(g_tables.greenTable, job->jobTables[1], sizeof g_tables.greenTable);
  std::memcpy(g_tables.blueTable, job->jobTables[2], sizeof g_tables.blueTable);

  // No stream can be read without the data block: give up before the engine
  // starts, holding nothing.
  if (AllocateDataBlock(s.linePixels, s.lineBytes, job->jobMode == kModeLineArt ? 1 : 0) == 0) {
    FreeWorkBuffer();
    return kStartNoMemory;
  }

  StartStopEngine();  // startFlags has the run bit: the engine starts

  if (PreloadRawLines(job->yResolution) == 0) {
    FreeWorkBuffer();
    return kStartReadFailed;
  }
  return kStartDone;
}

}  // namespace zelto
