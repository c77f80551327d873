/*
 * Turns device calls of the library into libusb transfers and the results back into byte counts or
 * Win32 codes. Relay::Open finds, opens and claims the device and installs Serve as its handler;
 * from then on a call goes from Serve through Answer to Control or Bulk, which fill the one shared
 * transfer and have Run wait for its end. A failed result passes through Failure, and with a
 * recorder set Record copies the transfer first. The transfer, the control buffer and the lost
 * flag are shared by the calls, so they rely on the lock that Serve takes. The parsing and listing
 * functions at the top work without a relay.
 */
#include "tools/usb/usb_relay.h"

#include <libusb.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "tools/trace/recorder.h"

namespace usb {
namespace {

// The device channel's requests, as the platform layer hands them over.
constexpr uint8_t kOpControl = 1;
constexpr uint8_t kOpRead = 2;
constexpr uint8_t kOpWrite = 3;
constexpr uint8_t kOpFlush = 4;
// The most one bulk transfer moves (usbfs's default memory limit).
constexpr uint32_t kMaxBulkBytes = 16u << 20;

// The still-image driver's register requests.
constexpr uint32_t kIoctlWriteRegisters = 0x80002010;
constexpr uint32_t kIoctlReadRegisters = 0x8000200C;
constexpr uint8_t kRequestTypeOut = 0x40;  // host to device, vendor, device
constexpr uint8_t kRequestTypeIn = 0xC0;   // device to host, vendor, device
constexpr uint8_t kRequestBlock = 0x04;    // more than one byte
constexpr uint8_t kRequestSingle = 0x0C;   // one byte (or none)

// Win32 error codes the library knows.
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// Reads a little-endian word byte by byte, so the address needs no alignment: 02 01 00 00 gives
// 0x0102 = 258. Each byte is widened first, because a shift by 24 of a plain int could reach its
// sign bit.
uint32_t GetU32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Takes one to four hexadecimal digits with an optional 0x: "0x04a9" loses its prefix and gives
// 1193. A bare "0x" is too short to be stripped and fails at the 'x'. The value is written only on
// success.
bool ParseHex16(const std::string& text, uint16_t* value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  // Four digits at most keep the sum within 0xFFFF, so the narrowing cast below loses nothing.
  if (digits.empty() || digits.size() > 4) return false;
  unsigned v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

// Leading zeros are accepted, so "005" gives 5. Three digits can reach 999, hence the separate
// check against 255 before the cast.
bool ParseDecimal8(const std::string& text, uint8_t* value) {
  if (text.empty() || text.size() > 3) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

bool IsHexDigits(const std::string& text, size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Bus 1, address 5 gives /dev/bus/usb/001/005. Outside Linux the result is empty, which
// AccessAdvice words as "the device".
std::string NodeOf(uint8_t bus, uint8_t address) {
#if defined(__linux__)
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
#else
  (void)bus;
  (void)address;
  return "";
#endif
}

std::string AddressName(uint8_t bus, uint8_t address) {
  char name[16];
  std::snprintf(name, sizeof name, "%03u:%03u", bus, address);
  return name;
}

// Cuts the bare digits out of IdText's fixed layout: in "0x04a9:0x1234" the vendor's four start at
// position 2 and the product's at 9. A change to that format must change these offsets too. udev
// compares with the sysfs attributes, which are lower-case hexadecimal without 0x.
std::string AccessAdvice(const std::string& node, const UsbId& id) {
  std::string where = node.empty() ? std::string("the device") : node;
  return "no permission to open " + where + ": install the udev rule 60-zelto.rules with a line for " +
         IdText(id) + " (ATTRS{idVendor}==\"" + IdText(id).substr(2, 4) + "\", ATTRS{idProduct}==\"" +
         IdText(id).substr(9, 4) + "\", TAG+=\"uaccess\"), then unplug and replug the scanner";
}

// The first interface (alternate setting 0) with exactly one bulk IN and one
// bulk OUT endpoint.
bool FindBulkInterface(const libusb_config_descriptor* config, int* number, uint8_t* in,
                       uint8_t* out) {
  for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    // The descriptor of setting 0 may be read only when the interface has one.
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    int ins = 0, outs = 0;
    uint8_t inAddress = 0, outAddress = 0;
    for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      // The transfer type is only part of bmAttributes, so it is masked out before the comparison.
      if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
        ++ins;
        inAddress = endpoint.bEndpointAddress;
      } else {
        ++outs;
        outAddress = endpoint.bEndpointAddress;
      }
    }
    // Each address holds the last endpoint seen in its direction, so it is unambiguous only with a
    // count of one. The outputs stay untouched until an interface matches.
    if (ins == 1 && outs == 1) {
      *number = setting.bInterfaceNumber;
      *in = inAddress;
      *out = outAddress;
      return true;
    }
  }
  return false;
}

// libusb calls this from its event handling once the transfer has ended in whatever way. It only
// raises the flag that Run waits on, through the user_data Run has set; Run reads the outcome from
// the transfer's status.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

// Sets the code and returns false so that a caller can refuse a request in one statement. Unlike
// Failure it reports nothing and touches no device state.
bool Fail(platform::InProcessReply& reply, uint32_t error) {
  reply.error = error;
  return false;
}

}  // namespace

// The vendor may already be written when the product turns out bad, so the id counts only when
// this returns true.
bool ParseIdWords(const std::string& vendor, const std::string& product, UsbId* id) {
  return ParseHex16(vendor, &id->vendor) && ParseHex16(product, &id->product);
}

// Appends to the list, so entries ahead of a bad one remain in it when this fails. Empty entries
// are skipped: "0x04a9:0x1234,," gives one id, and an empty text succeeds with none.
bool ParseIdList(const std::string& text, std::vector<UsbId>* ids, std::string* error) {
  std::stringstream in(text);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    auto colon = entry.find(':');
    UsbId id;
    // The split is at the first colon; a second one lands in the product word and fails there as a
    // non-digit. Spaces are trimmed around the entry only, so one next to the colon is an error
    // too.
    if (colon == std::string::npos || !ParseIdWords(entry.substr(0, colon), entry.substr(colon + 1), &id)) {
      *error = "bad USB id '" + entry + "' (expected 0xVVVV:0xPPPP)";
      return false;
    }
    ids->push_back(id);
  }
  return true;
}

