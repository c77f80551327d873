// Everything calibration owns: the values the calibration steps settle and
// the later steps and scan start read, over the chip they calibrate.
#pragma once

#include <cstdint>

#include "calibration/capture_scan.h"
#include "calibration/reference_search.h"
#include "chip/chip.h"

namespace zelto {

struct Calibration {
  Chip& chip;
  // The shading tables are large and start zeroed; the owner keeps them in
  // zero-filled memory of their own.
  ShadingTables& shading;
  // Dark level of each channel (red, green, blue) from the last offset
  // capture; 0 until the front-end calibration has run once since load.
  uint32_t darkLevel[3]{0, 0, 0};
  // The line period of the last capture (as the motor-table builder may
  // have rounded it); scan start and the reference calibration read it.
  uint16_t storedLinePeriod = kDefaultLinePeriod;
  // The reference mark's position: vertical (engine line units of the
  // capture) and horizontal (600-per-inch sensor pixels).
  uint32_t beginLine = 0;
  uint32_t beginPixel = 0;
  // 1 when the registry's ImageMode reads "Quality" (read at every first
  // open): the front-end calibration then searches the line period.
  uint32_t qualityMode = 0;
};

}  // namespace zelto
