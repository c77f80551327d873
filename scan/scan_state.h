// The scan session: the job record, the reading values the line path works
// from, the plane rings, the lookup tables and the scan's buffers.
//
// Who fills what:
//  - LD_SetScanParameter fills the job and the "request" group of the
//    reading values, zeroes the counters, allocates the line buffer and the zoom
//    lines (AllocateReadingBuffers) and finally marks the scan running.
//  - StartScan fills the "scan start" group of the reading values
//    (compression flag, 1200-line flag), the chip's scan settings, the lookup
//    tables, the work buffer and
//    the data block, and pre-loads the rings with PreloadRawLines
//    (scan/line_engine.h), which also sets the colour delay and ring index.
//  - The reading path (LD_ReadScan and below) only reads the request and
//    scan-start groups and moves the counters, the ring index and the data
//    block position.
//  - StopScanSequence (LD_StopScan, LD_ResetScanner, a new
//    LD_SetScanParameter, LD_DeviceInit, CloseDevice) frees every buffer and
//    marks the scan as not running.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calibration/calibration.h"
#include "calibration/work_buffer.h"
#include "scan/data_block.h"

namespace zelto {

// ---------------------------------------------------------------------------
// The job record handed to scan start.
struct ScanJob {
  uint32_t left600;        // left edge, 600 per inch
  uint32_t top600;         // top edge, 600 per inch
  uint32_t jobPixels;      // pixels per line the controller delivers
  uint32_t bedLines;       // bed travel in engine line units, always 7100
  uint16_t jobMode;        // 1 colour, 2 grey, 3 line art
  uint16_t xResolution;    // controller's horizontal resolution, at most 600
  uint16_t yResolution;    // vertical resolution of the scan
  uint32_t jobLineBytes;   // bytes of one delivered line in 8-bit form
  uint8_t jobTables[3][256];  // red, green (also grey), blue
  uint64_t reserved[8];    // carried, unused
  uint8_t jobGrayChannel;  // sensor channel for grey and line art
  uint32_t jobRgbOrder;    // 1 red first, 0 blue first
  uint8_t jobScanMethod;   // 1: the special full-width job
};

inline constexpr uint16_t kModeColour = 1;
inline constexpr uint16_t kModeGrey = 2;
inline constexpr uint16_t kModeLineArt = 3;

// ---------------------------------------------------------------------------
// Plane rings: three static rings (red, green, blue) of 17 slots. A slot holds
// a raw line of up to 5300 samples plus the five values the compressed
// decoder may write past a line's end; slots are kRingSlotStride apart so that
// overrun never reaches the next slot.
inline constexpr uint32_t kRingSlots = 17;
inline constexpr uint32_t kRingSlotPixels = 5300;
inline constexpr uint32_t kDecoderOverrun = 5;
inline constexpr uint32_t kRingSlotStride = 5305;
static_assert(kRingSlotStride >= kRingSlotPixels + kDecoderOverrun);

struct PlaneRings {
  uint32_t red[kRingSlots][kRingSlotStride];
  uint32_t green[kRingSlots][kRingSlotStride];
  uint32_t blue[kRingSlots][kRingSlotStride];
};

// Slot maps: for the slot k that just received a raw colour line and the
// ring length N = 2D + 1, red comes from k, green from (k - D) mod N, blue
// from (k - 2D) mod N: red is the newest plane, blue the oldest.
struct SlotTriple {
  uint8_t red, green, blue;
};
// The map for a delay D of 1, 2, 4 or 8; null for any other delay.
const SlotTriple* SlotMapForDelay(uint32_t delay);

// The colour delay D (in raw lines) for a vertical resolution: 8 above 600,
// 4 for 301..600, 2 for 151..300, 1 for 150 and below. Scan start takes the
// delay from the vertical resolution for every job (the pre-load of 2D lines
// uses the same bands), so normal and full-width jobs line up alike.
uint32_t ColourDelayForVerticalResolution(uint32_t yResolution);

// ---------------------------------------------------------------------------
// The reading values.
struct ReadingState {
  // --- request group: LD_SetScanParameter ---------------------------------
  uint32_t compressionRequest;  // ScanFunc bit 0x01
  uint32_t sixteenBitOutput;    // ScanFunc bit 0x02
  uint32_t zoomOn;              // ScanFunc bit 0x04 (always 0 for line art)
  uint16_t scanResolution;      // r: ScanResol, or the zoom's scan resolution
  uint32_t zoomResolution;      // res, the caller's ScanResol (zoom only)
  uint32_t zoomScanResolution;  // resZ = min(res + 50, 1200) (zoom only); r = resZ
  uint32_t zoomBaseWidth;       // B: output pixels of a zoomed line
  uint32_t outputPixels;        // W: pixels of a delivered line at r
  uint32_t pixelHeight;         // the caller's PixelHeight