std::string IdText(const UsbId& id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x:0x%04x", id.vendor, id.product);
  return text;
}

// The two forms cannot be confused: an id needs exactly four digits on each side, a bus or address
// at most three. So "001:005" is an address, while "0001:0005" is an id.
bool ParseSelector(const std::string& text, Selector* selector, std::string* error) {
  auto colon = text.find(':');
  if (colon != std::string::npos) {
    std::string first = text.substr(0, colon), second = text.substr(colon + 1);
    if (IsHexDigits(first, 4) && IsHexDigits(second, 4)) {
      selector->kind = Selector::Kind::Id;
      // The result needs no check, since both words were just found to be four hexadecimal digits.
      ParseIdWords(first, second, &selector->id);
      return true;
    }
    if (ParseDecimal8(first, &selector->bus) && ParseDecimal8(second, &selector->address)) {
      selector->kind = Selector::Kind::Address;
      return true;
    }
  }
  *error = "bad USB device 'usb:" + text +
           "' (use usb:BUS:ADDR as lsusb shows them, e.g. usb:001:005, or usb:VVVV:PPPP, e.g. usb:04a9:1234)";
  return false;
}

std::string SelectorText(const Selector& selector) {
  if (selector.kind == Selector::Kind::Address) return AddressName(selector.bus, selector.address);
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", selector.id.vendor, selector.id.product);
  return text;
}

