#include "api/library.h"

#include "calibration/image_settings.h"
#include "chip/register_helpers.h"
#include "transport/channel.h"

namespace zelto {

ShadingTables g_shadingTables{};
PlaneRings g_planeRings{};
constinit Library g_library{};

int32_t Fold(int32_t result) {
  Transport& transport = g_library.transport;
  if (transport.pendingError != 0) {
    g_library.driver.lastErrorCode = transport.pendingError;
    transport.pendingError = 0;
    return 0;
  }
  return result;
}

uint32_t OpenDevice(uint64_t* openState) {
  if (OpenChannel(g_library.transport, openState) == 0) return 0;
  // Transport failures from here on do not fail the open; the export's fold
  // reports them.
  ReadQualityMode(g_library.calibration);
  ProbeControllerVariant(g_library.chip);
  return 1;
}

uint32_t CloseDevice() {
  StopScanSequence(g_library.scan);
  CloseChannel(g_library.transport);
  return 1;
}

}  // namespace zelto
