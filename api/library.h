// The library's state: one instance per process, owned here and handed down
// by reference. Each value lives with the layer that owns it:
//   driver       open state, open counts, last error code, panel bits (api/)
//   transport    the channel, the access method, the pending transport error
//   chip         register shadows, scan settings, controller variant
//   calibration  dark levels, line period, reference position, shading
//                tables, quality mode
//   scan         job, reading values, plane rings, lookup tables, data
//                block, work buffer
// The monitor counters keep a section of their own (api/monitor.h).
#pragma once

#include <cstdint>

#include "calibration/calibration.h"
#include "chip/chip.h"
#include "scan/scan_state.h"
#include "transport/transport.h"

namespace zelto {

struct DriverState {
  // 0 closed; 1 open over the library's VxD channel; 2 open over a caller's
  // handle. Filled in by OpenChannel.
  uint64_t openState = 0;
  uint32_t handleOpenCount = 0;
  uint8_t vxdOpenCount = 0;  // wraps after 255
  uint32_t lastErrorCode = 0;
  // The bits last written to the panel register; never refreshed from the
  // controller.
  uint8_t panelShadow = 0;
};

// The large zero-filled tables stay outside the instance, so that they take
// zero-fill memory rather than initialised data.
extern ShadingTables g_shadingTables;
extern PlaneRings g_planeRings;

struct Library {
  DriverState driver;
  Transport transport;
  Chip chip{transport};
  Calibration calibration{chip, g_shadingTables};
  ScanSession scan{calibration, g_planeRings};
};

// The one instance. In the library only api/ names it; the layers below are
// handed their part. Tests reach it to set up and inspect state.
extern Library g_library;

inline bool ScannerIsOpen() { return g_library.driver.openState != 0; }

// The fold: moves a pending transport error into the last error code and
// turns the export's own result into 0.
int32_t Fold(int32_t result);

// Open and close of the device (not the exports): the channel, the image
// mode and the controller variant; the close stops any scan first.
uint32_t OpenDevice(uint64_t* openState);
uint32_t CloseDevice();

}  // namespace zelto