// Works in a libusb context of its own, which ends before the return, so the result holds plain
// values and no libusb pointers. A device that cannot be opened is still listed, with the reason
// in its problem field.
std::vector<AttachedDevice> FindDevices(const std::vector<UsbId>& ids, std::string* error) {
  std::vector<AttachedDevice> found;
  // With nothing to look for, libusb is not even started.
  if (ids.empty()) return found;
  libusb_context* context = nullptr;
  if (int r = libusb_init(&context); r != LIBUSB_SUCCESS) {
    *error = std::string("cannot start libusb: ") + libusb_strerror(r);
    return found;
  }
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read has no id to compare, so it is passed over without
    // ending the search.
    if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
    UsbId id{descriptor.idVendor, descriptor.idProduct};
    bool wanted = false;
    for (const UsbId& w : ids) wanted = wanted || w == id;
    if (!wanted) continue;
    AttachedDevice device;
    device.bus = libusb_get_bus_number(list[i]);
    device.address = libusb_get_device_address(list[i]);
    device.id = id;
    device.node = NodeOf(device.bus, device.address);
    // Opening (not claiming) tells whether the device node is usable.
    libusb_device_handle* handle = nullptr;
    int r = libusb_open(list[i], &handle);
    if (r == LIBUSB_SUCCESS) {
      libusb_close(handle);
    } else if (r == LIBUSB_ERROR_ACCESS) {
      device.problem = AccessAdvice(device.node, id);
    } else {
      device.problem = std::string("cannot open the device: ") + libusb_strerror(r);
    }
    found.push_back(device);
  }
  // A negative count is an error code and no list exists then. The 1 also drops the list's
  // reference on each device, which has to happen before the context ends.
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return found;
}

