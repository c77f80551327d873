#include "calibration/reference_calibration.h"

#include "calibration/capture_scan.h"
#include "calibration/channel_arrays.h"
#include "calibration/debug_dumps.h"
#include "calibration/reference_search.h"
#include "chip/eeprom.h"
#include "platform/platform.h"

namespace zelto {

namespace {

constexpr uint32_t kStoreAttempts = 5;

// Writes `value` to `word` and reads it back, up to five writes, until the
// two agree. A word that never verifies is left as it is.
void StoreVerified(Transport& transport, uint8_t word, uint32_t value) {
  const uint16_t wanted = static_cast<uint16_t>(value);
  for (uint32_t attempt = 0; attempt < kStoreAttempts; ++attempt) {
    EepromWriteWord(transport, word, wanted);
    uint16_t readBack = 0;
    // The read must succeed as well as match: a failed read stores 0xFFFF, which would otherwise
    // pass for a stored 0xFFFF.
    if (EepromReadWord(transport, word, &readBack) == 1 && readBack == wanted) return;
  }
}

// Reads a stored position twice; usable when both reads succeed and agree,
// the word is not erased, and the value is one the search could produce (a
// host can write any value there through the NVRAM window).
bool ReadStoredPosition(Transport& transport, uint8_t word, uint32_t lowest, uint32_t highest,
                        uint32_t* value) {
  uint16_t first = 0;
  uint16_t second = 0;
  if (EepromReadWord(transport, word, &first) != 1) return false;
  if (EepromReadWord(transport, word, &second) != 1) return false;
  if (first == 0xFFFF || first != second) return false;
  if (first < lowest || first > highest) return false;
  *value = first;
  return true;
}

}  // namespace

StartResult CalibrateReference(Calibration& calibration, WorkBuffer& workBuffer) {
  Transport& transport = calibration.chip.transport;
  ChannelArrays arrays;
  if (!arrays.Allocate(kReferenceSamples)) return StartResult::NoMemory;
  int16_t* red = arrays.channel[0];
  int16_t* green = arrays.channel[1];
  int16_t* blue = arrays.channel[2];

  const uint16_t period =
      calibration.qualityMode != 0 ? calibration.storedLinePeriod : kDefaultLinePeriod;
  const StartResult captured = CaptureCalibrationScan(calibration, workBuffer, red, green, blue,
                                                      kShadingPixels, kReferenceLines, 1, period, 2, 0, 1);
  if (captured != StartResult::Done) return captured;

  SearchLog log;
  const bool debug = DebugSwitchOn();
  if (debug) {
    WriteColourBitmap(red, green, blue);
    WriteGreyBitmap(red, green, blue);
    log.Create();
  }

  MarkSearch search;
  SearchReferenceMark(red, green, blue, &search);
  log.Rows(search);
  log.Histogram(search);

  if (MarkFound(search)) {
    log.Result(search, search.beginLine, search.beginPixel);
    log.Close();
    calibration.beginPixel = search.beginPixel;
    calibration.beginLine = search.beginLine;
    StoreVerified(transport, kEepromBeginLineWord, calibration.beginLine);
    StoreVerified(transport, kEepromBeginPixelWord, calibration.beginPixel);
  } else {
    uint32_t stored = 0;
    if (!ReadStoredPosition(transport, kEepromBeginLineWord, kFirstBeginLine, kLastBeginLine, &stored)) {
      return StartResult::NoReferenceLine;
    }
    calibration.beginLine = stored;
    if (!ReadStoredPosition(transport, kEepromBeginPixelWord, kFirstBeginPixel, kLastBeginPixel, &stored)) {
      return StartResult::NoReferencePixel;
    }
    calibration.beginPixel = stored;
    log.Close();
  }

  ComputeWhiteReference(calibration.shading, red, green, blue, kWhiteReferenceLines, kShadingPixels);
  RepairWeakPixels(calibration.shading);
  FillDarkReference(calibration.shading, calibration.darkLevel);
  return StartResult::Done;
}

}  // namespace zelto
