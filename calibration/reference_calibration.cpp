#include "api/driver_state.h"
#include "api/eeprom_nvram.h"
#include "calibration/afe_calibration.h"
#include "calibration/capture_scan.h"
#include "calibration/debug_dumps.h"
#include "calibration/reference_search.h"
#include "platform/platform.h"

namespace zelto {

namespace {

constexpr uint32_t kStoreAttempts = 5;

struct CaptureArrays {
  int16_t* channel[3] = {nullptr, nullptr, nullptr};
  ~CaptureArrays() {
    for (int16_t*& samples : channel) {
      if (samples != nullptr) platform::FreePages(samples);
      samples = nullptr;
    }
  }
  bool Allocate() {
    for (int16_t*& samples : channel) {
      samples = static_cast<int16_t*>(platform::AllocatePages(kReferenceSamples * sizeof(int16_t)));
      if (samples == nullptr) return false;
    }
    return true;
  }
};

// Writes `value` to `word` and reads it back, up to five writes, until the
// two agree. A word that never verifies is left as it is.
void StoreVerified(uint8_t word, uint32_t value) {
  const uint16_t wanted = static_cast<uint16_t>(value);
  for (uint32_t attempt = 0; attempt < kStoreAttempts; ++attempt) {
    EepromWriteWord(word, wanted);
    uint16_t readBack = 0;
    if (EepromReadWord(word, &readBack) == 1 && readBack == wanted) return;
  }
}

// Reads a stored position twice; usable when both reads succeed and agree,
// the word is not erased, and the value is one the search could produce (a
// host can write any value there through the NVRAM window).
bool ReadStoredPosition(uint8_t word, uint32_t lowest, uint32_t highest, uint32_t* value) {
  uint16_t first = 0;
  uint16_t second = 0;
  if (EepromReadWord(word, &first) != 1) return false;
  if (EepromReadWord(word, &second) != 1) return false;
  if (first == 0xFFFF || first != second) return false;
  if (first < lowest || first > highest) return false;
  *value = first;
  return true;
}

}  // namespace

uint16_t CalibrateReference() {
  CaptureArrays arrays;
  if (!arrays.Allocate()) return kCalibrationNoMemory;
  int16_t* red = arrays.channel[0];
  int16_t* green = arrays.channel[1];
  int16_t* blue = arrays.channel[2];

  const uint16_t period = g_driver.qualityMode != 0 ? g_storedLinePeriod : kDefaultLinePeriod;
  const uint16_t captured =
      CaptureCalibrationScan(red, green, blue, kShadingPixels, kReferenceLines, 1, period, 2, 0, 1);
  if (captured != kCalibrationDone) return captured;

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
    g_beginPixel = search.beginPixel;
    g_beginLine = search.beginLine;
    StoreVerified(kEepromBeginLineWord, g_beginLine);
    StoreVerified(kEepromBeginPixelWord, g_beginPixel);
  } else {
    uint32_t stored = 0;
    if (!ReadStoredPosition(kEepromBeginLineWord, kFirstBeginLine, kLastBeginLine, &stored)) {
      return kCalibrationNoReferenceLine;
    }
    g_beginLine = stored;
    if (!ReadStoredPosition(kEepromBeginPixelWord, kFirstBeginPixel, kLastBeginPixel, &stored)) {
      return kCalibrationNoReferencePixel;
    }
    g_beginPixel = stored;
    log.Close();
  }

  ComputeWhiteReference(red, green, blue, kWhiteReferenceLines, kShadingPixels);
  RepairWeakPixels();
  FillDarkReference(g_darkLevel);
  return kCalibrationDone;
}

}  // namespace zelto