// The steps build on each other: context, device, descriptors, handle, claimed interface,
// transfer, and last the installed device. On an early return the relay's destructor undoes what
// its members show as done, so a member must hold its empty value whenever its step failed.
std::unique_ptr<Relay> Relay::Open(const Selector& selector, const RelayOptions& options,
                                   std::string* error, bool* busy) {
  if (busy != nullptr) *busy = false;
  std::unique_ptr<Relay> relay(new Relay());
  relay->options_ = options;
  const std::string asked = "usb:" + SelectorText(selector);
  if (int r = libusb_init(&relay->context_); r != LIBUSB_SUCCESS) {
    // Keeps the destructor from ending a context that never started.
    relay->context_ = nullptr;
    *error = std::string("cannot start libusb: ") + libusb_strerror(r);
    return nullptr;
  }
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(relay->context_, &list);
  libusb_device* device = nullptr;
  // Stops at the first match, which decides between several devices with the same id.
  for (ssize_t i = 0; i < count && device == nullptr; ++i) {
    if (selector.kind == Selector::Kind::Address) {
      if (libusb_get_bus_number(list[i]) == selector.bus &&
          libusb_get_device_address(list[i]) == selector.address) {
        device = list[i];
      }
    } else {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
          descriptor.idVendor == selector.id.vendor && descriptor.idProduct == selector.id.product) {
        device = list[i];
      }
    }
  }
  // Freeing the list drops its references, so the chosen device needs one of its own to outlive
  // it. Each return from here to the open has to give that reference back.
  if (device != nullptr) libusb_ref_device(device);
  if (count >= 0) libusb_free_device_list(list, 1);
  if (device == nullptr) {
    *error = selector.kind == Selector::Kind::Address
                 ? "no USB device at " + asked + " (is the scanner plugged in and switched on?)"
                 : "no USB device with id " + IdText(selector.id) +
                       " attached (is the scanner plugged in and switched on?)";
    return nullptr;
  }
  const uint8_t bus = libusb_get_bus_number(device), address = libusb_get_device_address(device);
  // The name carries the address found even when the selector gave an id.
  relay->name_ = "usb:" + AddressName(bus, address);
  relay->bus_ = bus;
  relay->address_ = address;
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  const UsbId id{descriptor.idVendor, descriptor.idProduct};

  libusb_config_descriptor* config = nullptr;
  int r = libusb_get_active_config_descriptor(device, &config);
  // NOT_FOUND means the device is not configured at present; the first configuration is then
  // examined, and set once the device is open.
  if (r == LIBUSB_ERROR_NOT_FOUND) r = libusb_get_config_descriptor(device, 0, &config);
  if (r != LIBUSB_SUCCESS) {
    libusb_unref_device(device);
    *error = "cannot read the USB descriptors of " + relay->name_ + ": " + libusb_strerror(r);
    return nullptr;
  }
  // Copied now because the descriptor is freed before the value is needed.
  const uint8_t configuration = config->bConfigurationValue;
  bool suitable = FindBulkInterface(config, &relay->interface_, &relay->bulkIn_, &relay->bulkOut_);
  libusb_free_config_descriptor(config);
  if (!suitable) {
    libusb_unref_device(device);
    *error = relay->name_ + " (" + IdText(id) +
             ") has no interface with one bulk IN and one bulk OUT endpoint: not a scanner this driver knows";
    return nullptr;
  }

  r = libusb_open(device, &relay->handle_);
  // An open handle holds its own reference to the device, so this one can go whether or not the
  // open succeeded.
  libusb_unref_device(device);
  if (r != LIBUSB_SUCCESS) {
    relay->handle_ = nullptr;
    if (r == LIBUSB_ERROR_ACCESS) {
      *error = relay->name_ + ": " + AccessAdvice(NodeOf(bus, address), id);
    } else if (r == LIBUSB_ERROR_NO_DEVICE) {
      *error = relay->name_ + " was unplugged";
    } else {
      *error = "cannot open " + relay->name_ + ": " + libusb_strerror(r);
    }
    return nullptr;
  }
  int active = 0;
  // Configuration 0 means unconfigured, and an interface cannot be claimed in that state. A device
  // that already has a configuration keeps it.
  if (libusb_get_configuration(relay->handle_, &active) == LIBUSB_SUCCESS && active == 0) {
    libusb_set_configuration(relay->handle_, configuration);
  }
  // A kernel driver bound to the interface is detached now and attached again
  // when the interface is released (not every platform supports it).
  libusb_set_auto_detach_kernel_driver(relay->handle_, 1);
  r = libusb_claim_interface(relay->handle_, relay->interface_);
  if (r != LIBUSB_SUCCESS) {
    // interface_ is already set here, so leaving handle_ set would make the destructor release an
    // interface that was never claimed. Closing and clearing it avoids that.
    libusb_close(relay->handle_);
    relay->handle_ = nullptr;
    if (r == LIBUSB_ERROR_BUSY) {
      if (busy != nullptr) *busy = true;
      *error = relay->name_ + " is in use by another program (another scan running?)";
    } else if (r == LIBUSB_ERROR_ACCESS) {
      *error = relay->name_ + ": " + AccessAdvice(NodeOf(bus, address), id);
    } else if (r == LIBUSB_ERROR_NO_DEVICE) {
      *error = relay->name_ + " was unplugged";
    } else {
      *error = "cannot claim the interface of " + relay->name_ + ": " + libusb_strerror(r);
    }
    return nullptr;
  }

  // One transfer and one control buffer serve every call: steady traffic
  // allocates nothing.
  relay->transfer_ = libusb_alloc_transfer(0);
  // Room for the set-up packet and the longest data a 16-bit wLength can name, so Control never
  // has to resize it.
  relay->control_.resize(LIBUSB_CONTROL_SETUP_SIZE + 0xFFFF);
  if (relay->transfer_ == nullptr) {
    *error = "cannot serve " + relay->name_ + ": out of memory";
    return nullptr;  // the destructor releases the device
  }
  // Installed last, because a call may arrive as soon as the device exists and needs the transfer
  // and the buffer. The raw pointer stays good when the unique_ptr is moved, since the relay
  // itself does not move.
  relay->device_ = platform::InstallInProcessDevice(&Relay::Serve, relay.get());
  if (relay->device_ == ~std::uintptr_t{0}) {
    *error = "cannot serve " + relay->name_ + ": this program has " +
             std::to_string(platform::kMaxInProcessDevices) + " devices open already";
    return nullptr;
  }
  return relay;
}

Relay::~Relay() {
  // A transfer in flight in another thread is cancelled at once: its event
  // loop wakes up and sees the flag. Removing the device waits for it.
  stopping_ = true;
  if (context_ != nullptr) libusb_interrupt_event_handler(context_);
  // This has to precede the lines below: a call still running uses the transfer and the handle
  // they free. A relay whose Open failed before installing still holds the all-ones value and
  // skips it.
  if (device_ != ~std::uintptr_t{0}) platform::RemoveInProcessDevice(device_);
  if (transfer_ != nullptr) libusb_free_transfer(transfer_);
  if (handle_ != nullptr) {
    // A device known to be gone has no interface left to release, but its handle must still be
    // closed.
    if (interface_ >= 0 && !lost_) libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }
  if (context_ != nullptr) libusb_exit(context_);
}

