// The operator panel: number display, number buttons, up/down buttons, LEDs.
#include <cstdint>

#include "api/export_patterns.h"
#include "api/library.h"
#include "chip/registers.h"
#include "transport/transport.h"
#include "zeltold.h"

namespace zelto {

namespace {

using reg::kLedOne;
using reg::kLedTwo;

Transport& TheTransport() { return g_library.transport; }

void WritePanelBit(uint8_t bit, bool on) {
  uint8_t& shadow = g_library.driver.panelShadow;
  shadow = static_cast<uint8_t>(on ? (shadow | bit) : (shadow & ~bit));
  WriteRegister(TheTransport(), reg::kPanel, shadow);
}

void SetLed(uint32_t led, bool on) { WritePanelBit(led == 1 ? kLedOne : kLedTwo, on); }

void ShowNumber(uint8_t n) {
  const uint32_t tens = n / 10u;
  const uint32_t units = n - 10u * tens;
  WriteRegister(TheTransport(), reg::kDisplay, static_cast<uint8_t>(((tens * 16u) & 0xFF) | (units & 0x0F)));
}

uint8_t ReadNumber() {
  const uint8_t r = ReadRegister(TheTransport(), reg::kDisplay);
  return static_cast<uint8_t>((r >> 4) * 10 + (r & 0x0F));
}

uint32_t NumberButtonCode(uint8_t value) {
  if (value & 0x02) return 1;
  if (value & 0x10) return 2;
  if (value & 0x04) return 3;
  return 0;
}

uint32_t UpDownButtonCode(uint8_t value) {
  if (value & 0x08) return 3;
  if (value & 0x20) return 1;
  if (value & 0x40) return 2;
  return 0;
}

// Reports a pending transport failure at once, inside the panel lock:
// code 1, pending cleared. Returns true when there was one.
bool ReportPendingNow() {
  Transport& transport = TheTransport();
  if (transport.pendingError == 0) return false;
  g_library.driver.lastErrorCode = transport.pendingError;
  transport.pendingError = 0;
  return true;
}

}  // namespace

}  // namespace zelto

using namespace zelto;

// An export given no place for its number, status or count refuses the call
// before any device access and leaves the last error code as it was.

extern "C" ZELTO_API int32_t ZELTO_CALL LD_LCDPanelCtrl(uint8_t* number, uint32_t direction) {
  if (number == nullptr) return 0;
  return Guarded([&]() -> int32_t {
    if (direction == 1) {
      ShowNumber(*number);
    } else {
      *number = ReadNumber();
    }
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_GetLCDUpDnBtnStatus(uint32_t* status) {
  if (status == nullptr) return 0;
  // Unlike the other guarded exports, the status is cleared before the check.
  *status = 0;
  return Guarded([&]() -> int32_t {
    const uint8_t value = ReadRegister(TheTransport(), reg::kPanel);
    if (TransportErrorPending(TheTransport())) return 1;  // the fold reports it, status stays 0
    *status = UpDownButtonCode(value);
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_GetNumBtnStatus(uint32_t* status) {
  if (status == nullptr) return 0;
  return Guarded([&]() -> int32_t {
    const uint8_t value = ReadRegister(TheTransport(), reg::kNumberButtons) & reg::kNumberButtonMask;
    if (TransportErrorPending(TheTransport())) return 1;  // the fold reports it, status untouched
    *status = NumberButtonCode(value);
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_LEDControl(uint32_t led, uint32_t on) {
  return Guarded([&]() -> int32_t {
    SetLed(led, on == 1);
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL LD_HWUpDnControl(uint32_t value) {
  return Guarded([&]() -> int32_t {
    WritePanelBit(reg::kUpDownSwitch, value != 1);
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL GetButtonCount(uint32_t* count) {
  if (count == nullptr) return 0;
  return Plain([&]() -> int32_t {
    *count = 3;
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL GetButtonState(uint32_t /*index*/, uint8_t* states) {
  if (states == nullptr) return 0;
  return Guarded([&]() -> int32_t {
    const uint8_t value = ReadRegister(TheTransport(), reg::kNumberButtons) & reg::kNumberButtonMask;
    if (TransportErrorPending(TheTransport())) return 1;  // the fold reports it
    // The caller zeroes the array; only the pressed button's byte is set.
    const uint32_t code = NumberButtonCode(value);
    if (code != 0) states[code - 1] = 1;
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL ResetButton(uint32_t /*index*/) {
  return Plain([]() -> int32_t { return 1; });
}

extern "C" ZELTO_API int32_t ZELTO_CALL GetControlPanelVariable(uint32_t variable, uint32_t* value) {
  // Only the two panel variables store a value.
  if (value == nullptr && (variable == 1 || variable == 2)) return 0;
  return Locked([&]() -> int32_t {
    if (variable == 1) {
      g_library.driver.lastErrorCode = 0;
      if (!ScannerIsOpen()) {
        // A closed scanner still returns 1; the code alone tells.
        g_library.driver.lastErrorCode = 1;
        *value = 0;
        return 1;
      }
      const uint8_t number = ReadNumber();
      if (ReportPendingNow()) {
        // What a failed read returned is no displayed number.
        *value = 0;
        return 0;
      }
      *value = number;
      return 1;
    }
    if (variable == 2) {
      const uint8_t bits = ReadRegister(TheTransport(), reg::kPanel);
      if (bits & kLedOne) {
        *value = 1;
      } else if (bits & kLedTwo) {
        *value = 0;
      }
      return 1;
    }
    return 1;
  });
}

extern "C" ZELTO_API int32_t ZELTO_CALL SetControlPanelVariable(uint32_t variable, uint32_t value) {
  return Locked([&]() -> int32_t {
    if (variable == 1) {
      g_library.driver.lastErrorCode = 0;
      if (!ScannerIsOpen()) {
        g_library.driver.lastErrorCode = 1;
        return 1;
      }
      ShowNumber(static_cast<uint8_t>(value & 0xFF));
      return ReportPendingNow() ? 0 : 1;
    }
    if (variable == 2) {
      // Indicator on: LED 1 lit, LED 2 dark; off: the other way round.
      const bool on = value != 0;
      SetLed(1, on);
      SetLed(2, !on);
    }
    return 1;
  });
}
