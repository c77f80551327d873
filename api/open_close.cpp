// Opening and closing the scanner: the exports with their own wrappers, the
// device open with the registry's image mode and the controller variant
// probe, and the close and release sequences.
#include "api/driver_state.h"
#include "chip/scan_settings.h"
#include "platform/platform.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"
#include "transport/channel.h"
#include "transport/transport.h"
#include "zeltold.h"

namespace zelto {

namespace {

constexpr const char* kImageKey = "System\\CurrentControlSet\\Services\\Class\\Image";
constexpr const char* kImageModeValue = "ImageMode";
// The query may fill this many bytes; the buffer holds one more, which stays
// 0, so the text read is always terminated whatever the registry holds.
constexpr uint32_t kImageModeQueryLimit = 100;

// Register 7 keeps a written value on variant 1 controllers only.
constexpr uint8_t kVariantProbeRegister = 7;
constexpr uint8_t kVariantProbeValue = 28;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

void ReadQualityMode() {
  char buffer[kImageModeQueryLimit + 1] = "Normal";
  const platform::RegistryKey key = platform::OpenRegistryKey(kImageKey);
  // An absent key keeps the mode of the previous open.
  if (key == 0) return;
  // The query's own result is not needed: an absent value leaves "Normal".
  platform::QueryRegistryString(key, kImageModeValue, buffer, kImageModeQueryLimit);
  buffer[kImageModeQueryLimit] = '\0';
  g_driver.qualityMode = EqualsIgnoringCase(buffer, "Quality") ? 1 : 0;
  platform::CloseRegistryKey(key);
}

void ProbeControllerVariant() {
  const uint8_t kept = ReadRegister(kVariantProbeRegister);
  WriteRegister(kVariantProbeRegister, kVariantProbeValue);
  const uint8_t readBack = ReadRegister(kVariantProbeRegister);
  g_driver.controllerVariant = readBack == kVariantProbeValue ? 1 : 2;
  WriteRegister(kVariantProbeRegister, kept);
}

}  // namespace

uint32_t OpenDevice(uint64_t* openState) {
  if (OpenChannel(openState) == 0) return 0;
  // Transport failures from here on do not fail the open; the export's fold
  // reports them.
  ReadQualityMode();
  ProbeControllerVariant();
  return 1;
}

uint32_t ReleaseScan() {
  g_scanSettings.startFlags = 0;
  StartStopEngine();  // with the run flag clear: stop and idle
  ReleaseDataBlock();
  FreeWorkBuffer();
  ReleaseReadingState();  // line buffer and zoom lines; the scan no longer runs
  return 1;
}

uint32_t CloseDevice() {
  ReleaseScan();
  CloseChannel();
  return 1;
}

}  // namespace zelto

using zelto::Fold;
using zelto::g_driver;

extern "C" ZELTO_API int32_t ZELTO_CALL LD_OpenScanner(void) {
  if (g_driver.handleOpenCount == 0 && g_driver.vxdOpenCount == 0) {
    if (zelto::OpenDevice(&g_driver.openState) == 0) {
      g_driver.lastErrorCode = 1;
      return Fold(0);
    }
  }
  if (g_driver.openState == 2) {
    ++g_driver.handleOpenCount;
  } else if (g_driver.openState == 1) {
    ++g_driver.vxdOpenCount;
  }
  return Fold(1);
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_CloseScanner(void) {
  if (g_driver.handleOpenCount != 0) --g_driver.handleOpenCount;
  if (g_driver.vxdOpenCount != 0) --g_driver.vxdOpenCount;
  if (g_driver.handleOpenCount == 0 && g_driver.vxdOpenCount == 0) {
    g_driver.lastErrorCode = 0;
    if (g_driver.openState == 0) {
      g_driver.lastErrorCode = 1;
      return 0;
    }
    zelto::CloseDevice();
    g_driver.openState = 0;
  }
  return Fold(1);
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_GetScannerStatus(uint32_t* code) {
  // A null pointer has nowhere to receive the code; the call still succeeds.
  if (code != nullptr) *code = g_driver.lastErrorCode;
  return 1;
}