// During a device call this runs with the call lock held. The callback must therefore not make a
// call on the same relay from that thread, as the mutex is not recursive.
void Relay::Report(const std::string& line) {
  if (options_.report) {
    options_.report(line);
  } else {
    std::fprintf(stderr, "zelto: %s\n", line.c_str());
  }
}

// The context is the relay pointer given at installation. The stop flag is checked after the lock
// is obtained, so a call that queued behind a cancelled transfer does not start another one.
bool Relay::Serve(void* context, const platform::InProcessRequest& request,
                  platform::InProcessReply& reply) {
  auto* self = static_cast<Relay*>(context);
  std::lock_guard lock(self->calls_);
  // A call that waited while the relay began to close finds the device gone.
  if (self->stopping_) return Fail(reply, kErrorDeviceNotConnected);
  return self->Answer(request, reply);
}

// The order of checks decides the code: a flush succeeds and an unknown request is an invalid
// function even on a lost device, while a known one then fails as not connected without reaching
// libusb.
bool Relay::Answer(const platform::InProcessRequest& request, platform::InProcessReply& reply) {
  const uint8_t op = request.op;
  if (op == kOpFlush) return true;
  if (op != kOpControl && op != kOpRead && op != kOpWrite) return Fail(reply, kErrorInvalidFunction);
  const uint32_t code = request.code;
  if (op == kOpControl && code != kIoctlWriteRegisters && code != kIoctlReadRegisters) {
    return Fail(reply, kErrorInvalidFunction);
  }
  if (lost_) return Fail(reply, kErrorDeviceNotConnected);
  if (op == kOpRead) {
    // Straight into the caller's buffer; a short read is normal: the bytes
    // that came are the bytes reported.
    const uint32_t length = std::min(request.capacity, reply.outputCapacity);
    if (length > kMaxBulkBytes) return Fail(reply, kErrorInvalidParameter);
    return Bulk(true, reply.output, length, reply);
  }
  if (op == kOpWrite) {
    if (request.payloadLength > kMaxBulkBytes) return Fail(reply, kErrorInvalidParameter);
    // libusb takes a mutable buffer but only reads it for an OUT transfer.
    return Bulk(false, const_cast<uint8_t*>(request.payload), request.payloadLength, reply);
  }
  // The IO_BLOCK travels flattened: offset, length, index, then the data of a write.
  const uint8_t* payload = request.payload;
  const uint32_t size = request.payloadLength;
  // Three 32-bit words must be present before they are read.
  if (size < 12) return Fail(reply, kErrorInvalidParameter);
  const uint32_t offset = GetU32(payload), length = GetU32(payload + 4), index = GetU32(payload + 8);
  const bool write = code == kIoctlWriteRegisters;
  // All three fields must fit the 16-bit words of a set-up packet, or the casts below would change
  // them. A write must carry exactly its data: length 2 needs a payload of 14 bytes, as 14 - 12 =
  // 2. A read carries the 12 header bytes alone and must ask for at least length bytes.
  if (offset > 0xFFFF || index > 0xFFFF || length > 0xFFFF || (write && size - 12 != length) ||
      (!write && (size != 12 || request.capacity < length))) {
    return Fail(reply, kErrorInvalidParameter);
  }
  return Control(!write, static_cast<uint16_t>(offset), static_cast<uint16_t>(index),
                 write ? payload + 12 : nullptr, static_cast<uint16_t>(length), reply);
}

// Submits the filled transfer and handles libusb's events in the calling thread until the callback
// has run. The flag lives on this stack frame and the transfer points to it, so the loop may end
// only after the callback, even when cancelling.
int Relay::Run() {
  if (options_.runTransfer) return options_.runTransfer(transfer_);
  int completed = 0;
  transfer_->user_data = &completed;
  transfer_->callback = OnTransferDone;
  int r = libusb_submit_transfer(transfer_);
  if (r != LIBUSB_SUCCESS) return r;
  bool cancelled = false;
  while (!completed) {
    // Waits at most 100 ms at a time, so the stop flag is looked at regularly even if a wake-up is
    // missed. The transfer's own timeout is kept by libusb and is not affected.
    timeval tick{0, 100000};
    r = libusb_handle_events_timeout_completed(context_, &tick, &completed);
    // An interrupted wait says nothing about the transfer, so it must not lead to a cancellation.
    if (r == LIBUSB_ERROR_INTERRUPTED) continue;
    if ((r < 0 || stopping_) && !cancelled) {
      // Wait for the cancellation to come back: the transfer must not be
      // reused or freed while libusb holds it.
      libusb_cancel_transfer(transfer_);
      cancelled = true;
    }
  }
  // Brings the final status into the same error codes a failed submission returns, so Failure and
  // Record deal with one set only.
  switch (transfer_->status) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    // Follows a closing relay as well as an event-handling error; Failure tells them apart by the
    // stop flag.
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
  }
}

