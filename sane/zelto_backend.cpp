// SANE backend "zelto": the Gryphon scanners through the ZeltoLD library.
//
// Devices are the built-in simulated scanner ("zelto:embedded") and the
// daemon endpoints named in zelto.conf. The library keeps one driver state
// per process, so one device can be open at a time.

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/hostlib/scan_session.h"

// Answers a SANE frontend's calls by turning its option values into a scan request and handing the
// resulting image bytes back in pieces. A handle must first be opened; options are then set, start
// fixes the geometry, and read is repeated until it reports end of file or an error. Reads are
// served from a buffer that is refilled from the session in chunks of lines once it runs empty.
// The one open scanner and the published device list are process-wide globals, released by exit. A
// failed start or read closes the session but keeps the handle, and the next start reopens the
// device.
#define ZELTO_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr SANE_Int kBuild = 1;
constexpr const char* kPrefix = "zelto:";

// The values are the option numbers a frontend uses, so their order is the order it shows. SANE
// requires number 0 to be the option count. The three number buttons must stay consecutive because
// ReadButton computes the button number from the distance to kOptButton1.
enum Option {
  kOptCount = 0,
  kOptModeGroup,
  kOptMode,
  kOptResolution,
  kOptDepth,
  kOptPreview,
  kOptGeometryGroup,
  kOptTlX,
  kOptTlY,
  kOptBrX,
  kOptBrY,
  kOptSensorGroup,
  kOptButton1,
  kOptButton2,
  kOptButton3,
  kOptButtonUp,
  kOptButtonDown,
  // Comes to 17 here: it sizes the descriptor array, bounds the option checks and is the value
  // reported for option 0, so new options go before it.
  kOptCountAll
};

const SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY,
                                    SANE_VALUE_SCAN_MODE_LINEART, nullptr};
const SANE_Range kResolutionRange = {10, 1200, 1};
// A SANE word list starts with its length: the 2 is a count, and the depths offered are 8 and 16.
// The setter in sane_zelto_control_option tests these two values itself, so a new depth has to be
// added in both places.
const SANE_Word kDepthList[] = {2, 8, 16};
// Positions are SANE_Fixed, which is millimetres times 65536, so 10 mm is stored as 655360. The
// final 0 means that no step size is imposed.
const SANE_Range kXRange = {0, SANE_FIX(host::kBedWidthMm), 0};
const SANE_Range kYRange = {0, SANE_FIX(host::kBedHeightMm), 0};
constexpr unsigned kPreviewResolution = 75;

// The SANE_Device holds bare pointers into the strings beside it. An entry must therefore stay at
// one address and its strings must not change once the pointers are set.
struct DeviceEntry {
  std::string name;  // without the backend prefix
  std::string saneName;
  std::string model;
  SANE_Device device;
};

// Held through unique_ptr so that growing the vector moves only the pointers and leaves each
// entry, with the strings its SANE_Device points to, in place.
std::vector<std::unique_ptr<DeviceEntry>> g_devices;
// The null-terminated array given to the frontend. It borrows from g_devices, so both are cleared
// together, and an earlier list becomes invalid at the next device query or at exit.
std::vector<const SANE_Device*> g_deviceList;

// All state behind one SANE handle. The option values hold what the frontend set, while geometry
// holds what the session made of them at start; options cannot change while scanning is true, so
// the two stay in step during a scan.
struct Scanner {
  host::Session session;
  SANE_Option_Descriptor options[kOptCountAll];
  // Its size is also the size advertised for the mode option, so a frontend's buffer of that size
  // holds whatever the getter copies out.
  char mode[16] = SANE_VALUE_SCAN_MODE_COLOR;
  SANE_Int resolution = 300;
  SANE_Int depth = 8;
  SANE_Bool preview = SANE_FALSE;
  SANE_Fixed tlX = 0, tlY = 0, brX = SANE_FIX(host::kBedWidthMm), brY = SANE_FIX(host::kBedHeightMm);

