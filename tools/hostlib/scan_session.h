// Host-side helpers shared by zscan and the SANE backend: naming and opening
// a scanner (the embedded simulated scanner or a daemon's endpoint), turning
// a scan request in millimetres into the library's parameter block, and
// translating the library's error codes into words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/hostlib/scanner_lock.h"
#include "tools/usb/usb_relay.h"
#include "zeltold.h"

namespace sim {
class SimulatedScanner;
}

namespace host {

enum class DeviceKind { Embedded, StillImage, PrivateCode, Vxd, Usb };

struct DeviceAddress {
  DeviceKind kind = DeviceKind::Embedded;
  std::string deviceDir;  // daemon endpoints only; empty = the default directory
  std::string usb = {};   // USB devices only: "BUS:ADDR" or "VVVV:PPPP"
};

// Device names: "embedded", "still-image[:DIR]", "private-code[:DIR]",
// "vxd[:DIR]", "usb:BUS:ADDR", "usb:VVVV:PPPP", each optionally after the
// SANE backend's "zelto:". Returns false with a message for anything else.
bool ParseDeviceName(const std::string& name, DeviceAddress* address, std::string* error);
std::string DeviceName(const DeviceAddress& address);
const char* DeviceDescription(DeviceKind kind);

// The default device directory, as the platform layer and the daemon use it.
std::string DefaultDeviceDir();

// The embedded scanner plus every daemon endpoint found in `dirs` (and in the
// default directory).
// Then every attached USB device whose id is in `usbIds`; a device that
// cannot be opened (no permission on its node) is listed, and why goes to
// `problems`.
std::vector<DeviceAddress> ListDevices(const std::vector<std::string>& dirs,
                                       const std::vector<usb::UsbId>& usbIds = {},
                                       std::vector<std::string>* problems = nullptr);

// The USB ids in $ZELTO_USB_IDS ("0xVVVV:0xPPPP,..."); a bad list goes to
// `problems`.
std::vector<usb::UsbId> UsbIdsFromEnvironment(std::vector<std::string>* problems);

// The library's last error code in words.
std::string ErrorText(uint32_t code);
// The last error code of the library, in words, after a failed export.
std::string LastLibraryError();

enum class ScanModeKind { Color = 1, Gray = 2, Lineart = 3 };

struct ScanRequest {
  ScanModeKind mode = ScanModeKind::Color;
  unsigned resolution = 300;  // 10..1200
  double leftMm = 0, topMm = 0;
  double widthMm = 215.9, heightMm = 297.18;  // the whole bed
  unsigned depth = 8;                          // 8 or 16 (ignored for line art)
  bool compression = false;
  bool zoom = false;
  bool redFirst = true;  // the library's RGB_order; false delivers blue first
};

// What the host receives for a request.
struct ScanGeometry {
  uint32_t pixelsPerLine = 0;
  uint32_t lines = 0;
  uint32_t samplesPerLine = 0;  // the block's BytesPerLine
  uint32_t bytesPerLine = 0;    // bytes in the caller's buffer per line
  unsigned channels = 3;        // 3 colour, 1 grey and line art
  unsigned bitsPerSample = 8;   // 1, 8 or 16 (16-bit values are 0..4095)
};

// The bed, in millimetres.
inline constexpr double kBedWidthMm = 2550 * 25.4 / 300;
inline constexpr double kBedHeightMm = 3510 * 25.4 / 300;

// Checks a request and builds the parameter block; false with a message
// naming the offending option.
bool BuildScanParameters(const ScanRequest& request, ScanParameterBlock* block,
                         ScanGeometry* geometry, std::string* error);

// Whether the library's line-art bit 1 means a white pixel. The controller
// sets the bit where the document is darker than its threshold: 1 is black,
// as in PBM files and SANE.
inline constexpr bool kLineartOneIsWhite = false;

// Converts `lines` library lines into the conventions of image files and
// SANE: RGB order, 16-bit samples scaled from the scanner's 0..4095 to the
// full 16-bit range (host order), line-art bit 1 = black. `out` holds
// lines x geometry.bytesPerLine bytes; in and out may be the same buffer.
void ToStandardLines(const ScanGeometry& geometry, bool redFirst, const uint8_t* in,
                     uint32_t lines, uint8_t* out);

// One opened scanner. Only one can be open per process: the library keeps a
// single driver state.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Open(const DeviceAddress& address, std::string* error);
  void Close();
  bool IsOpen() const { return open_; }
  // After a failed Open: true when the scanner is in use by another session
  // (the error then reads "busy: in use by PID N ..."), false otherwise.
  bool busy() const { return busy_; }
  const DeviceAddress& Address() const { return address_; }
  // The embedded simulated scanner, when that is what is open.
  sim::SimulatedScanner* Embedded() { return embedded_.get(); }

  // Front-end calibration (LD_DeviceInit).
  bool Calibrate(std::string* error);
  bool Calibrated() const { return calibrated_; }

  bool StartScan(const ScanRequest& request, ScanGeometry* geometry, std::string* error);
  // Reads `lines` lines of the running scan into `buffer`.
  bool ReadLines(void* buffer, uint32_t lines, std::string* error);
  void StopScan();

 private:
  bool LightLamp(std::string* error);

  DeviceAddress address_;
  std::unique_ptr<sim::SimulatedScanner> embedded_;
  ScannerLock lock_;
  bool busy_ = false;
  std::unique_ptr<usb::Relay> usb_;
  int lentFd_ = -1;
  bool open_ = false;
  bool calibrated_ = false;
  bool scanning_ = false;
};

}  // namespace host