  // --- scan start group: StartScan ----------------------------------------
  uint32_t compressionFlag;  // 1 when the controller sends compressed lines
  uint32_t line1200Flag;     // 1 for colour scans above 600 lines per inch (the
                             // line engine reads colourDelay, which covers it)
  uint32_t colourDelay;      // D: ColourDelayForVerticalResolution(yResolution)
  uint32_t ringIndex;        // slot receiving the next raw colour line (2D after pre-load)

  // --- counters moved by the reading path ---------------------------------
  int32_t verticalAccumulator;  // zeroed by LD_SetScanParameter
  uint32_t zoomOutputLine;      // j, zeroed by LD_SetScanParameter
  uint32_t zoomSourceLine;      // c, zeroed by LD_SetScanParameter

  // --- buffers (fixed slots; null when absent) -----------------------------
  uint8_t* lineBuffer;  // one native line in the caller's sample format
  uint32_t lineBufferBytes;
  uint8_t* zoomLineA;  // the upper source line of the zoom
  uint8_t* zoomLineB;  // the lower source line
  uint32_t zoomLineBytes;

  // 1 from a successful LD_SetScanParameter to the next stop sequence.
  uint32_t scanRunning;
};

// The engine's lookup tables, copied from the job's tables by scan start.
struct LookupTables {
  uint8_t redTable[256];
  uint8_t greenTable[256];
  uint8_t blueTable[256];
};

// Everything the scan session owns, over the calibration (and through it the
// chip and the transport) it scans with.
struct ScanSession {
  Calibration& calibration;
  // The rings are large and start zeroed; the owner keeps them in
  // zero-filled memory of their own.
  PlaneRings& rings;
  ScanJob job{};
  ReadingState reading{};
  LookupTables tables{};
  DataBlock dataBlock{};
  WorkBuffer workBuffer{};
  ImageStream stream{dataBlock, calibration.chip.transport};

  Chip& chip() { return calibration.chip; }
  Transport& transport() { return calibration.chip.transport; }
};

// Native resolution for a scan resolution: 150, 300, 600 or 1200.
uint32_t NativeResolution(uint32_t resolution);
inline bool IsNativeResolution(uint32_t resolution) {
  return resolution == 150 || resolution == 300 || resolution == 600;
}

// Bytes of one native line as the engine delivers it (from the chip's scan
// settings and the 16-bit flag): colour 3 x linePixels samples, grey linePixels,
// line art (linePixels - 1) / 8 + 1 bytes; samples are 2 bytes for 16-bit
// output except in line art.
uint32_t NativeLineBytes(const ScanSession& session);
// Bytes of one line delivered at r by ReadResampledLines: the native line
// at or below 600; above 600 the widened line (3W, W or W / 8 samples).
uint32_t DeliveredLineBytes(const ScanSession& session);

// Sizes for LD_SetScanParameter's allocations. The line buffer holds one
// native line of the job: jobLineBytes for colour and grey (doubled for
// 16-bit output), (jobPixels + 7) / 8 bytes for line art. A zoom line holds
// one delivered source line (3W or W samples at r, 2 bytes a sample for
// 16-bit output), at least 30600 (61200) bytes.
uint32_t LineBufferBytesForJob(const ScanSession& session);
uint32_t ZoomLineBytesForRequest(const ScanSession& session);

// Widening above 600 needs no scratch line (doubled pixel k is native pixel
// k / 2), so nothing beyond these two is allocated for reading.
//
// Allocate the line buffer (when r is not native) and the zoom lines (when
// zoom is on) into their slots, sized as above. Each returns 1, or 0 when an
// allocation failed (any partial allocation stays in its slot for the stop
// sequence to free).
uint32_t AllocateLineBuffer(ScanSession& session);
uint32_t AllocateZoomLines(ScanSession& session);
// Frees the line buffer and both zoom lines, each only when present, and
// marks the scan as not running. Part of every release of the scan's buffers
// (StopScanSequence runs it after freeing the data block and the work buffer).
void ReleaseReadingState(ReadingState& reading);

// Whether a scan still holds its buffers or runs: they are held from its
// start until its stop, and a new scan or a capture must stop it first.
bool ScanBuffersHeld(const ScanSession& session);

// The stop sequence (LD_StopScan, LD_ResetScanner, a new
// LD_SetScanParameter, LD_DeviceInit, the close of the device): stop and
// idle the engine (startFlags 0), release the data block, free the work
// buffer, the line buffer and the zoom lines, and mark the scan as not
// running.
void StopScanSequence(ScanSession& session);

}  // namespace zelto
