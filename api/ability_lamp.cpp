// Identity, lamp and the controller memory self-test.
#include <cstdint>
#include <cstring>

#include "api/export_patterns.h"
#include "api/library.h"
#include "chip/register_helpers.h"
#include "chip/registers.h"
#include "platform/platform.h"
#include "transport/transport.h"
#include "zeltold.h"

namespace zelto {

namespace {

// Static for the life of the library: the ability record hands out its
// address. Zero-terminated, no count.
constexpr uint16_t kResolutionList[] = {25, 50, 75, 100, 150, 175, 300, 600, 1200, 0};

constexpr uint32_t kSelfTestBytes = 4096;
constexpr uint8_t kSelfTestPattern = 0x55;

// Copies a text and its terminating zero; the rest of the field is the
// caller's and stays as it was.
void PutText(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

}  // namespace

}  // namespace zelto

using namespace zelto;

extern "C" ZELTO_API int32_t ZELTO_CALL LD_GetScannerAbility(ScannerAbility* record) {
  // No record to fill: refused before any device access, the code unchanged.
  if (record == nullptr) return 0;
  return Unguarded([&]() -> int32_t {
    const bool kindOne = (ReadRegister(g_library.transport, reg::kSensorOptions) & reg::kModelKindOne) != 0;
    record->field0 = 3;
    PutText(record->productText, "Gryphon Scanner");
    PutText(record->modelText, kindOne ? "Otter" : "Halcyon");
    PutText(record->versionText, "USB Scanner V1.00");
    PutText(record->dateText, "1998/12/26");
    record->field514 = 7;
    record->opticalResolutionX = 600;
    record->opticalResolutionY = 600;
    record->resolutionList = kResolutionList;
    record->maxWidth = 2550;
    record->field532 = 10;
    record->maxHeight = 3510;
    record->field540 = 20;
    record->field544 = 0;
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_LampOn(void) {
  return AutoOpen([]() -> int32_t {
    SetRegisterBits(g_library.chip, reg::kLampAndEngine, reg::kLamp, 1);
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_LampOff(void) {
  return AutoOpen([]() -> int32_t {
    SetRegisterBits(g_library.chip, reg::kLampAndEngine, reg::kLamp, 0);
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_GetLampStatus(uint32_t* status) {
  // Nowhere to report the lamp: refused before the scanner is opened.
  if (status == nullptr) return 0;
  return AutoOpen([&]() -> int32_t {
    *status = (ReadRegister(g_library.transport, reg::kLampAndEngine) & reg::kLamp) != 0 ? 1 : 0;
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_DiagnosticTest(void) {
  return Unguarded([]() -> int32_t {
    auto* buffer = static_cast<uint8_t*>(platform::AllocatePages(kSelfTestBytes));
    if (buffer == nullptr) return 0;
    // No memory address is set up: the test uses wherever registers 33 to 35
    // last pointed. The transfer results are not looked at; a failed
    // transfer shows as a mismatch or through the fold.
    std::memset(buffer, kSelfTestPattern, kSelfTestBytes);
    TransferBlock(g_library.chip, buffer, kSelfTestBytes, 0, HostToDevice, MemoryTransfer);
    std::memset(buffer, 0, kSelfTestBytes);
    TransferBlock(g_library.chip, buffer, kSelfTestBytes, 0, DeviceToHost, MemoryTransfer);
    uint32_t matching = 0;
    while (matching < kSelfTestBytes && buffer[matching] == kSelfTestPattern) ++matching;
    platform::FreePages(buffer);
    return matching == kSelfTestBytes ? 1 : 0;
  });
}
