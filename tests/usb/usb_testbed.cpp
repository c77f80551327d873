/*
 * Plays the kernel's part of usbdevfs for the emulated devices. AddDevice hooks OnIoctl to a
 * device node, and from then on a client's ioctls land there and are answered under the device's
 * mutex. Submit runs a transfer against the model at once and queues the URB, Reap hands finished
 * URBs back, and Discard finishes those that were held. A Device carries the state they share:
 * armed faults, the record and the queue. SetFaults, Seen and ClearRecord take the same mutex, so
 * a test may call them while a client is busy.
 */
#include "tests/usb/usb_testbed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <filesystem>

namespace usbtest {

// The decoded set-up packet is ignored, as the simulated function takes the raw bytes.
DeviceModel::Completion ScannerModel::Control(const SetupPacket&, const uint8_t* packet, uint8_t* data) {
  auto done = function_.Control(packet, data);
  return {done.stall, done.actual};
}

DeviceModel::Completion ScannerModel::Bulk(uint8_t endpoint, uint8_t* data, size_t length) {
  // Bit 7 of the endpoint address gives the direction: 0x81 goes to BulkIn, 0x02 to BulkOut.
  auto done = (endpoint & 0x80) ? function_.BulkIn(data, length) : function_.BulkOut(data, length);
  return {done.stall, done.actual};
}

// The signal handlers hold a raw pointer to this object, so it lives behind a unique_ptr and stays
// in the bus's list even after RemoveDevice.
struct EmulatedBus::Device {
  uint8_t bus = 0;
  uint8_t address = 0;
  std::string sysPath;
  DeviceModel* model = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::mutex mutex;
  Faults faults;
  Record record;
  // A queued URB owns one reference to `data`, given up when it is reaped, when its client
  // vanishes or when the bus is destroyed.
  struct Urb {
    UMockdevIoctlData* data;  // the caller's struct usbdevfs_urb (its buffer hangs below)
    UMockdevIoctlClient* client;
    bool done;
  };
  std::vector<Urb> urbs;
};

namespace {

// TRUE tells umockdev that the ioctl has been handled. A failure is passed as result -1 with a
// positive errno value.
gboolean Complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

// The caller's object at the address in the ioctl argument.
UMockdevIoctlData* Resolve(UMockdevIoctlData* arg, size_t offset, size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, offset, length, &error);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  return data;
}

bool ReadU32(UMockdevIoctlData* arg, unsigned* value) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof(unsigned));
  if (data == nullptr) return false;
  std::memcpy(value, data->data, sizeof(unsigned));
  g_object_unref(data);
  return true;
}