  bool scanning = false;
  // Set when a running scan is cancelled, so that the next read can report it once. A new start
  // also clears it.
  bool cancelled = false;
  host::ScanGeometry geometry;
  uint32_t linesRead = 0;
  std::vector<uint8_t> lineBuffer;  // raw library lines of one chunk
  std::vector<uint8_t> outBuffer;   // converted bytes not yet handed out
  // Bytes of outBuffer before this offset have been delivered. When it reaches the buffer's size,
  // the next read has to fetch more lines or end the scan.
  size_t outPos = 0;
};

Scanner* g_open = nullptr;

// Follows SANE's search path convention. With SANE_CONFIG_DIR unset, the result is the current
// directory and then /etc/sane.d; "/a:/b" gives just those two; "/a:" gives /a followed by both
// defaults. Empty parts between colons are dropped.
std::vector<std::string> ConfigDirs() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("SANE_CONFIG_DIR");
  std::string list = env != nullptr ? env : "";
  bool appendDefault = list.empty() || list.back() == ':';
  std::stringstream in(list);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty()) dirs.push_back(dir);
  }
  if (appendDefault) {
    dirs.push_back(".");
    dirs.push_back("/etc/sane.d");
  }
  return dirs;
}

// zelto.conf: one entry per line, '#' starts a comment.
//   still-image DIR | private-code DIR | vxd DIR   a daemon endpoint
//   device-dir DIR                                 every endpoint found in DIR
//   embedded off                                   hide the built-in scanner
//   usb 0xVVVV 0xPPPP                              list attached USB scanners with this id
struct Config {
  std::vector<usb::UsbId> usbIds;
  std::vector<host::DeviceAddress> explicitDevices;
  std::vector<std::string> searchDirs;
  bool embedded = true;
};

