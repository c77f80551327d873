// The data source's side of the scanner: ZeltoLD.dll loaded at run time,
// the device found and opened, and a scan run from start to its last line.
//
// The device is the system's still-image device (\\.\Usbscan<N>), found
// through SetupAPI among the still-image class devices our INF marked, or
// the device path in the settings
// (HKCU, then HKLM, Software\Zelto\ZeltoDS, value "DevicePath"). The source
// opens it itself, exclusively, and lends the handle to the library as a
// still-image handle, as the Linux hosts lend their descriptors.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostlib/scan_request.h"
#include "zeltold.h"

namespace zds {

// Why an operation failed: the library's code (or none), the text the
// application may show, and whether the scanner is held by another program.
struct Failure {
  uint32_t libraryCode = 0;  // ZELTO_ERR_*, 0 when the failure is not the library's
  bool busy = false;
  bool offline = false;      // the device stopped answering
  bool lowMemory = false;
  bool badValue = false;
  std::string text;
};

// The library's exports the source uses, resolved by name.
struct LibraryApi {
  int32_t(ZELTO_CALL* open)(void) = nullptr;
  int32_t(ZELTO_CALL* close)(void) = nullptr;
  int32_t(ZELTO_CALL* ability)(ScannerAbility*) = nullptr;
  int32_t(ZELTO_CALL* deviceInit)(void) = nullptr;
  int32_t(ZELTO_CALL* setScanParameter)(ScanParameterBlock*) = nullptr;
  int32_t(ZELTO_CALL* readScan)(void*, uint32_t) = nullptr;
  int32_t(ZELTO_CALL* stopScan)(void) = nullptr;
  int32_t(ZELTO_CALL* status)(uint32_t*) = nullptr;
  int32_t(ZELTO_CALL* lampStatus)(uint32_t*) = nullptr;
  int32_t(ZELTO_CALL* lampOn)(void) = nullptr;
  int32_t(ZELTO_CALL* lampOff)(void) = nullptr;
  int32_t(ZELTO_CALL* eeprom)(uint8_t, uint16_t*, uint32_t) = nullptr;
  int32_t(ZELTO_CALL* setHandle)(void*, uint16_t) = nullptr;
  int32_t(ZELTO_CALL* clearHandle)(void) = nullptr;
};

// The scanner's fixed facts, read once at the open.
struct ScannerFacts {
  std::string product, model, version;
  uint16_t opticalX = 600, opticalY = 600;
  std::vector<uint16_t> resolutions;  // the library's list, ascending
};

// The library's error code in words.
std::string LibraryErrorText(uint32_t code);

class Scanner {
 public:
  Scanner() = default;
  ~Scanner() { Close(); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Loads the library, finds and opens the device, opens the scanner.
  bool Open(HMODULE self, Failure* failure);
  void Close();
  bool IsOpen() const { return open_; }
  const ScannerFacts& Facts() const { return facts_; }
  const std::wstring& DevicePath() const { return devicePath_; }
  // The scanner answers (its lamp status can be read).
  bool Online();

  // What a request gives, without touching the scanner; false with the
  // reason when the library would refuse it.
  static bool Plan(const host::ScanRequest& request, host::ScanGeometry* geometry,
                   std::string* error);

  // Starts a scan (calibrating first when the open has not yet); the lines
  // above the request are read and dropped on return.
  bool Start(const host::ScanRequest& request, host::ScanGeometry* geometry, Failure* failure);
  // Reads `lines` delivered lines in the conventions of image files: RGB
  // order, 16-bit samples over the full range in little-endian order,
  // line-art bit 1 = black.
  bool Read(uint8_t* out, uint32_t lines, Failure* failure);
  void Stop();
  bool Scanning() const { return scanning_; }

 private:
  bool LoadLibrary(HMODULE self, Failure* failure);
  bool LibraryFailure(const char* what, Failure* failure);
  bool LampOn(Failure* failure);

  HMODULE library_ = nullptr;
  LibraryApi api_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE lock_ = nullptr;       // the named mutex that marks the scanner taken
  HANDLE ownerMap_ = nullptr;   // who took it, for the busy message
  std::wstring devicePath_;
  ScannerFacts facts_;
  bool open_ = false;
  bool calibrated_ = false;
  bool scanning_ = false;
  bool lampLit_ = false;
  host::ScanGeometry geometry_;
  uint32_t delivered_ = 0;  // lines delivered of the running scan
  std::vector<uint8_t> scratch_;
};

}  // namespace zds