// A stall is not a failed ioctl: submitting succeeds and the error waits in urb->status until the
// URB is reaped. The ioctl itself fails for unreadable memory, a control URB too short for its
// set-up packet, or an unplugged device.
gboolean Submit(EmulatedBus::Device* d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (urbData == nullptr) return Complete(client, -1, EFAULT);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length > 0) {
    // The buffer is reached through the pointer field inside the URB. A transfer of length 0 has
    // none, and `buffer` stays null.
    buffer = Resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length));
    if (buffer == nullptr) {
      g_object_unref(urbData);
      return Complete(client, -1, EFAULT);
    }
  }
  bool done = true;
  urb->status = 0;
  urb->actual_length = 0;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (buffer == nullptr || urb->buffer_length < 8) {
      g_object_unref(urbData);
      return Complete(client, -1, EINVAL);
    }
    const uint8_t* p = buffer->data;
    // The 16-bit fields arrive low byte first: the bytes 0x34 0x12 become 0x1234.
    SetupPacket setup{p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8),
                      static_cast<uint16_t>(p[4] | p[5] << 8), static_cast<uint16_t>(p[6] | p[7] << 8)};
    d->record.setups.push_back(setup);
    if (!(setup.requestType & 0x80)) d->record.controlOutData.emplace_back(p + 8, p + 8 + setup.length);
    // The set-up packet is recorded even when the request is held. The URB is queued unfinished,
    // and Reap passes over it until Discard finishes it.
    if (d->faults.holdControl) {
      done = false;
    } else if (setup.length + 8u > static_cast<unsigned>(urb->buffer_length)) {
      urb->status = -EPIPE;
    } else {
      // A control buffer starts with the 8-byte set-up packet; the data begins right after it.
      auto c = d->model->Control(setup, buffer->data, buffer->data + 8);
      urb->status = c.stall ? -EPIPE : 0;
      urb->actual_length = static_cast<int>(c.actual);
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    const bool in = (urb->endpoint & 0x80) != 0;
    if (in) {
      d->record.bulkInLengths.push_back(static_cast<size_t>(urb->buffer_length));
      // Counts down once per bulk IN URB and fires at 0, so a value of 2 lets two through and hits
      // the third. The decrement then leaves -1, which means disarmed. Setting `unplugged` makes
      // later ioctls fail in OnIoctl as well.
      if (d->faults.unplugAtBulkIn >= 0 && d->faults.unplugAtBulkIn-- == 0) {
        d->faults.unplugged = true;
        if (buffer != nullptr) g_object_unref(buffer);
        g_object_unref(urbData);
        return Complete(client, -1, ENODEV);
      }
    }
    // The model is not asked for a stalled transfer, so the data it had ready is still there for
    // the next one.
    if (in && d->faults.stallAtBulkIn >= 0 && d->faults.stallAtBulkIn-- == 0) {
      urb->status = -EPIPE;
    } else {
      auto c = d->model->Bulk(urb->endpoint, buffer != nullptr ? buffer->data : nullptr,
                              static_cast<size_t>(urb->buffer_length));
      urb->status = c.stall ? -EPIPE : 0;
      urb->actual_length = static_cast<int>(c.actual);
    }
    // A stalled URB adds a 0 here, which keeps this list in step with bulkInLengths. The URB that
    // finds the device gone has a length but no entry here.
    if (in) d->record.bulkInActual.push_back(static_cast<size_t>(urb->actual_length));
  } else {
    done = false;  // interrupt and isochronous endpoints never answer here
  }
  if (buffer != nullptr) g_object_unref(buffer);  // urbData keeps it
  // The reference to urbData passes to the queue.
  d->urbs.push_back({urbData, client, done});
  return Complete(client, 0, 0);
}

// Returns the client's oldest finished URB. Held ones are skipped, so a later transfer can
// overtake them.
gboolean Reap(EmulatedBus::Device* d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  for (auto it = d->urbs.begin(); it != d->urbs.end(); ++it) {
    if (it->client != client || !it->done) continue;
    // The argument points at the caller's URB pointer, which gets the URB.
    UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
    // The URB is still queued at this point, so a failed call loses nothing.
    if (slot == nullptr) return Complete(client, -1, EFAULT);
    umockdev_ioctl_data_set_ptr(slot, 0, it->data);
    g_object_unref(slot);
    g_object_unref(it->data);
    d->urbs.erase(it);
    return Complete(client, 0, 0);
  }
  // Both reap requests end here when nothing is finished; the blocking one does not wait either.
  return Complete(client, -1, EAGAIN);
}

gboolean Discard(EmulatedBus::Device* d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  uint64_t address = 0;
  // The argument is the URB's own address, not a pointer to it, and is matched with the address
  // the URB was submitted from. Starting from 0 leaves the upper half clear if a pointer has just
  // 4 bytes.
  std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
  for (auto& urb : d->urbs) {
    if (urb.client != client || urb.done || urb.data->client_addr != address) continue;
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    // A discarded URB still has to be reaped: it is marked finished with -ENOENT, and the next
    // Reap can return it. One that had already finished is not found and gives EINVAL.
    u->status = -ENOENT;
    u->actual_length = 0;
    urb.done = true;
    ++d->record.discarded;
    return Complete(client, 0, 0);
  }
  return Complete(client, -1, EINVAL);
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* d = static_cast<EmulatedBus::Device*>(user);
  // Held while the model runs too, so a model must not call SetFaults, Seen or ClearRecord for its
  // own device: the mutex is not recursive.
  std::lock_guard lock(d->mutex);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (d->faults.unplugged) return Complete(client, -1, ENODEV);
  unsigned value = 0;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
      if (caps == nullptr) return Complete(client, -1, EFAULT);
      // One URB per transfer of any length, as xHCI controllers allow.
      const uint32_t v = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &v, sizeof v);
      g_object_unref(caps);
      return Complete(client, 0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (!ReadU32(arg, &value)) return Complete(client, -1, EFAULT);
      // Refused before anything is recorded, so a failed claim does not raise the count.
      if (d->faults.claimErrno != 0) return Complete(client, -1, d->faults.claimErrno);
      d->record.claims.push_back(value);
      ++d->record.claimed;
      return Complete(client, 0, 0);
    case USBDEVFS_RELEASEINTERFACE:
      if (!ReadU32(arg, &value)) return Complete(client, -1, EFAULT);
      --d->record.claimed;
      return Complete(client, 0, 0);
    case USBDEVFS_CLEAR_HALT:
      if (!ReadU32(arg, &value)) return Complete(client, -1, EFAULT);
      // Recorded and nothing more: an armed stall is disarmed once it fires, so there is no halt
      // to lift.
      d->record.clearedHalts.push_back(static_cast<uint8_t>(value));
      return Complete(client, 0, 0);
    case USBDEVFS_SUBMITURB: return Submit(d, client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: return Reap(d, client, arg);
    case USBDEVFS_DISCARDURB: return Discard(d, client, arg);
    // No kernel driver is bound: asking for it, or to disconnect it, finds none.
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL: return Complete(client, -1, ENODATA);
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET: return Complete(client, 0, 0);
    default: return Complete(client, -1, ENOTTY);
  }
}