// Always returns false, so callers can return its result directly. Endpoint 0 stands for a control
// transfer and selects the timeout and the wording.
bool Relay::Failure(int libusbError, uint8_t endpoint, platform::InProcessReply& reply) {
  switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE:
      // From here on Answer refuses transfers at once, and the destructor skips releasing the
      // interface. Nothing resets the flag, so a replugged device needs a new relay.
      lost_ = true;
      reply.error = kErrorDeviceNotConnected;
      Report(name_ + " was unplugged (or lost its power): the scan cannot go on");
      break;
    case LIBUSB_ERROR_TIMEOUT:
      reply.error = kErrorSemTimeout;
      {
        char seconds[32];
        // %g drops needless decimals: 30000 ms reads "30 s" and 2500 ms "2.5 s".
        std::snprintf(seconds, sizeof seconds, "%g s",
                      (endpoint == 0 ? options_.controlTimeoutMs : options_.bulkTimeoutMs) / 1000.0);
        Report(name_ + " did not answer within " + seconds);
      }
      break;
    case LIBUSB_ERROR_PIPE:
      reply.error = kErrorGenFailure;
      // A stalled bulk endpoint stays halted until the host clears it; the
      // default control pipe clears itself with the next set-up packet.
      if (endpoint != 0) {
        int r = libusb_clear_halt(handle_, endpoint);
        // The device can vanish between the stall and this request; the call then fails as not
        // connected instead.
        if (r == LIBUSB_ERROR_NO_DEVICE) {
          lost_ = true;
          reply.error = kErrorDeviceNotConnected;
        }
      }
      Report(name_ + (endpoint == 0 ? " refused a register request (stall)"
                                    : " stalled a bulk transfer; the halt was cleared"));
      break;
    default:
      // Closing is a deliberate end, so no line is reported for it.
      if (stopping_) {
        // Cancelled because the relay closes: the device is gone for this caller.
        reply.error = kErrorDeviceNotConnected;
        break;
      }
      reply.error = kErrorGenFailure;
      Report(name_ + ": USB transfer failed: " + libusb_strerror(libusbError));
      break;
  }
  return false;
}

// Reads the shared transfer, so it must run after Run and before the next call refills it. The OUT
// data is passed separately and is null for IN.
void Relay::Record(int result, uint64_t submitUs, const uint8_t* outData, uint32_t outLength) {
  trace::Transfer t;
  const bool control = transfer_->type == LIBUSB_TRANSFER_TYPE_CONTROL;
  t.type = control ? trace::TransferType::Control : trace::TransferType::Bulk;
  t.bus = bus_;
  t.device = address_;
  uint32_t asked = static_cast<uint32_t>(transfer_->length);
  if (control) {
    const uint8_t* setup = transfer_->buffer;
    std::memcpy(t.setup, setup, LIBUSB_CONTROL_SETUP_SIZE);
    t.hasSetup = true;
    // Keeps only the direction bit: request type 0xC0 gives 0x80, which is endpoint 0 IN, and 0x40
    // gives 0.
    t.endpoint = setup[0] & LIBUSB_ENDPOINT_IN;
    // A control transfer's length includes its 8-byte set-up packet: a register read of 2 bytes
    // has length 10 and is recorded as 2 requested.
    asked -= LIBUSB_CONTROL_SETUP_SIZE;
  } else {
    t.endpoint = transfer_->endpoint;
  }
  t.requested = asked;
  if (outData != nullptr && outLength > 0) t.out.assign(outData, outData + outLength);
  t.submitUs = submitUs;
  t.completeUs = trace::Recorder::NowUs();
  t.complete = true;
  switch (result) {
    case LIBUSB_SUCCESS: t.status = 0; break;
    case LIBUSB_ERROR_PIPE: t.status = -EPIPE; break;
    case LIBUSB_ERROR_TIMEOUT: t.status = -ETIMEDOUT; break;
    case LIBUSB_ERROR_NO_DEVICE: t.status = -ENODEV; break;
    case LIBUSB_ERROR_OVERFLOW: t.status = -EOVERFLOW; break;
    case LIBUSB_ERROR_INTERRUPTED: t.status = -ECONNRESET; break;
    default: t.status = -EPROTO; break;
  }
  // A failed transfer is recorded with nothing moved, even if some bytes had passed before it
  // failed.
  const uint32_t moved = result == LIBUSB_SUCCESS ? static_cast<uint32_t>(std::max(0, transfer_->actual_length)) : 0;
  t.actual = moved;
  if (t.In() && moved > 0) {
    // Control data follows the set-up packet in the buffer; bulk data starts at its beginning.
    const uint8_t* data = control ? transfer_->buffer + LIBUSB_CONTROL_SETUP_SIZE : transfer_->buffer;
    t.in.assign(data, data + std::min(moved, asked));
  }
  options_.recorder->Record(t);
}

