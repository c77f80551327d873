// Host-side helpers shared by zscan and the SANE backend: naming and opening
// a scanner (the embedded simulated scanner or a daemon's endpoint), running
// a scan request (tools/hostlib/scan_request.h), and translating the
// library's error codes into words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/hostlib/scan_request.h"
#include "tools/hostlib/scanner_lock.h"
#include "tools/trace/recorder.h"
#include "tools/usb/usb_relay.h"
#include "zeltold.h"

namespace sim {
class SimulatedScanner;
}
namespace trace {
class Replay;
}

namespace host {

enum class DeviceKind { Embedded, StillImage, PrivateCode, Vxd, Usb, Replay };

struct DeviceAddress {
  DeviceKind kind = DeviceKind::Embedded;
  std::string deviceDir;  // daemon endpoints only; empty = the default directory
  std::string usb = {};   // USB devices only: "BUS:ADDR" or "VVVV:PPPP"
  std::string replayFile = {};  // replays only: the recorded session
  bool lenient = false;         // replays only: go on past differences
};

// Device names: "embedded", "still-image[:DIR]", "private-code[:DIR]",
// "vxd[:DIR]", "usb:BUS:ADDR", "usb:VVVV:PPPP", "replay:FILE",
// "replay-lenient:FILE", each optionally after the SANE backend's "zelto:".
// Returns false with a message for anything else.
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

// Sees every device call of a session: Wrap gets the handle the session is
// about to lend the library and returns the one to lend instead (an
// in-process device that passes each call on); Unwrap follows once the
// library has let go of it. The VxD, which the library opens by itself, is
// not seen.
class ChannelTap {
 public:
  virtual ~ChannelTap() = default;
  virtual std::uintptr_t Wrap(std::uintptr_t device) = 0;
  virtual void Unwrap() = 0;
};

// Recording a session (tools/trace/recorder.h): every device request of
// every open of the Session goes into one capture file, created at the first
// open.
struct TraceSettings {
  std::string path;  // empty: nothing recorded
  uint64_t limitBytes = trace::kDefaultLimitBytes;
  std::string application = "ZeltoLD";  // who records, for the file's comment
};

// ZELTO_TRACE=FILE and ZELTO_TRACE_LIMIT=MiB, for hosts whose user gives no
// trace of their own; a bad limit goes to `problem`, and the default stays.
TraceSettings TraceFromEnvironment(std::string* problem);

// One opened scanner. Only one can be open per process: the library keeps a
// single driver state.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Records the session's requests (see TraceSettings). Call it before the
  // first Open; without it nothing is recorded.
  void SetTrace(const TraceSettings& settings) { traceSettings_ = settings; }
  // The trace being written, null when none.
  const trace::Recorder* TraceRecorder() const { return recorder_.get(); }
  // The replay being served, null unless a replay device is open (it stays
  // after Close, so its summary can be read).
  const trace::Replay* CurrentReplay() const { return replay_.get(); }

  // The embedded simulated scanner's sensor noise (on unless chosen here),
  // for recordings that compress well.
  void SetEmbeddedNoise(bool noise) { embeddedNoise_ = noise; }

  bool Open(const DeviceAddress& address, std::string* error);
  // Ends the session. A lamp this session lit (for a calibration or a scan)
  // is switched off first, as desktop scanners do when a host lets them go;
  // a lamp switched with LD_LampOn directly (zscan's lamp command) is left
  // as the host asked.
  void Close();
  // Switches off a lamp this session lit, keeping the session (a host that
  // holds the scanner while idle); the next scan lights it again.
  void SwitchLampOff();
  bool LampLit() const { return lampLit_; }
  // Set before Open: the calls of the sessions opened from then on pass
  // through `tap` (null: none).
  void SetChannelTap(ChannelTap* tap) { tap_ = tap; }
  // Faults the embedded scanner is made with from the next Open on, by
  // their names in sim::SimulatedScanner::ApplyNamedFault (tests).
  void SetEmbeddedFaults(std::vector<std::string> faults) { embeddedFaults_ = std::move(faults); }
  bool IsOpen() const { return open_; }
  // After a failed Open: true when the scanner is in use by another session
  // (the error then reads "busy: in use by PID N ..."), false otherwise.
  bool busy() const { return busy_; }
  // After a failed Open: true when the system or the daemon refused this
  // user the scanner (another user's daemon, a USB node without access).
  bool accessDenied() const { return denied_; }
  const DeviceAddress& Address() const { return address_; }
  // The embedded simulated scanner, when that is what is open.
  sim::SimulatedScanner* Embedded() { return embedded_.get(); }

  // Front-end calibration (LD_DeviceInit).
  bool Calibrate(std::string* error);
  bool Calibrated() const { return calibrated_; }

  // Starts a scan placed as the request asks (see scan_request.h): the
  // lines above the request are already read and dropped on return. Rows of
  // the area above the bed's reachable top (geometry->padLines) come white.
  bool StartScan(const ScanRequest& request, ScanGeometry* geometry, std::string* error);
  // Reads `lines` delivered lines (geometry.bytesPerLine bytes each) of the
  // running scan into `buffer`.
  bool ReadLines(void* buffer, uint32_t lines, std::string* error);
  void StopScan();

 private:
  bool OpenDevice(const DeviceAddress& address, std::string* error);
  bool LightLamp(std::string* error);
  uint32_t ReferenceLine();
  bool ReadLibraryLines(uint8_t* buffer, uint32_t lines, std::string* error);
  bool ReadCroppedLines(uint8_t* out, uint32_t lines, std::string* error);

  DeviceAddress address_;
  std::unique_ptr<sim::SimulatedScanner> embedded_;
  ScannerLock lock_;
  bool busy_ = false;
  bool denied_ = false;
  std::unique_ptr<usb::Relay> usb_;
  TraceSettings traceSettings_;
  bool embeddedNoise_ = true;
  std::unique_ptr<trace::Recorder> recorder_;
  std::unique_ptr<trace::RecordingDevice> recording_;
  std::unique_ptr<trace::Replay> replay_;
  int lentFd_ = -1;
  bool open_ = false;
  bool calibrated_ = false;
  bool scanning_ = false;
  bool lampLit_ = false;  // lit by this session
  ChannelTap* tap_ = nullptr;
  std::vector<std::string> embeddedFaults_;
  bool tapped_ = false;
  ScanGeometry geometry_;
  uint32_t linesDelivered_ = 0;  // of the running scan, white rows included
  std::vector<uint8_t> scratch_;  // library lines wider than the delivered ones
};

}  // namespace host