// Drops what a client left unreaped when it went away. Otherwise a new client at the same memory
// address could be handed those URBs. Interfaces it did not release stay counted in the record.
void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* d = static_cast<EmulatedBus::Device*>(user);
  std::lock_guard lock(d->mutex);
  for (auto it = d->urbs.begin(); it != d->urbs.end();) {
    if (it->client == client) {
      g_object_unref(it->data);
      it = d->urbs.erase(it);
    } else {
      ++it;
    }
  }
}

// Two upper-case digits per byte without separators, as the test bed's record wants them: 18, 1
// becomes "1201".
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    text += b;
  }
  return text;
}

UMockdevTestbed* Testbed(void* p) { return static_cast<UMockdevTestbed*>(p); }

}  // namespace

bool EmulatedBus::Available() {
  // umockdev_in_mock_environment() answers false under the wrapper here; the
  // preload library in LD_PRELOAD is what redirects the device nodes.
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

EmulatedBus::EmulatedBus() {
  if (!Available()) throw std::runtime_error("not running under umockdev-wrapper");
  testbed_ = umockdev_testbed_new();
}

// Handlers are detached before the devices are freed, so that no ioctl can arrive with a dangling
// Device pointer. The test bed goes last because detaching needs it.
EmulatedBus::~EmulatedBus() {
  for (auto& d : devices_) {
    if (d->handler != nullptr) {
      umockdev_testbed_detach_ioctl(Testbed(testbed_), Node(d->bus, d->address).c_str(), nullptr);
      g_object_unref(d->handler);
    }
    for (auto& urb : d->urbs) g_object_unref(urb.data);
  }
  g_object_unref(Testbed(testbed_));
}

std::vector<uint8_t> EmulatedBus::ScannerDescriptors(uint16_t vendor, uint16_t product, bool bulk) {
  const auto lo = [](unsigned v) { return static_cast<uint8_t>(v & 0xFF); };
  const auto hi = [](unsigned v) { return static_cast<uint8_t>(v >> 8); };
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, lo(vendor), hi(vendor), lo(product),
                            hi(product), 0x00, 0x01, 0, 0, 0, 1};
  const uint8_t endpoints = bulk ? 3 : 1;
  // The configuration's total length covers its own 9 bytes, 9 for the interface and 7 per
  // endpoint: 39 with the bulk pair, 25 without. It has to match what is appended below, as does
  // the endpoint count.
  const unsigned total = 9 + 9 + 7u * endpoints;
  const std::vector<uint8_t> config = {9, 2, lo(total), hi(total), 1, 1, 0, 0x80, 50,
                                       9, 4, 0, 0, endpoints, 0xFF, 0xFF, 0xFF, 0};
  d.insert(d.end(), config.begin(), config.end());
  if (bulk) {
    const std::vector<uint8_t> pair = {7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0};
    d.insert(d.end(), pair.begin(), pair.end());
  }
  const std::vector<uint8_t> interrupt = {7, 5, 0x83, 3, 0x01, 0x00, 16};
  d.insert(d.end(), interrupt.begin(), interrupt.end());
  return d;
}