// Builds set-up packet and data in the relay's own buffer, since libusb wants them in one piece. A
// write of one byte uses the single request, a write of two the block request.
bool Relay::Control(bool in, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length,
                    platform::InProcessReply& reply) {
  uint8_t* buffer = control_.data();
  libusb_fill_control_setup(buffer, in ? kRequestTypeIn : kRequestTypeOut,
                            length > 1 ? kRequestBlock : kRequestSingle, value, index, length);
  if (!in && length > 0) std::memcpy(buffer + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  // The set-up packet must be filled in before this, because libusb derives the transfer's length
  // from its wLength. Callback and user data stay null here, as Run sets them.
  libusb_fill_control_transfer(transfer_, handle_, buffer, nullptr, nullptr, options_.controlTimeoutMs);
  const uint64_t submitUs = options_.recorder != nullptr ? trace::Recorder::NowUs() : 0;
  const int result = Run();
  // Recorded before Failure, which may report a line or send a clear-halt request of its own.
  if (options_.recorder != nullptr) Record(result, submitUs, in ? nullptr : data, in ? 0 : length);
  if (result != LIBUSB_SUCCESS) return Failure(result, 0, reply);
  if (in) {
    // The caller's buffer gets the data only once the transfer succeeded.
    const uint32_t got = std::min<uint32_t>(static_cast<uint32_t>(transfer_->actual_length), length);
    // Limits the copy to the room the caller has.
    const uint32_t kept = std::min(got, reply.outputCapacity);
    if (kept > 0) std::memcpy(reply.output, buffer + LIBUSB_CONTROL_SETUP_SIZE, kept);
    reply.outputLength = got;
  }
  return true;
}

// Hands the caller's buffer itself to libusb, so it must stay valid until Run returns. Answer has
// capped the length at 16 MiB, which keeps the cast to int in range.
bool Relay::Bulk(bool in, uint8_t* data, uint32_t length, platform::InProcessReply& reply) {
  // An empty read or write succeeds without a transfer and is therefore not recorded either.
  if (length == 0) return true;
  const uint8_t endpoint = in ? bulkIn_ : bulkOut_;
  libusb_fill_bulk_transfer(transfer_, handle_, endpoint, data, static_cast<int>(length), nullptr, nullptr,
                            options_.bulkTimeoutMs);
  const uint64_t submitUs = options_.recorder != nullptr ? trace::Recorder::NowUs() : 0;
  const int result = Run();
  if (options_.recorder != nullptr) Record(result, submitUs, in ? nullptr : data, in ? 0 : length);
  if (result != LIBUSB_SUCCESS) return Failure(result, endpoint, reply);
  // Set only for a read that succeeded; a failed one leaves the reply's length as it was, even if
  // bytes reached the buffer.
  if (in) reply.outputLength = static_cast<uint32_t>(transfer_->actual_length);
  return true;
}

}  // namespace usb
