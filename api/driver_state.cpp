/*
 * Holds the driver record and turns a pending transport error into one failed result.
 */
#include "api/driver_state.h"

namespace zelto {

DriverState g_driver{};

int32_t Fold(int32_t result) {
  if (g_driver.pendingTransportError != 0) {
    g_driver.lastErrorCode = g_driver.pendingTransportError;
    g_driver.pendingTransportError = 0;
    return 0;
  }
  return result;
}

}  // namespace zelto
