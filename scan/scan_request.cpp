// The caller's scan request checked, turned into the reading values and the
// ScanJob, and the scan started.
#include "scan/scan_request.h"

#include <cstdint>
#include <cstring>

#include "scan/data_block.h"
#include "scan/scan_start.h"
#include "scan/resampling.h"
#include "scan/scan_state.h"
#include "scan/zoom.h"
#include "zeltold.h"

namespace zelto {

namespace {

constexpr uint32_t kMaxLeft = 2550;    // 8.5 inches at 300 per inch
constexpr uint32_t kMaxTop = 3510;     // 11.7 inches
constexpr uint32_t kMaxWidth = 2550;
constexpr uint32_t kMaxHeight = 3510;
constexpr uint16_t kMinResolution = 10;
constexpr uint16_t kMaxResolution = 1200;
constexpr uint8_t kMaxGreyChannel = 3;
constexpr uint32_t kZoomMargin = 50;     // zoom scans this much finer, then interpolates
constexpr uint32_t kMaxControllerX = 600;
constexpr uint32_t kBedLines = 7100;

// The mode word at offset 20: ScanMode in the low byte, ScanFunc above.
constexpr uint16_t kCompressionBit = 0x0100;
constexpr uint16_t kSixteenBitBit = 0x0200;
constexpr uint16_t kZoomBit = 0x0400;

constexpr uint32_t kCodeBadField = ZELTO_ERR_BAD_PARAMETERS;

// Everything the request implies, computed before anything is changed.
struct Request {
  uint32_t compression, sixteenBit, zoom;
  uint32_t r;             // scan resolution
  uint32_t zoomScan;      // min(ScanResol + 50, 1200) with zoom
  uint64_t baseWidth;     // B (zoom)
  uint64_t outputPixels;  // W
  uint64_t jobPixels;
  uint32_t xResolution, yResolution;
};

// The option flags and the derived widths. Returns false when the line
// would hold no whole pixel or not fit the sensor's scan area.
bool DeriveRequest(const ScanParameterBlock& b, uint16_t modeWord, Request& q) {
  q.compression = (modeWord & kCompressionBit) != 0 ? 1 : 0;
  q.sixteenBit = (modeWord & kSixteenBitBit) != 0 ? 1 : 0;
  // Zoom interpolates samples; a line-art line is packed bits, so the zoom
  // bit means nothing there and is ignored.
  q.zoom = ((modeWord & kZoomBit) != 0 && b.ScanMode != ZELTO_MODE_LINEART) ? 1 : 0;

  const uint64_t bytes = b.BytesPerLine;
  const uint32_t resol = b.ScanResol;
  q.r = resol;
  q.zoomScan = 0;
  q.baseWidth = 0;
  if (q.zoom) {
    q.zoomScan = resol + kZoomMargin;
    if (q.zoomScan > kMaxResolution) q.zoomScan = kMaxResolution;
    q.r = q.zoomScan;
    q.baseWidth = b.ScanMode == ZELTO_MODE_COLOR ? bytes / 3 : bytes;
    q.outputPixels = (q.baseWidth * q.r / resol) & ~static_cast<uint64_t>(3);
  } else {
    switch (b.ScanMode) {
      case ZELTO_MODE_COLOR: q.outputPixels = bytes / 3; break;
      case ZELTO_MODE_GRAY: q.outputPixels = bytes; break;
      default: q.outputPixels = bytes * 8; break;
    }
  }

  if (q.r > kMaxControllerX) {
    q.jobPixels = q.outputPixels * kMaxControllerX / q.r;
    q.xResolution = kMaxControllerX;
    q.yResolution = q.r;
  } else if (q.r <= 75) {
    q.jobPixels = q.outputPixels;
    q.xResolution = q.r;
    q.yResolution = 150;
  } else {
    q.jobPixels = q.outputPixels;
    q.xResolution = q.yResolution = q.r;
  }

  if (q.outputPixels == 0 || q.jobPixels == 0) return false;
  if (b.ScanMethod == 1) return q.jobPixels == kFullWidthPixels;
  return q.jobPixels * kMaxControllerX / q.xResolution <= kNormalWindowEnd;
}

bool FieldsInRange(const ScanParameterBlock& b) {
  return b.PixelLeft <= kMaxLeft && b.PixelTop <= kMaxTop && b.PixelWidth <= kMaxWidth &&
         b.PixelHeight <= kMaxHeight && b.ScanMode >= 1 && b.ScanMode <= 3 &&
         b.ScanResol >= kMinResolution && b.ScanResol <= kMaxResolution &&
         (b.ScanMode != ZELTO_MODE_GRAY || b.GrayChnel <= kMaxGreyChannel) &&
         (b.RGB_order == 0 || b.RGB_order == 1);
}

void BuildJob(const ScanParameterBlock& b, const Request& q, ScanJob& job) {
  job.left600 = b.PixelLeft * 2;
  job.top600 = b.PixelTop * 2;
  job.jobPixels = static_cast<uint32_t>(q.jobPixels);
  job.bedLines = kBedLines;
  job.jobMode = b.ScanMode;
  job.xResolution = static_cast<uint16_t>(q.xResolution);
  job.yResolution = static_cast<uint16_t>(q.yResolution);
  switch (b.ScanMode) {
    case ZELTO_MODE_COLOR: job.jobLineBytes = job.jobPixels * 3; break;
    case ZELTO_MODE_GRAY: job.jobLineBytes = job.jobPixels; break;
    default: job.jobLineBytes = job.jobPixels / 8; break;
  }
  std::memcpy(job.jobTables[0], b.RedTable, 256);
  std::memcpy(job.jobTables[1], b.GreenTable, 256);
  std::memcpy(job.jobTables[2], b.BlueTable, 256);
  std::memcpy(job.reserved, b.Reserved, sizeof job.reserved);
  job.jobGrayChannel = b.GrayChnel;
  job.jobRgbOrder = b.RGB_order;
  job.jobScanMethod = b.ScanMethod;
}

void SetReadingValues(ReadingState& rd, const ScanParameterBlock& b, const Request& q) {
  rd.compressionRequest = q.compression;
  rd.sixteenBitOutput = q.sixteenBit;
  rd.zoomOn = q.zoom;
  rd.pixelHeight = b.PixelHeight;
  rd.scanResolution = static_cast<uint16_t>(q.r);
  rd.outputPixels = static_cast<uint32_t>(q.outputPixels);
  if (q.zoom) {
    rd.zoomResolution = b.ScanResol;
    rd.zoomScanResolution = q.zoomScan;
    rd.zoomBaseWidth = static_cast<uint32_t>(q.baseWidth);
    rd.zoomOutputLine = 0;
    rd.zoomSourceLine = 0;
  }
}

}  // namespace

uint32_t ApplyScanRequest(ScanSession& session, ScanParameterBlock* block) {
  if (block == nullptr) return kCodeBadField;
  ScanParameterBlock& b = *block;

  // The option flags leave the caller's mode word before anything is checked.
  uint16_t modeWord;
  std::memcpy(&modeWord, &b.ScanMode, sizeof modeWord);
  const uint16_t modeOnly = modeWord & 0x00FF;
  std::memcpy(&b.ScanMode, &modeOnly, sizeof modeOnly);

  // The flags are kept aside until the request is accepted, so that a
  // refused request cannot change the sample width of a scan still running.
  Request q{};
  if (!FieldsInRange(b)) return kCodeBadField;
  if (!DeriveRequest(b, modeWord, q)) return kCodeBadField;

  // A scan whose buffers are still held is stopped first, as LD_StopScan would.
  if (ScanBuffersHeld(session)) StopScanSequence(session);

  SetReadingValues(session.reading, b, q);
  BuildJob(b, q, session.job);

  const StartResult started = StartScan(session, &session.job);
  if (started != StartResult::Done) return ErrorCodeFor(started);

  if (!IsNativeResolution(q.r)) {
    session.reading.verticalAccumulator = 0;
    if (AllocateLineBuffer(session) == 0) return ZELTO_ERR_NO_MEMORY;
  }
  if (q.zoom && AllocateZoomLines(session) == 0) return ZELTO_ERR_NO_MEMORY;

  // A call that reports a transport failure returns 0: its scan is not read.
  session.reading.scanRunning = TransportErrorPending(session.transport()) ? 0 : 1;
  return 0;
}

uint32_t ReadScanLines(ScanSession& session, void* buffer, uint32_t lineCount) {
  // With no scan running there is no stream to read from: refuse, leaving
  // the buffer and the device alone.
  if (session.reading.scanRunning == 0) return ZELTO_ERR_READ_FAILED;
  uint8_t* output = static_cast<uint8_t*>(buffer);
  const bool zoom = session.reading.zoomOn != 0 && session.job.jobMode != kModeLineArt;
  const ReadResult result = zoom ? ReadZoomedLines(session, output, lineCount)
                                 : ReadResampledLines(session, output, lineCount);
  return ErrorCodeFor(result);
}

}  // namespace zelto
