/*
 * Holds the tables and size rules that the line-reading path depends on, and manages the life of
 * its buffers. Compile-time slot maps pair the three colour planes of one line, and the size
 * functions turn either the chip's settings or the job record into byte counts. The allocators use
 * the job-based sizes, so the job and the request values must be filled in first. The stop
 * sequence undoes a scan by stopping the engine, then freeing each buffer and clearing the running
 * mark.
 */
#include "scan/scan_state.h"

#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/platform.h"
#include "scan/data_block.h"

namespace zelto {

namespace {

// The four slot maps, built from the rule at compile time.
template <uint32_t Delay>
struct SlotMap {
  // Blue lags red by 2D lines, so the newest line and the 2D before it must be held together; one
  // slot fewer and blue would already be overwritten.
  static constexpr uint32_t kLength = 2 * Delay + 1;
  SlotTriple slots[kLength];
  constexpr SlotMap() : slots{} {
    for (uint32_t k = 0; k < kLength; ++k) {
      slots[k].red = static_cast<uint8_t>(k);
      // Adding kLength before subtracting keeps the unsigned value from going below zero. With D =
      // 4 and k = 2, green is (2 + 9 - 4) % 9 = 7 and blue is (2 + 9 - 8) % 9 = 3.
      slots[k].green = static_cast<uint8_t>((k + kLength - Delay) % kLength);
      slots[k].blue = static_cast<uint8_t>((k + kLength - 2 * Delay) % kLength);
    }
  }
};
constexpr SlotMap<1> kMap3;
constexpr SlotMap<2> kMap5;
constexpr SlotMap<4> kMap9;
constexpr SlotMap<8> kMap17;
static_assert(sizeof(SlotTriple) == 3);
static_assert(kMap17.kLength == kRingSlots, "the longest ring fills all slots");
static_assert(kMap9.slots[0].red == 0 && kMap9.slots[0].green == 5 && kMap9.slots[0].blue == 1);
static_assert(kMap9.slots[8].red == 8 && kMap9.slots[8].green == 4 && kMap9.slots[8].blue == 0);

constexpr uint32_t kMinimumZoomLineBytes = 30600;

// Takes the slot by reference to null it, so a second release does nothing and ScanBuffersHeld
// sees it as empty.
void FreePagesSlot(uint8_t*& slot) {
  if (slot != nullptr) {
    platform::FreePages(slot);
    slot = nullptr;
  }
}

}  // namespace

// The result points into static tables, so it is not to be freed; valid indexes are 0 to 2D.
const SlotTriple* SlotMapForDelay(uint32_t delay) {
  switch (delay) {
    case 1: return kMap3.slots;
    case 2: return kMap5.slots;
    case 4: return kMap9.slots;
    case 8: return kMap17.slots;
    default: return nullptr;
  }
}

uint32_t ColourDelayForVerticalResolution(uint32_t yResolution) {
  if (yResolution > 600) return 8;
  if (yResolution > 300) return 4;
  if (yResolution > 150) return 2;
  return 1;
}

// Rounds up to the next native step: 200 gives 300, 601 gives 1200.
uint32_t NativeResolution(uint32_t resolution) {
  if (resolution <= 150) return 150;
  if (resolution <= 300) return 300;
  if (resolution <= 600) return 600;
  return 1200;
}

uint32_t NativeLineBytes(const ScanSession& session) {
  const ScanSettings& settings = session.calibration.chip.settings;
  const ReadingState& reading = session.reading;
  const uint32_t pixels = settings.linePixels;
  // Only the low four bits tell the mode; the high ones vary with the sensor channel, as in 0x22,
  // 0x42 and 0x82 for grey.
  switch (settings.colourCode & 0x0F) {
    case kColourCodeLineArt:
      // Rounds up, so 9 pixels take 2 bytes. Without the zero test, the unsigned pixels - 1 would
      // wrap to a huge size.
      return pixels == 0 ? 0 : (pixels - 1) / 8 + 1;
    case kColourCodeGrey:
      return pixels * (reading.sixteenBitOutput ? 2 : 1);
    default:
      return 3 * pixels * (reading.sixteenBitOutput ? 2 : 1);
  }
}

uint32_t DeliveredLineBytes(const ScanSession& session) {
  const ReadingState& reading = session.reading;
  if (reading.scanResolution <= 600) return NativeLineBytes(session);
  const uint32_t width = reading.outputPixels;
  switch (session.calibration.chip.settings.colourCode & 0x0F) {
    case kColourCodeLineArt:
      return width / 8;
    case kColourCodeGrey:
      return width * (reading.sixteenBitOutput ? 2 : 1);
    default:
      return 3 * width * (reading.sixteenBitOutput ? 2 : 1);
  }
}

uint32_t LineBufferBytesForJob(const ScanSession& session) {
  const ReadingState& reading = session.reading;
  const ScanJob& job = session.job;
  const uint64_t pixels = job.jobPixels;
  const uint64_t width = reading.sixteenBitOutput ? 2 : 1;
  uint64_t bytes;
  switch (job.jobMode) {
    case kModeLineArt: bytes = (pixels + 7) / 8; break;
    case kModeGrey: bytes = pixels * width; break;
    default: bytes = 3 * pixels * width; break;
  }
  return static_cast<uint32_t>(bytes);
}

uint32_t ZoomLineBytesForRequest(const ScanSession& session) {
  const ReadingState& reading = session.reading;
  const ScanJob& job = session.job;
  const uint64_t samples =
      static_cast<uint64_t>(reading.outputPixels) * (job.jobMode == kModeColour ? 3 : 1);
  const uint64_t width = reading.sixteenBitOutput ? 2 : 1;
  uint64_t bytes = samples * width;
  // The floor doubles with the sample width: an 8-bit colour line of 2000 pixels needs 6000 bytes
  // but gets 30600.
  if (bytes < kMinimumZoomLineBytes * width) bytes = kMinimumZoomLineBytes * width;
  return static_cast<uint32_t>(bytes);
}

uint32_t AllocateLineBuffer(ScanSession& session) {
  ReadingState& reading = session.reading;
  FreePagesSlot(reading.lineBuffer);
  reading.lineBufferBytes = LineBufferBytesForJob(session);
  reading.lineBuffer = static_cast<uint8_t*>(platform::AllocatePages(reading.lineBufferBytes));
  return reading.lineBuffer != nullptr ? 1 : 0;
}

uint32_t AllocateZoomLines(ScanSession& session) {
  ReadingState& reading = session.reading;
  FreePagesSlot(reading.zoomLineA);
  FreePagesSlot(reading.zoomLineB);
  reading.zoomLineBytes = ZoomLineBytesForRequest(session);
  // Both are asked for before either is checked.
  reading.zoomLineA = static_cast<uint8_t*>(platform::AllocatePages(reading.zoomLineBytes));
  reading.zoomLineB = static_cast<uint8_t*>(platform::AllocatePages(reading.zoomLineBytes));
  return (reading.zoomLineA != nullptr && reading.zoomLineB != nullptr) ? 1 : 0;
}

void ReleaseReadingState(ReadingState& reading) {
  FreePagesSlot(reading.lineBuffer);
  FreePagesSlot(reading.zoomLineA);
  FreePagesSlot(reading.zoomLineB);
  reading.lineBufferBytes = 0;
  reading.zoomLineBytes = 0;
  reading.scanRunning = 0;
}

bool ScanBuffersHeld(const ScanSession& session) {
  const ReadingState& reading = session.reading;
  // The running mark alone is not enough: a request that fails to get its line buffer returns
  // after the engine has started, with the mark still unset but the work buffer held.
  return reading.scanRunning != 0 || session.workBuffer.memory != nullptr ||
         session.dataBlock.data != nullptr || reading.lineBuffer != nullptr ||
         reading.zoomLineA != nullptr || reading.zoomLineB != nullptr;
}

void StopScanSequence(ScanSession& session) {
  Chip& chip = session.calibration.chip;
  // Must be cleared before the call below, since the same function starts the engine when the run
  // bit is set.
  chip.settings.startFlags = 0;
  StartStopEngine(chip);  // with the run flag clear: stop and idle
  ReleaseDataBlock(session.dataBlock);
  FreeWorkBuffer(session.workBuffer);
  ReleaseReadingState(session.reading);  // line buffer and zoom lines; the scan no longer runs
}

}  // namespace zelto