std::string EmulatedBus::Node(uint8_t bus, uint8_t address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
}

std::string EmulatedBus::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(Testbed(testbed_));
  std::string dir = root;
  // The returned string belongs to the caller and is copied before it is freed.
  g_free(root);
  return dir;
}

void EmulatedBus::AddDevice(uint8_t bus, uint8_t address, const std::vector<uint8_t>& descriptors,
                            DeviceModel* model) {
  auto d = std::make_unique<Device>();
  d->bus = bus;
  d->address = address;
  d->model = model;
  d->handler = umockdev_ioctl_base_new();
  g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(OnIoctl), d.get());
  g_signal_connect(d->handler, "client-vanished", G_CALLBACK(OnVanished), d.get());
  const std::string node = Node(bus, address);
  GError* error = nullptr;
  // The handler is attached before the device appears, so a program that reacts to the new device
  // finds a node that answers.
  if (!umockdev_testbed_attach_ioctl(Testbed(testbed_), node.c_str(), d->handler, &error)) {
    std::string what = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot attach the ioctl handler: " + what);
  }
  char text[1024];
  // Bus 1, address 4 becomes /devices/pci0000:00/usb1/1-4 with the node bus/usb/001/004. The
  // doubled backslashes put a literal \n into the attribute values, which the record format turns
  // into a line end.
  std::snprintf(text, sizeof text,
                "P: /devices/pci0000:00/usb%u/%u-%u\nN: bus/usb/%03u/%03u\nE: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\nE: BUSNUM=%03u\nE: DEVNUM=%03u\nE: DEVNAME=%s\n"
                "A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n",
                bus, bus, address, bus, address, bus, address, node.c_str(), bus, address);
  std::string record = std::string(text) + "H: descriptors=" + Hex(descriptors) + "\n";
  if (!umockdev_testbed_add_from_string(Testbed(testbed_), record.c_str(), &error)) {
    std::string what = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot add the USB device: " + what);
  }
  char path[64];
  // Must follow the P: line of the record, with /sys in front; RemoveDevice finds the device by
  // it.
  std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/usb%u/%u-%u", bus, bus, address);
  d->sysPath = path;
  devices_.push_back(std::move(d));
}

// The entry stays in devices_ with its faults and record. Find returns the first match, so a
// device plugged in again needs a new address.
void EmulatedBus::RemoveDevice(uint8_t bus, uint8_t address) {
  Device* d = Find(bus, address);
  umockdev_testbed_uevent(Testbed(testbed_), d->sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(Testbed(testbed_), d->sysPath.c_str());
}

EmulatedBus::Device* EmulatedBus::Find(uint8_t bus, uint8_t address) {
  for (auto& d : devices_) {
    if (d->bus == bus && d->address == address) return d.get();
  }
  // Throws rather than returning null, so callers use the result unchecked.
  throw std::runtime_error("no emulated device " + Node(bus, address));
}

void EmulatedBus::SetFaults(uint8_t bus, uint8_t address, const Faults& faults) {
  Device* d = Find(bus, address);
  std::lock_guard lock(d->mutex);
  // Replaces the whole set: countdowns start afresh, and default Faults also bring an unplugged
  // device back.
  d->faults = faults;
}

Record EmulatedBus::Seen(uint8_t bus, uint8_t address) {
  Device* d = Find(bus, address);
  std::lock_guard lock(d->mutex);
  return d->record;
}

size_t EmulatedBus::OpenDescriptors() {
  size_t count = 0;
  // The iterator's own descriptor is counted too, but equally in each call, so comparing two
  // counts still works.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool EmulatedBus::DescriptorsBackTo(size_t expected) {
  for (int i = 0; i < 200; ++i) {
    // Fewer than expected is fine as well, since something older may have been closed meanwhile.
    if (OpenDescriptors() <= expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void EmulatedBus::ClearRecord(uint8_t bus, uint8_t address) {
  Device* d = Find(bus, address);
  std::lock_guard lock(d->mutex);
  // Open claims outlive the clearing. If the count went back to 0 with one interface claimed, its
  // release would take it to -1.
  const int claimed = d->record.claimed;
  d->record = Record{};
  d->record.claimed = claimed;
}

}  // namespace usbtest
