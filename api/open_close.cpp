// Opening and closing the scanner, the last error code and the host's
// handle: the exports with rules of their own.
#include "api/library.h"
#include "transport/channel.h"
#include "zeltold.h"

using zelto::Fold;
using zelto::g_library;

extern "C" ZELTO_API int32_t ZELTO_CALL LD_OpenScanner(void) {
  zelto::DriverState& driver = g_library.driver;
  if (driver.handleOpenCount == 0 && driver.vxdOpenCount == 0) {
    if (zelto::OpenDevice(&driver.openState) == 0) {
      driver.lastErrorCode = 1;
      return Fold(0);
    }
  }
  if (driver.openState == 2) {
    ++driver.handleOpenCount;
  } else if (driver.openState == 1) {
    ++driver.vxdOpenCount;
  }
  return Fold(1);
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_CloseScanner(void) {
  zelto::DriverState& driver = g_library.driver;
  if (driver.handleOpenCount != 0) --driver.handleOpenCount;
  if (driver.vxdOpenCount != 0) --driver.vxdOpenCount;
  if (driver.handleOpenCount == 0 && driver.vxdOpenCount == 0) {
    driver.lastErrorCode = 0;
    if (driver.openState == 0) {
      driver.lastErrorCode = 1;
      return 0;
    }
    zelto::CloseDevice();
    driver.openState = 0;
  }
  return Fold(1);
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_GetScannerStatus(uint32_t* code) {
  // A null pointer has nowhere to receive the code; the call still succeeds.
  if (code != nullptr) *code = g_library.driver.lastErrorCode;
  return 1;
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_SetIOHandle(void* handle, uint16_t type) {
  return zelto::RegisterCallerHandle(g_library.transport, reinterpret_cast<platform::Handle>(handle),
                                     type);
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_ClearIOHandle(void) {
  zelto::ClearCallerHandle(g_library.transport);
  return 1;
}
