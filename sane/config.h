// zelto.conf and the device list of the SANE backend.
#pragma once

#include <string>
#include <vector>

#include "tools/hostlib/scan_session.h"

namespace zelto_sane {

// zelto.conf, one entry per line, '#' starts a comment:
//   device-dir DIR          a daemon's device directory to look in
//   still-image DIR | private-code DIR | vxd DIR   one endpoint, listed always
//   endpoints all           list every endpoint found, not only still-image
//   embedded off            hide the built-in scanner
//   usb 0xVVVV 0xPPPP       list attached USB scanners with this id
//   trace FILE [MIB]        record every session's device requests into FILE
//                           (ZELTO_TRACE overrides it), at most MIB mebibytes
//   replay on               accept zelto:replay:FILE devices (off by default:
//                           through saned a network client names the device,
//                           and so would name a file of the server to read)
struct Config {
  std::vector<usb::UsbId> usbIds;
  std::vector<host::DeviceAddress> explicitDevices;
  std::vector<std::string> searchDirs;
  bool embedded = true;
  bool allEndpoints = false;
  host::TraceSettings trace;
  bool replay = false;
};

// The first zelto.conf in $SANE_CONFIG_DIR (SANE's rules) or SANE's
// configuration directory (/etc/sane.d for a /usr install).
// Unknown keywords are warned about once per process.
Config ReadConfig();

struct ListedDevice {
  host::DeviceAddress address;
  std::string name;   // the backend's name, without "zelto:"
  std::string model;  // says which scanner: the directory or USB address
};

// One device per scanner (a daemon's still-image endpoint) unless the
// configuration asks for every endpoint, plus the configured ones, the USB
// scanners with a configured id and the built-in scanner. Problems met on
// the way (a USB device that cannot be opened) are reported.
std::vector<ListedDevice> ListConfiguredDevices(const Config& config);

}  // namespace zelto_sane
