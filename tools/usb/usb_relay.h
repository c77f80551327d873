// The USB relay: serves the library's device channel from a USB scanner
// through libusb, doing on the wire what the operating system's still-image
// driver does on Windows:
//
//   IOCTL_WRITE_REGISTERS  vendor control OUT: bmRequestType 0x40, bRequest
//                          0x04 when the block's length is above 1, else
//                          0x0C; wValue = offset, wIndex = index, the data
//   IOCTL_READ_REGISTERS   vendor control IN: bmRequestType 0xC0, the same
//                          bRequest, wValue and wIndex rules
//   ReadFile / WriteFile   bulk IN / bulk OUT on the claimed interface; the
//                          bytes moved are the bytes reported
//   any other code         a failed call, ERROR_INVALID_FUNCTION
//   FlushFileBuffers       nothing on the wire
//
// The host opens the device here and lends the library the relay's device
// handle (LD_SetIOHandle), as it lends a daemon's socket. The handle is an
// in-process device of the platform layer (platform/in_process_device.h):
// each device call of the library reaches this relay in the library's own
// thread, synchronously, with the caller's buffers, and becomes its USB
// transfer there; bulk data moves between libusb and the library's buffer
// without a copy. There is no socket, no frame and no relay thread: a frame
// on a socket pair to a relay thread cost a round trip and a thread wake-up
// per transfer (15 to 45 us, 5 to 9 % of a USB 2.0 page); the call costs
// the relay under 0.1 us now (bench/usb). Calls are served one at a time
// (a second thread waits for the first's transfer).
// Errors become the Win32 codes the library already knows: an unplugged
// device ERROR_DEVICE_NOT_CONNECTED (1167, and so every later call at once),
// a timeout (control 5 s, bulk 30 s) ERROR_SEM_TIMEOUT, a stall
// ERROR_GEN_FAILURE after the endpoint's halt is cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/in_process_device.h"

namespace trace {
class Recorder;
}

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace usb {

struct UsbId {
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool operator==(const UsbId&) const = default;
};

// "0xVVVV:0xPPPP[,0xVVVV:0xPPPP...]" (hexadecimal, "0x" optional), as the
// hosts take it from the environment. False with a message naming the bad
// entry.
bool ParseIdList(const std::string& text, std::vector<UsbId>* ids, std::string* error);
// The two words of a zelto.conf line "usb 0xVVVV 0xPPPP".
bool ParseIdWords(const std::string& vendor, const std::string& product, UsbId* id);
std::string IdText(const UsbId& id);  // "0x04a9:0x1234"

// What follows "usb:" in a device name: BUS:ADDR in decimal as lsusb prints
// them (usb:001:005), or VVVV:PPPP as four hexadecimal digits each
// (usb:04a9:1234, the first attached device with that id).
struct Selector {
  enum class Kind { Address, Id };
  Kind kind = Kind::Address;
  uint8_t bus = 0;
  uint8_t address = 0;
  UsbId id;
};
bool ParseSelector(const std::string& text, Selector* selector, std::string* error);
std::string SelectorText(const Selector& selector);  // "001:005" or "04a9:1234"

struct AttachedDevice {
  uint8_t bus = 0;
  uint8_t address = 0;
  UsbId id;
  std::string node;     // the device node, e.g. /dev/bus/usb/001/005 (Linux)
  std::string problem;  // why the device cannot be opened, empty when it can
};

// Every attached device whose id is in `ids`. An empty list when libusb
// cannot start (with `error` set).
std::vector<AttachedDevice> FindDevices(const std::vector<UsbId>& ids, std::string* error);

struct RelayOptions {
  unsigned controlTimeoutMs = 5000;
  unsigned bulkTimeoutMs = 30000;
  // Receives one line for each device problem met while relaying (unplugged,
  // stalled, timed out), in the thread of the call that met it; null writes
  // it to standard error.
  std::function<void(const std::string&)> report;
  // Runs each transfer the relay has filled in place of libusb, setting its
  // actual_length and returning a libusb error code; null (always, outside
  // benchmarks) uses libusb. A benchmark measures with it what the relay's
  // own code costs per transfer against an instant device.
  std::function<int(libusb_transfer*)> runTransfer;
  // Receives every transfer the relay runs, with its set-up packet, data,
  // status and times (tools/trace/recorder.h); null records nothing and
  // costs nothing. It must outlive the relay.
  trace::Recorder* recorder = nullptr;
};

class Relay {
 public:
  // Opens the device, claims its first interface with one bulk IN and one
  // bulk OUT endpoint (a kernel driver bound to it is detached, and attached
  // again at close) and installs the device handle. Null with a message on
  // failure: no such device, no permission on the device node (with how to
  // fix it), in use by another program (`busy`, when given, is then set), no
  // suitable interface, every in-process device slot of this process taken.
  static std::unique_ptr<Relay> Open(const Selector& selector, const RelayOptions& options,
                                     std::string* error, bool* busy = nullptr);
  // Removes the handle (later calls on it fail as an invalid handle), ends a
  // transfer in flight in another thread (that call fails as "device not
  // connected") and waits for it, then releases the interface and closes
  // the device. The host clears the handle from the library first.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The device handle to lend the library, valid until the relay is gone.
  std::uintptr_t Handle() const { return device_; }
  // "usb:001:005".
  const std::string& Name() const { return name_; }
  uint8_t BulkInEndpoint() const { return bulkIn_; }
  uint8_t BulkOutEndpoint() const { return bulkOut_; }

 private:
  Relay() = default;
  static bool Serve(void* context, const platform::InProcessRequest& request,
                    platform::InProcessReply& reply);
  bool Answer(const platform::InProcessRequest& request, platform::InProcessReply& reply);
  bool Control(bool in, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length,
               platform::InProcessReply& reply);
  bool Bulk(bool in, uint8_t* data, uint32_t length, platform::InProcessReply& reply);
  // Runs the filled transfer to its end; a libusb error code.
  int Run();
  // Hands the transfer just run to the recorder.
  void Record(int result, uint64_t submitUs, const uint8_t* outData, uint32_t outLength);
  bool Failure(int libusbError, uint8_t endpoint, platform::InProcessReply& reply);
  void Report(const std::string& line);

  RelayOptions options_;
  std::string name_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  int interface_ = -1;
  uint8_t bus_ = 0;
  uint8_t address_ = 0;
  uint8_t bulkIn_ = 0;
  uint8_t bulkOut_ = 0;
  std::uintptr_t device_ = ~std::uintptr_t{0};  // the in-process device
  std::mutex calls_;                            // one call at a time
  libusb_transfer* transfer_ = nullptr;         // reused by every call
  std::vector<uint8_t> control_;                // set-up packet and data
  std::atomic<bool> stopping_{false};
  bool lost_ = false;  // unplugged: every call fails at once
};

}  // namespace usb
