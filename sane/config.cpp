/*
 * Finds and parses zelto.conf, then turns the result into the list of scanners the backend offers.
 * ReadConfig takes the first file it can open and fills a Config line by line; a rejected line is
 * logged and skipped, and with no file the defaults of Config stand. ListConfiguredDevices joins
 * what the host library finds with the devices the Config names. Neither result is cached, so an
 * edited file counts from the next call; the only state kept between calls is the set of warnings
 * already given.
 */
#include "sane/config.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "sane/debug.h"

namespace zelto_sane {

namespace {

#ifndef ZELTO_SANE_CONFIG_DIR
#define ZELTO_SANE_CONFIG_DIR "/etc/sane.d"
#endif

// SANE's search: the directories in $SANE_CONFIG_DIR; when it is unset, or
// ends with ':', then "." and the configuration directory chosen at build
// time (where zelto.conf is installed).
std::vector<std::string> ConfigDirs() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("SANE_CONFIG_DIR");
  std::string list = env != nullptr ? env : "";
  // "/a:/b" searches just those two, "/a:" searches /a and then the two defaults, and an empty
  // variable counts as unset.
  const bool appendDefault = list.empty() || list.back() == ':';
  std::stringstream in(list);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    // An empty element, as in "/a::/b", would otherwise make the path "/zelto.conf" in the root
    // directory.
    if (!dir.empty()) dirs.push_back(dir);
  }
  if (appendDefault) {
    dirs.push_back(".");
    dirs.push_back(ZELTO_SANE_CONFIG_DIR);
  }
  return dirs;
}

// The key decides what counts as a repeat. Callers pass "path:line", so a file read again for each
// listing or open does not log the same line twice.
void WarnOnce(const std::string& key, const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mutex);
  if (!warned.insert(key).second) return;
  DBG(0, "%s", message.c_str());
}

}  // namespace

Config ReadConfig() {
  Config config;
  for (const std::string& dir : ConfigDirs()) {
    const std::string path = dir + "/zelto.conf";
    std::ifstream file(path);
    if (!file) continue;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
      ++number;
      // The cut is made at the first '#' wherever it stands, so a path cannot contain one.
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::stringstream words(line);
      std::string keyword, value;
      words >> keyword >> value;
      if (keyword.empty()) continue;
      const std::string where = path + ":" + std::to_string(number);
      if (keyword == "device-dir") {
        if (value.empty()) {
          WarnOnce(where, where + ": device-dir needs a directory");
        } else {
          config.searchDirs.push_back(value);
        }
      } else if (keyword == "usb") {
        std::string product;
        words >> product;
        if (usb::UsbId id; usb::ParseIdWords(value, product, &id)) {
          config.usbIds.push_back(id);
        } else {
          WarnOnce(where, where + ": usb needs a vendor and a product id (usb 0xVVVV 0xPPPP)");
        }
      } else if (keyword == "trace") {
        std::string limit;
        words >> limit;
        char* end = nullptr;
        const unsigned long long mib = limit.empty() ? 0 : std::strtoull(limit.c_str(), &end, 10);
        // The empty test comes first because end is still null without a limit. The bound of 2^20
        // MiB keeps the shift below within 64 bits (at most 2^40 bytes) and also rejects the
        // maximum that strtoull returns on overflow.
        if (value.empty() || (!limit.empty() && (*end != '\0' || mib == 0 || mib > (1ull << 20)))) {
          WarnOnce(where, where + ": trace needs a file and an optional limit in MiB (trace FILE [MIB])");
        } else {
          config.trace.path = value;
          if (mib != 0) config.trace.limitBytes = mib << 20;
        }
      } else if (keyword == "replay") {
        config.replay = value == "on" || value == "yes";
      } else if (keyword == "embedded") {
        // The reverse of replay: here an unknown or missing value leaves the scanner listed, there
        // it leaves replay off.
        config.embedded = value != "off" && value != "no";
      } else if (keyword == "endpoints") {
        if (value == "all") {
          config.allEndpoints = true;
        } else if (value != "still-image") {
          WarnOnce(where, where + ": endpoints takes 'all' or 'still-image', not '" + value + "'");
        }
      } else if (keyword == "still-image" || keyword == "private-code" || keyword == "vxd") {
        host::DeviceAddress address;
        std::string error;
        // The keyword doubles as the name's prefix: "vxd DIR" is parsed as "vxd:DIR", by the same
        // parser sane_open uses.
        if (!value.empty() && host::ParseDeviceName(keyword + ":" + value, &address, &error)) {
          config.explicitDevices.push_back(address);
        } else {
          WarnOnce(where, where + ": " + keyword + " needs a device directory");
        }
      } else {
        WarnOnce(where + keyword, where + ": unknown keyword '" + keyword + "' ignored");
      }
    }
    DBG(2, "configuration read from %s", path.c_str());
    break;  // the first zelto.conf found wins
  }
  return config;
}

std::vector<ListedDevice> ListConfiguredDevices(const Config& config) {
  std::vector<std::string> problems;
  std::vector<host::DeviceAddress> addresses =
      host::ListDevices(config.searchDirs, config.usbIds, &problems);
  for (const std::string& problem : problems) DBG(0, "%s", problem.c_str());
  std::vector<host::DeviceAddress> chosen;
  for (const host::DeviceAddress& a : addresses) {
    if (a.kind == host::DeviceKind::Embedded && !config.embedded) continue;
    // A daemon serves one scanner through three endpoints: its still-image
    // one stands for it unless all are asked for.
    if (a.kind == host::DeviceKind::PrivateCode || a.kind == host::DeviceKind::Vxd) {
      if (!config.allEndpoints) continue;
    }
    chosen.push_back(a);
  }
  // Added after the filter, so a configured private-code or vxd endpoint is listed without
  // "endpoints all".
  for (const host::DeviceAddress& a : config.explicitDevices) chosen.push_back(a);

  std::vector<ListedDevice> devices;
  for (const host::DeviceAddress& a : chosen) {
    ListedDevice d;
    d.address = a;
    d.name = host::DeviceName(a);
    bool duplicate = false;
    // Names are compared because a frontend opens by name. The first entry stays, so a device both
    // found and configured keeps its place among the found ones.
    for (const ListedDevice& other : devices) duplicate = duplicate || other.name == d.name;
    if (duplicate) continue;
    d.model = host::DeviceDescription(a.kind);
    if (a.kind == host::DeviceKind::Usb) {
      d.model += " at USB " + a.usb;
    } else if (a.kind != host::DeviceKind::Embedded) {
      d.model += " at " + (a.deviceDir.empty() ? host::DefaultDeviceDir() : a.deviceDir);
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace zelto_sane
