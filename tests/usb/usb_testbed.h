// An emulated USB bus for libusb, built with umockdev the way libusb's own
// tests do it: each device is a sysfs entry with its descriptors plus a
// usbdevfs ioctl handler on its device node that answers URBs (submit, reap,
// discard), interface claims and halt clearing from a device model. The
// program must run under umockdev-wrapper; child processes inherit the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb_function.h"

namespace usbtest {

struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  bool operator==(const SetupPacket&) const = default;
};

// What answers the transfers of one emulated device.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  struct Completion {
    bool stall = false;
    size_t actual = 0;
  };
  // `data` holds setup.length bytes (filled for IN).
  virtual Completion Control(const SetupPacket& setup, const uint8_t* packet, uint8_t* data) = 0;
  // Bulk on `endpoint` (bit 7 set for IN).
  virtual Completion Bulk(uint8_t endpoint, uint8_t* data, size_t length) = 0;
};

// The simulated scanner's still-image function behind USB.
class ScannerModel : public DeviceModel {
 public:
  explicit ScannerModel(sim::Device& device) : function_(device) {}
  Completion Control(const SetupPacket& setup, const uint8_t* packet, uint8_t* data) override;
  Completion Bulk(uint8_t endpoint, uint8_t* data, size_t length) override;

 private:
  sim::UsbFunction function_;
};

// Faults a test arms on a device; counted down per URB of that kind.
struct Faults {
  bool unplugged = false;       // every later ioctl fails with ENODEV
  int unplugAtBulkIn = -1;      // the Nth bulk IN URB from now finds the device gone (0 = next)
  int stallAtBulkIn = -1;       // the Nth bulk IN URB from now stalls
  bool holdControl = false;     // control URBs never complete until discarded
  int claimErrno = 0;           // CLAIMINTERFACE fails with this errno
};

// What the handler saw.
struct Record {
  std::vector<SetupPacket> setups;         // every control URB's set-up packet
  std::vector<std::vector<uint8_t>> controlOutData;  // the data of each OUT control URB
  std::vector<size_t> bulkInLengths;       // buffer lengths of bulk IN URBs
  std::vector<size_t> bulkInActual;        // what they delivered
  std::vector<uint8_t> clearedHalts;       // endpoints of CLEAR_HALT
  std::vector<unsigned> claims;            // interfaces claimed
  int claimed = 0;                         // claims less releases
  int discarded = 0;                       // URBs discarded
};

class EmulatedBus {
 public:
  // Whether this process runs under umockdev-wrapper.
  static bool Available();
  EmulatedBus();
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // A device with one interface: bulk IN 0x81, bulk OUT 0x02 and an
  // interrupt IN 0x83 (without `bulk`, only the interrupt endpoint).
  static std::vector<uint8_t> ScannerDescriptors(uint16_t vendor, uint16_t product, bool bulk = true);

  // Adds a device at /dev/bus/usb/BBB/DDD; the model must outlive the bus.
  void AddDevice(uint8_t bus, uint8_t address, const std::vector<uint8_t>& descriptors,
                 DeviceModel* model);
  void RemoveDevice(uint8_t bus, uint8_t address);
  static std::string Node(uint8_t bus, uint8_t address);
  std::string RootDir() const;

  void SetFaults(uint8_t bus, uint8_t address, const Faults& faults);
  Record Seen(uint8_t bus, uint8_t address);
  void ClearRecord(uint8_t bus, uint8_t address);
  // Descriptors open in this process (both ends of an emulated device node
  // count); umockdev closes its end a moment after the caller's close(), so
  // this waits up to two seconds for the count to fall to `expected`.
  static size_t OpenDescriptors();
  static bool DescriptorsBackTo(size_t expected);

  struct Device;

 private:
  Device* Find(uint8_t bus, uint8_t address);
  void* testbed_ = nullptr;  // UMockdevTestbed
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace usbtest
