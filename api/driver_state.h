// The process-wide driver state: open state, open counts and the error model.
//
// One instance per process. The process-wide values are grouped by owner,
// one record each, so that there is a single driver state per process:
//   g_driver        this record: open state, counts, error values, variant,
//                   quality mode
//   g_channel       the channel values and the access method (transport/)
//   g_shadow        the register shadows (chip/register_helpers.h)
//   g_scanSettings  the chip-level scan description (chip/scan_settings.h)
//   g_dataBlock, g_workBuffer  the scan's buffer slots (scan/data_block.h)
// Values of later subsystems (calibration values, the scan's reading values)
// live likewise with the code that owns them. All start zeroed or at their
// fixed initial values when the library is loaded.
#pragma once

#include <cstdint>

namespace zelto {

struct DriverState {
  // 0 closed; 1 open over the library's VxD channel; 2 open over a caller's
  // handle. Filled in by OpenChannel.
  uint64_t openState;
  uint32_t handleOpenCount;
  uint8_t vxdOpenCount;  // wraps after 255
  uint32_t lastErrorCode;
  uint32_t pendingTransportError;  // 0, or 1 after an unreported transport failure
  uint32_t qualityMode;            // 1 when the registry's ImageMode reads "Quality"
  uint32_t controllerVariant;      // 1 or 2, probed at every first open
};

extern DriverState g_driver;

inline bool ScannerIsOpen() { return g_driver.openState != 0; }

// Raises the pending transport error (transport back ends call this).
inline void RaiseTransportError() { g_driver.pendingTransportError = 1; }

// The fold: moves a pending transport error into the last error code and
// turns the export's own result into 0.
int32_t Fold(int32_t result);

// Open and close of the device (not the exports).
uint32_t OpenDevice(uint64_t* openState);
uint32_t CloseDevice();
// Stops the engine, releases the data block and the work buffer.
uint32_t ReleaseScan();

}  // namespace zelto