// Settings from several directories are not merged: the first file that opens supplies them all,
// and with no file the defaults of Config remain. Lines that do not parse are skipped without a
// message. Values end at the first white space, so a directory name containing a space is cut
// there.
Config ReadConfig() {
  Config config;
  for (const std::string& dir : ConfigDirs()) {
    std::ifstream file(dir + "/zelto.conf");
    if (!file) continue;
    std::string line;
    while (std::getline(file, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::stringstream words(line);
      std::string keyword, value;
      words >> keyword >> value;
      if (keyword.empty()) continue;
      if (keyword == "device-dir" && !value.empty()) {
        config.searchDirs.push_back(value);
      } else if (keyword == "usb") {
        std::string product;
        words >> product;
        if (usb::UsbId id; usb::ParseIdWords(value, product, &id)) config.usbIds.push_back(id);
      } else if (keyword == "embedded") {
        // Any value other than "off" or "no", including none, keeps the built-in scanner listed.
        // If the keyword appears more than once, the last line decides.
        config.embedded = value != "off" && value != "no";
      } else {
        host::DeviceAddress address;
        std::string error;
        // The line is rewritten as a device name, so "still-image /run/a" is parsed as
        // "still-image:/run/a". Embedded results are refused here because the embedded keyword
        // alone controls that entry.
        if (!value.empty() && host::ParseDeviceName(keyword + ":" + value, &address, &error) &&
            address.kind != host::DeviceKind::Embedded) {
          config.explicitDevices.push_back(address);
        }
      }
    }
    break;  // the first zelto.conf found wins
  }
  return config;
}

// Rebuilds the list from scratch, reading the configuration again, so changes show up at the next
// query. Found devices come before those named in the file, and problems met while searching are
// printed without stopping the listing.
void BuildDeviceList() {
  g_devices.clear();
  g_deviceList.clear();
  Config config = ReadConfig();
  std::vector<std::string> problems;
  std::vector<host::DeviceAddress> addresses = host::ListDevices(config.searchDirs, config.usbIds, &problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "zelto: %s\n", problem.c_str());
  for (const host::DeviceAddress& address : config.explicitDevices) addresses.push_back(address);
  for (const host::DeviceAddress& address : addresses) {
    if (address.kind == host::DeviceKind::Embedded && !config.embedded) continue;
    auto entry = std::make_unique<DeviceEntry>();
    entry->name = host::DeviceName(address);
    // SANE's dll backend puts "zelto:" in front of the names we report.
    entry->saneName = entry->name;
    bool duplicate = false;
    for (const auto& other : g_devices) duplicate = duplicate || other->saneName == entry->saneName;
    // The first entry with a name wins, so an endpoint that is both found by the search and named
    // explicitly appears once, at its searched position.
    if (duplicate) continue;
    entry->model = host::DeviceDescription(address.kind);
    entry->device.name = entry->saneName.c_str();
    entry->device.vendor = "Gryphon";
    entry->device.model = entry->model.c_str();
    entry->device.type = "flatbed scanner";
    g_devices.push_back(std::move(entry));
  }
  for (const auto& entry : g_devices) g_deviceList.push_back(&entry->device);
  // SANE frontends walk the array until a null pointer, so it is needed even when no device was
  // found.
  g_deviceList.push_back(nullptr);
}

// Fills each descriptor once, before the handle is given out. The names, texts and constraints are
// constants that outlive the scanner, so the descriptors can keep plain pointers to them.
void InitOptions(Scanner* s) {
  for (auto& o : s->options) {
    o = SANE_Option_Descriptor{};
    o.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
  }
  auto& count = s->options[kOptCount];
  count.name = "";
  count.title = SANE_TITLE_NUM_OPTIONS;
  count.desc = SANE_DESC_NUM_OPTIONS;
  count.type = SANE_TYPE_INT;
  count.size = sizeof(SANE_Word);
  // Leaving out SANE_CAP_SOFT_SELECT makes the count read-only: the setter tests that flag before
  // it looks at the value.
  count.cap = SANE_CAP_SOFT_DETECT;

  auto group = [&](Option index, const char* title) {
    auto& o = s->options[index];
    o.name = "";
    o.title = title;
    o.desc = "";
    o.type = SANE_TYPE_GROUP;
    o.cap = 0;
  };
  group(kOptModeGroup, SANE_I18N("Scan Mode"));
  group(kOptGeometryGroup, SANE_I18N("Geometry"));
  group(kOptSensorGroup, SANE_I18N("Sensors"));

  auto& mode = s->options[kOptMode];
  mode.name = SANE_NAME_SCAN_MODE;
  mode.title = SANE_TITLE_SCAN_MODE;
  mode.desc = SANE_DESC_SCAN_MODE;
  mode.type = SANE_TYPE_STRING;
  mode.size = sizeof s->mode;
  mode.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  mode.constraint.string_list = kModes;

  auto& res = s->options[kOptResolution];
  res.name = SANE_NAME_SCAN_RESOLUTION;
  res.title = SANE_TITLE_SCAN_RESOLUTION;
  res.desc = SANE_DESC_SCAN_RESOLUTION;
  res.type = SANE_TYPE_INT;
  res.unit = SANE_UNIT_DPI;
  res.size = sizeof(SANE_Word);
  res.constraint_type = SANE_CONSTRAINT_RANGE;
  res.constraint.range = &kResolutionRange;

  auto& depth = s->options[kOptDepth];
  depth.name = SANE_NAME_BIT_DEPTH;
  depth.title = SANE_TITLE_BIT_DEPTH;
  depth.desc = SANE_DESC_BIT_DEPTH;
  depth.type = SANE_TYPE_INT;
  depth.unit = SANE_UNIT_BIT;
  depth.size = sizeof(SANE_Word);
  depth.constraint_type = SANE_CONSTRAINT_WORD_LIST;
  depth.constraint.word_list = kDepthList;

  auto& preview = s->options[kOptPreview];
  preview.name = SANE_NAME_PREVIEW;
  preview.title = SANE_TITLE_PREVIEW;
  preview.desc = SANE_DESC_PREVIEW;
  preview.type = SANE_TYPE_BOOL;
  preview.size = sizeof(SANE_Word);

  auto coord = [&](Option index, const char* name, const char* title, const char* desc,
                   const SANE_Range* range) {
    auto& o = s->options[index];
    o.name = name;
    o.title = title;
    o.desc = desc;
    o.type = SANE_TYPE_FIXED;
    o.unit = SANE_UNIT_MM;
    o.size = sizeof(SANE_Word);
    o.constraint_type = SANE_CONSTRAINT_RANGE;
    o.constraint.range = range;
  };
  coord(kOptTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &kXRange);
  coord(kOptTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &kYRange);
  coord(kOptBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &kXRange);
  coord(kOptBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &kYRange);

  auto sensor = [&](Option index, const char* name, const char* title, const char* desc) {
    auto& o = s->options[index];
    o.name = name;
    o.title = title;
    o.desc = desc;
    o.type = SANE_TYPE_BOOL;
    o.size = sizeof(SANE_Word);
    // Hard-select marks a value changed on the device itself. Without soft-select the frontend can
    // read a button but an attempt to set it is refused.
    o.cap = SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED;
  };
  sensor(kOptButton1, "button-1", SANE_I18N("Button 1"), SANE_I18N("Front panel number button 1"));
  sensor(kOptButton2, "button-2", SANE_I18N("Button 2"), SANE_I18N("Front panel number button 2"));
  sensor(kOptButton3, "button-3", SANE_I18N("Button 3"), SANE_I18N("Front panel number button 3"));
  sensor(kOptButtonUp, "button-up", SANE_I18N("Up button"), SANE_I18N("Front panel up button"));
  sensor(kOptButtonDown, "button-down", SANE_I18N("Down button"),
         SANE_I18N("Front panel down button"));
}

// Translates the current options into the session's request. Both the parameter query and start
// use it, so the size announced beforehand and the scan itself come from the same input.
host::ScanRequest RequestOf(const Scanner* s) {
  host::ScanRequest r;
  if (std::strcmp(s->mode, SANE_VALUE_SCAN_MODE_GRAY) == 0) {
    r.mode = host::ScanModeKind::Gray;
  } else if (std::strcmp(s->mode, SANE_VALUE_SCAN_MODE_LINEART) == 0) {
    r.mode = host::ScanModeKind::Lineart;
  } else {
    r.mode = host::ScanModeKind::Color;
  }
  // Preview overrides resolution and depth only for the request, here with 75 dpi and 8 bits. The
  // stored values survive and apply again when preview is switched off; the mode and the area are
  // kept.
  r.resolution = s->preview ? kPreviewResolution : static_cast<unsigned>(s->resolution);
  r.depth = s->preview ? 8 : static_cast<unsigned>(s->depth);
  // The corners may be set in either order, and each setter checks only its own value. With tlX at
  // 100 mm and brX at 20 mm, this gives a left edge of 20 and a width of 80, never a negative
  // width.
  const double x0 = SANE_UNFIX(std::min(s->tlX, s->brX)), x1 = SANE_UNFIX(std::max(s->tlX, s->brX));
  const double y0 = SANE_UNFIX(std::min(s->tlY, s->brY)), y1 = SANE_UNFIX(std::max(s->tlY, s->brY));
  r.leftMm = x0;
  r.topMm = y0;
  r.widthMm = x1 - x0;
  r.heightMm = y1 - y0;
  r.redFirst = true;
  return r;
}

// Asks the library for the current button code on each call. Up and down share one query, where 1
// means up and 2 means down; the number buttons share another. It runs only outside a scan,
// because sane_zelto_control_option answers busy before reaching it.
SANE_Status ReadButton(Scanner* s, Option option, SANE_Bool* value) {
  uint32_t code = 0;
  if (option == kOptButtonUp || option == kOptButtonDown) {
    if (!LD_GetLCDUpDnBtnStatus(&code)) return SANE_STATUS_IO_ERROR;
    *value = (option == kOptButtonUp ? code == 1 : code == 2) ? SANE_TRUE : SANE_FALSE;
  } else {
    if (!LD_GetNumBtnStatus(&code)) return SANE_STATUS_IO_ERROR;
    // Maps the option to the code the library reports: kOptButton3 is two places after
    // kOptButton1, so it waits for code 3.
    const uint32_t want = static_cast<uint32_t>(option - kOptButton1 + 1);
    *value = code == want ? SANE_TRUE : SANE_FALSE;
  }
  (void)s;
  return SANE_STATUS_GOOD;
}

}  // namespace

ZELTO_SANE_EXPORT SANE_Status sane_zelto_init(SANE_Int* version, SANE_Auth_Callback) {
  if (version != nullptr) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, kBuild);
  return SANE_STATUS_GOOD;
}

// Deleting a null pointer does nothing, so this also works with no device open. Handles and device
// lists given out earlier are invalid afterwards.
ZELTO_SANE_EXPORT void sane_zelto_exit(void) {
  delete g_open;
  g_open = nullptr;
  g_devices.clear();
  g_deviceList.clear();
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_get_devices(const SANE_Device*** list, SANE_Bool) {
  BuildDeviceList();
  *list = g_deviceList.data();
  return SANE_STATUS_GOOD;
}

// Parses the name itself, so a frontend may open a device without listing devices first. A name
// that cannot be parsed gives INVAL, while a device that does not open gives IO_ERROR.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_open(SANE_String_Const name, SANE_Handle* handle) {
  if (g_open != nullptr) return SANE_STATUS_DEVICE_BUSY;
  std::string device = name != nullptr ? name : "";
  // The name may arrive with or without the prefix: "zelto:embedded" and "embedded" select the
  // same device. A null name or the bare prefix falls back to the built-in scanner.
  if (device.rfind(kPrefix, 0) == 0) device.erase(0, std::strlen(kPrefix));
  if (device.empty()) device = "embedded";
  host::DeviceAddress address;
  std::string error;
  if (!host::ParseDeviceName(device, &address, &error)) return SANE_STATUS_INVAL;
  auto scanner = std::make_unique<Scanner>();
  InitOptions(scanner.get());
  if (!scanner->session.Open(address, &error)) {
    std::fprintf(stderr, "zelto: %s\n", error.c_str());
    return SANE_STATUS_IO_ERROR;
  }
  // Ownership passes to the global only after the session has opened. On the earlier failure paths
  // unique_ptr frees the scanner and g_open stays null, so another open can be tried.
  g_open = scanner.release();
  *handle = g_open;
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT void sane_zelto_close(SANE_Handle handle) {
  Scanner* s = static_cast<Scanner*>(handle);
  // The handle is compared before it is used, so closing it a second time does nothing as long as
  // no other scanner is open.
  if (s == nullptr || s != g_open) return;
  delete s;
  g_open = nullptr;
}

ZELTO_SANE_EXPORT const SANE_Option_Descriptor* sane_zelto_get_option_descriptor(SANE_Handle handle,
                                                                                 SANE_Int option) {
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr || option < 0 || option >= kOptCountAll) return nullptr;
  return &s->options[option];
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_control_option(SANE_Handle handle, SANE_Int option,
                                                        SANE_Action action, void* value,
                                                        SANE_Int* info) {
  Scanner* s = static_cast<Scanner*>(handle);
  if (info != nullptr) *info = 0;
  if (s == nullptr || option < 0 || option >= kOptCountAll || value == nullptr) {
    return SANE_STATUS_INVAL;
  }
  // Applies to reading values as well as setting them. It keeps the options fixed for the whole
  // scan and keeps button queries out of the library during it.
  if (s->scanning) return SANE_STATUS_DEVICE_BUSY;
  const SANE_Option_Descriptor& d = s->options[option];
  if (d.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;

  if (action == SANE_ACTION_GET_VALUE) {
    switch (option) {
      case kOptCount: *static_cast<SANE_Word*>(value) = kOptCountAll; return SANE_STATUS_GOOD;
      case kOptMode: std::strcpy(static_cast<char*>(value), s->mode); return SANE_STATUS_GOOD;
      case kOptResolution: *static_cast<SANE_Word*>(value) = s->resolution; return SANE_STATUS_GOOD;
      case kOptDepth: *static_cast<SANE_Word*>(value) = s->depth; return SANE_STATUS_GOOD;
      case kOptPreview: *static_cast<SANE_Word*>(value) = s->preview; return SANE_STATUS_GOOD;
      case kOptTlX: *static_cast<SANE_Word*>(value) = s->tlX; return SANE_STATUS_GOOD;
      case kOptTlY: *static_cast<SANE_Word*>(value) = s->tlY; return SANE_STATUS_GOOD;
      case kOptBrX: *static_cast<SANE_Word*>(value) = s->brX; return SANE_STATUS_GOOD;
      case kOptBrY: *static_cast<SANE_Word*>(value) = s->brY; return SANE_STATUS_GOOD;
      case kOptButton1:
      case kOptButton2:
      case kOptButton3:
      case kOptButtonUp:
      case kOptButtonDown:
        return ReadButton(s, static_cast<Option>(option), static_cast<SANE_Bool*>(value));
      default: return SANE_STATUS_INVAL;
    }
  }
  if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_UNSUPPORTED;
  // Turns away the option count and the buttons, whose descriptors lack this flag, before the
  // value is interpreted.
  if (!(d.cap & SANE_CAP_SOFT_SELECT)) return SANE_STATUS_INVAL;

  const SANE_Word word = *static_cast<SANE_Word*>(value);
  switch (option) {
    case kOptMode: {
      const char* text = static_cast<const char*>(value);
      // The match is exact, including case. What is stored is the text from kModes, which fits the
      // buffer and is what RequestOf compares against.
      for (const SANE_String_Const* m = kModes; *m != nullptr; ++m) {
        if (std::strcmp(text, *m) == 0) {
          std::snprintf(s->mode, sizeof s->mode, "%s", *m);
          if (info != nullptr) *info = SANE_INFO_RELOAD_PARAMS;
          return SANE_STATUS_GOOD;
        }
      }
      return SANE_STATUS_INVAL;
    }
    case kOptResolution:
      // Limits are inclusive, so 10 and 1200 are accepted. Values outside are refused rather than
      // moved to the nearest limit, and the old setting stays.
      if (word < kResolutionRange.min || word > kResolutionRange.max) return SANE_STATUS_INVAL;
      s->resolution = word;
      break;
    case kOptDepth:
      if (word != 8 && word != 16) return SANE_STATUS_INVAL;
      s->depth = word;
      break;
    case kOptPreview:
      if (word != SANE_TRUE && word != SANE_FALSE) return SANE_STATUS_INVAL;
      s->preview = word;
      break;
    case kOptTlX:
    case kOptBrX:
      if (word < kXRange.min || word > kXRange.max) return SANE_STATUS_INVAL;
      (option == kOptTlX ? s->tlX : s->brX) = word;
      break;
    case kOptTlY:
    case kOptBrY:
      if (word < kYRange.min || word > kYRange.max) return SANE_STATUS_INVAL;
      (option == kOptTlY ? s->tlY : s->brY) = word;
      break;
    default: return SANE_STATUS_INVAL;
  }
  // Each setting that gets here feeds the scan request, so the frontend is told to fetch the
  // parameters again, even if the value was the same as before.
  if (info != nullptr) *info = SANE_INFO_RELOAD_PARAMS;
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr || params == nullptr) return SANE_STATUS_INVAL;
  // During a scan these are the figures StartScan delivered, which match the bytes being read.
  // Otherwise they are worked out from the current options without starting anything, and the
  // parameter block built along the way is discarded.
  host::ScanGeometry g = s->geometry;
  if (!s->scanning) {
    ScanParameterBlock block;
    std::string error;
    if (!host::BuildScanParameters(RequestOf(s), &block, &g, &error)) return SANE_STATUS_INVAL;
  }
  params->format = g.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  // All channels come in a single frame, so a colour scan needs no further passes.
  params->last_frame = SANE_TRUE;
  params->bytes_per_line = static_cast<SANE_Int>(g.bytesPerLine);
  params->pixels_per_line = static_cast<SANE_Int>(g.pixelsPerLine);
  params->lines = static_cast<SANE_Int>(g.lines);
  params->depth = static_cast<SANE_Int>(g.bitsPerSample);
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_start(SANE_Handle handle) {
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr) return SANE_STATUS_INVAL;
  if (s->scanning) return SANE_STATUS_DEVICE_BUSY;
  std::string error;
  if (!s->session.IsOpen()) {
    // A device that failed mid-scan is reopened for the next page.
    if (!s->session.Open(s->session.Address(), &error)) {
      std::fprintf(stderr, "zelto: %s\n", error.c_str());
      return SANE_STATUS_IO_ERROR;
    }
  }
  if (!s->session.StartScan(RequestOf(s), &s->geometry, &error)) {
    std::fprintf(stderr, "zelto: %s\n", error.c_str());
    // Closing here makes the next start open the device afresh instead of continuing with a
    // session whose scan setup failed.
    s->session.Close();
    return SANE_STATUS_IO_ERROR;
  }
  // Set only once the scan has started, since it unlocks reading and blocks option changes. The
  // empty buffer and zero offset below make the first read fetch lines, and bytes left from an
  // earlier page cannot leak into this one.
  s->scanning = true;
  s->cancelled = false;
  s->linesRead = 0;
  s->outBuffer.clear();
  s->outPos = 0;
  return SANE_STATUS_GOOD;
}

// Hands out buffered bytes and refills the buffer only when it is used up, so a call never spans
// two chunks and may return less than maxLength before the end. The length is zeroed first, so the
// error and end returns report no data.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength,
                                              SANE_Int* length) {
  Scanner* s = static_cast<Scanner*>(handle);
  if (length != nullptr) *length = 0;
  if (s == nullptr || data == nullptr || length == nullptr || maxLength < 0) return SANE_STATUS_INVAL;
  if (s->cancelled) {
    // Cleared as it is reported: the first read after a cancel returns CANCELLED, and later ones
    // return EOF until a new start.
    s->cancelled = false;
    return SANE_STATUS_CANCELLED;
  }
  if (!s->scanning) return SANE_STATUS_EOF;
  if (s->outPos >= s->outBuffer.size()) {
    // Reached only when the buffer is drained, so the last lines are delivered in full first. The
    // call after the final bytes stops the scan and reports the end.
    if (s->linesRead >= s->geometry.lines) {
      s->session.StopScan();
      s->scanning = false;
      return SANE_STATUS_EOF;
    }
    // Takes as many whole lines as fit in 1 MiB, but at least one and no more than remain. At 7650
    // bytes a line that is 1048576 / 7650 = 137 lines, or 1048050 bytes. The inner maximum
    // prevents a division by zero, and the outer one keeps very wide lines moving one at a time.
    const uint32_t chunk =
        std::min<uint32_t>(s->geometry.lines - s->linesRead,
                           std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(1, s->geometry.bytesPerLine)));
    // Widening to size_t before multiplying keeps the product from wrapping at 32 bits where
    // size_t is wider.
    s->lineBuffer.resize(size_t{s->geometry.bytesPerLine} * chunk);
    std::string error;
    if (!s->session.ReadLines(s->lineBuffer.data(), chunk, &error)) {
      std::fprintf(stderr, "zelto: %s\n", error.c_str());
      // The scan ends here, so a further read gives EOF. The handle stays valid, and the next
      // start reopens the device.
      s->session.Close();
      s->scanning = false;
      return SANE_STATUS_IO_ERROR;
    }
    s->outBuffer.resize(s->lineBuffer.size());
    host::ToStandardLines(s->geometry, true, s->lineBuffer.data(), chunk, s->outBuffer.data());
    s->outPos = 0;
    s->linesRead += chunk;
  }
  // With 1048050 bytes buffered and a maxLength of 32768, 31 calls return full pieces and the next
  // returns the remaining 32242. A maxLength of 0 succeeds with no bytes.
  const size_t n = std::min<size_t>(static_cast<size_t>(maxLength), s->outBuffer.size() - s->outPos);
  std::memcpy(data, s->outBuffer.data() + s->outPos, n);
  s->outPos += n;
  *length = static_cast<SANE_Int>(n);
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT void sane_zelto_cancel(SANE_Handle handle) {
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr) return;
  // Frontends also call cancel after a page has ended normally. Nothing is running then, so the
  // flag is not raised and the next read is not reported as cancelled.
  if (s->scanning) {
    s->session.StopScan();
    s->scanning = false;
    s->cancelled = true;
  }
  // Drops lines that were converted but not yet delivered.
  s->outBuffer.clear();
  s->outPos = 0;
}

// Reads fetch their lines within the call, so only blocking mode is accepted.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
  if (handle == nullptr) return SANE_STATUS_INVAL;
  return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

// Reads come from memory filled on demand, so there is no descriptor a frontend could wait on.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_get_select_fd(SANE_Handle, SANE_Int*) {
  return SANE_STATUS_UNSUPPORTED;
}
