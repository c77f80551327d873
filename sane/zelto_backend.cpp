// SANE backend "zelto": the Gryphon scanners through the ZeltoLD library.
//
// Devices are the built-in simulated scanner ("zelto:embedded") and the
// daemon endpoints that zelto.conf names or that its device directories
// hold (sane/config.h). The library keeps one driver state per process, so
// one device is open at a time, and every entry point runs under one lock.
// sane_cancel is the exception: SANE lets a frontend call it from a signal
// handler or another thread, so it only sets a flag and wakes a blocked
// sane_read, which then ends the scan.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <iterator>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sane/config.h"
#include "tools/trace/replay.h"
#include "sane/debug.h"
#include "sane/read_ahead.h"
#include "tools/hostlib/scan_session.h"

// C linkage keeps the names unmangled, so SANE's dll backend can look up the sane_zelto_ functions
// by name; the visibility keeps them exported even when the build hides symbols by default.
#define ZELTO_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zelto_sane::ReadAhead;

constexpr SANE_Int kBuild = 2;
// sane_open strips this when present, so "zelto:embedded" and "embedded" name the same device.
constexpr const char* kPrefix = "zelto:";

// The values are the option numbers frontends use and also the indexes into Scanner::options,
// kOptionTable and PendingPresses. The three number buttons must stay consecutive, since
// ReadButton computes their index from the library's code.
enum Option {
  kOptCount = 0,
  kOptModeGroup,
  kOptMode,
  kOptSource,
  kOptResolution,
  kOptDepth,
  kOptPreview,
  kOptGeometryGroup,
  kOptTlX,
  kOptTlY,
  kOptBrX,
  kOptBrY,
  kOptAdvancedGroup,
  kOptCompression,
  kOptSensorGroup,
  kOptButton1,
  kOptButton2,
  kOptButton3,
  kOptButtonUp,
  kOptButtonDown,
  kOptCountAll
};

// The closing nullptr ends the list both for frontends and for the search in sane_control_option.
const SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY,
                                    SANE_VALUE_SCAN_MODE_LINEART, nullptr};
const SANE_String_Const kSources[] = {SANE_I18N("Flatbed"), nullptr};
const SANE_Range kResolutionRange = {10, 1200, 1};
// A SANE word list starts with its length: two entries, 8 and 16.
const SANE_Word kDepthList[] = {2, 8, 16};
// Coordinates are SANE fixed-point millimetres, 65536 to the millimetre; the last 0 means no step
// between values.
const SANE_Range kXRange = {0, SANE_FIX(host::kBedWidthMm), 0};
// The library cannot deliver lines above the reachable top (its pre-load
// and colour alignment start every image a little below PixelTop 0).
const SANE_Range kYRange = {static_cast<SANE_Word>(std::ceil(host::ReachableTopMm() * (1 << SANE_FIXED_SCALE_SHIFT))),
                            SANE_FIX(host::kBedHeightMm), 0};
constexpr unsigned kPreviewResolution = 75;

std::mutex g_lock;  // every entry point but sane_cancel
// The three lists form a chain: g_devices points at strings owned by g_listed, and g_deviceList
// points at the elements of g_devices. They are therefore rebuilt together, and pointers handed to
// a frontend hold until the next BuildDeviceList or sane_exit.
std::vector<zelto_sane::ListedDevice> g_listed;
std::vector<SANE_Device> g_devices;
std::vector<const SANE_Device*> g_deviceList;

// The state behind the one open handle; the handle is this object's address. g_lock guards it,
// except for phase, cancelRequested and wake, which sane_cancel uses without the lock.
struct Scanner {
  std::string name;
  host::Session session;
  SANE_Option_Descriptor options[kOptCountAll];
  char mode[16] = SANE_VALUE_SCAN_MODE_COLOR;
  SANE_Int resolution = 300;
  SANE_Int depth = 8;
  SANE_Bool preview = SANE_FALSE;
  SANE_Bool compression = SANE_TRUE;
  // The default area is the largest one allowed. The top starts at kYRange.min rather than 0, and
  // that minimum is rounded up so that it does not fall above the reachable top.
  SANE_Fixed tlX = kXRange.min, tlY = kYRange.min, brX = kXRange.max, brY = kYRange.max;


  // The running scan.
  bool scanning = false;
  // Belongs to one scan: EndScan clears it, so the next scan starts out blocking.
  bool nonBlocking = false;
  host::ScanGeometry geometry;
  // What the page still owes the frontend. It must be 0 when the stream ends, otherwise sane_read
  // reports a failure.
  uint64_t bytesLeft = 0;
  ReadAhead reader;
  // Set by sane_cancel (possibly in a signal handler) while a scan starts or
  // runs: sane_start or the next sane_read ends the scan. The pipe wakes a
  // sane_read blocked on the data. A cancel while idle (frontends send one
  // after the last page) is not kept for the next scan.
  enum Phase { kIdle, kStarting, kScanning };
  // Separate from scanning, which stays false until sane_start has succeeded; the phase already
  // lets a cancel through while the scanner is starting.
  std::atomic<int> phase{kIdle};
  std::atomic<bool> cancelRequested{false};
  // wake[0] is polled and drained, wake[1] is written by sane_cancel. Both ends are non-blocking.
  int wake[2] = {-1, -1};
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "sane_cancel needs lock-free flags");

Scanner* g_open = nullptr;

// Presses seen on a scanner's panel and not yet read through their own
// option, per device name for the life of the backend: one read of the
// library's button status reports one button of a group and clears the
// press, and a poller such as scanbd closes and reopens the device between
// the actions of one poll (an up+down press is two pending presses).
using PendingPresses = std::array<bool, kOptCountAll>;
std::map<std::string, PendingPresses> g_pending;

// A name met for the first time gets an entry with every press false, because operator[]
// value-initialises the array.
PendingPresses& PendingOf(const Scanner* s) { return g_pending[s->name]; }

// Reads zelto.conf and searches for devices anew on each call. The caller must hold g_lock.
void BuildDeviceList() {
  g_listed = zelto_sane::ListConfiguredDevices(zelto_sane::ReadConfig());
  g_devices.clear();
  g_deviceList.clear();
  for (const auto& d : g_listed) {
    // The c_str pointers stay good because g_listed is complete before this loop and is not
    // changed until the next rebuild.
    SANE_Device device{};
    device.name = d.name.c_str();  // SANE's dll backend adds "zelto:"
    device.vendor = "Gryphon";
    device.model = d.model.c_str();
    device.type = "flatbed scanner";
    g_devices.push_back(device);
  }
  // A loop of its own, since push_back may move the elements of g_devices; addresses are taken
  // only once it has stopped growing.
  for (const SANE_Device& d : g_devices) g_deviceList.push_back(&d);
  // The null ends the list for the frontend, so an empty result is still an array with one
  // element.
  g_deviceList.push_back(nullptr);
}

bool IsLineart(const Scanner* s) { return std::strcmp(s->mode, SANE_VALUE_SCAN_MODE_LINEART) == 0; }

// Line art has one bit per sample, so depth is switched off there, and sane_control_option then
// refuses to read or set it. The stored depth is kept and applies again when the mode goes back to
// Gray or Color. Call this after each change of mode.
void UpdateActive(Scanner* s) {
  auto& depth = s->options[kOptDepth];
  if (IsLineart(s)) {
    depth.cap |= SANE_CAP_INACTIVE;
  } else {
    depth.cap &= ~SANE_CAP_INACTIVE;
  }
}

// The options' descriptors, one row each in the order of Option; a frontend
// sets and reads kSoft options, and only reads the panel's sensors.
constexpr SANE_Int kSoft = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
// Without SANE_CAP_SOFT_SELECT, sane_control_option rejects any attempt to set these.
constexpr SANE_Int kSensor = SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED;

// A flat form of SANE_Option_Descriptor. The constraint is untyped because the descriptor holds a
// union; constraintType must match what the pointer refers to, as InitOptions casts by it alone.
struct OptionEntry {
  Option index;
  const char* name;
  const char* title;
  const char* desc;
  SANE_Value_Type type;
  SANE_Unit unit;
  SANE_Int size;  // 0: one word
  SANE_Int cap;
  SANE_Constraint_Type constraintType;
  const void* constraint;  // the string list, word list or range
};

// String sizes count the terminating NUL and tell the frontend how large a buffer to pass; the
// strcpy calls in sane_control_option rely on that room.
constexpr SANE_Int kModeSize = 16;
constexpr SANE_Int kSourceSize = 16;

const OptionEntry kOptionTable[] = {
    {kOptCount, "", SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE, 0,
     SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, nullptr},
    {kOptModeGroup, "", SANE_I18N("Scan Mode"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
     SANE_CONSTRAINT_NONE, nullptr},
    {kOptMode, SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
     SANE_UNIT_NONE, kModeSize, kSoft, SANE_CONSTRAINT_STRING_LIST, kModes},
    {kOptSource, SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE,
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSourceSize, kSoft, SANE_CONSTRAINT_STRING_LIST, kSources},
    {kOptResolution, SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
     SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, 0, kSoft, SANE_CONSTRAINT_RANGE,
     &kResolutionRange},
    {kOptDepth, SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH, SANE_DESC_BIT_DEPTH, SANE_TYPE_INT,
     SANE_UNIT_BIT, 0, kSoft, SANE_CONSTRAINT_WORD_LIST, kDepthList},
    {kOptPreview, SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW, SANE_DESC_PREVIEW, SANE_TYPE_BOOL,
     SANE_UNIT_NONE, 0, kSoft, SANE_CONSTRAINT_NONE, nullptr},
    {kOptGeometryGroup, "", SANE_I18N("Geometry"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
     SANE_CONSTRAINT_NONE, nullptr},
    {kOptTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, SANE_TYPE_FIXED,
     SANE_UNIT_MM, 0, kSoft, SANE_CONSTRAINT_RANGE, &kXRange},
    {kOptTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, SANE_TYPE_FIXED,
     SANE_UNIT_MM, 0, kSoft, SANE_CONSTRAINT_RANGE, &kYRange},
    {kOptBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, SANE_TYPE_FIXED,
     SANE_UNIT_MM, 0, kSoft, SANE_CONSTRAINT_RANGE, &kXRange},
    {kOptBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, SANE_TYPE_FIXED,
     SANE_UNIT_MM, 0, kSoft, SANE_CONSTRAINT_RANGE, &kYRange},
    {kOptAdvancedGroup, "", SANE_I18N("Advanced"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
     SANE_CONSTRAINT_NONE, nullptr},
    {kOptCompression, "compression", SANE_I18N("Compressed transfer"),
     SANE_I18N("Move the image from the scanner in the lossless compressed form (fewer bytes on "
               "the link; line art is never compressed)"),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, 0, kSoft | SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE, nullptr},
    {kOptSensorGroup, "", SANE_I18N("Sensors"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
     SANE_CONSTRAINT_NONE, nullptr},
    {kOptButton1, "button-1", SANE_I18N("Button 1"), SANE_I18N("Front panel number button 1"),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, 0, kSensor, SANE_CONSTRAINT_NONE, nullptr},
    {kOptButton2, "button-2", SANE_I18N("Button 2"), SANE_I18N("Front panel number button 2"),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, 0, kSensor, SANE_CONSTRAINT_NONE, nullptr},
    {kOptButton3, "button-3", SANE_I18N("Button 3"), SANE_I18N("Front panel number button 3"),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, 0, kSensor, SANE_CONSTRAINT_NONE, nullptr},
    {kOptButtonUp, "button-up", SANE_I18N("Up button"), SANE_I18N("Front panel up button"),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, 0, kSensor, SANE_CONSTRAINT_NONE, nullptr},
    {kOptButtonDown, "button-down", SANE_I18N("Down button"), SANE_I18N("Front panel down button"),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, 0, kSensor, SANE_CONSTRAINT_NONE, nullptr},
};
// This catches a missing row but not two swapped ones; the assert in InitOptions checks the order.
static_assert(std::size(kOptionTable) == kOptCountAll, "one row per option");

void InitOptions(Scanner* s) {
  static_assert(sizeof s->mode == kModeSize, "the mode buffer is the option's size");
  for (size_t i = 0; i < std::size(kOptionTable); ++i) {
    const OptionEntry& entry = kOptionTable[i];
    // A row out of place would give an option another one's descriptor. The check is gone in
    // builds with NDEBUG.
    assert(entry.index == static_cast<Option>(i));
    SANE_Option_Descriptor& o = s->options[entry.index];
    o = SANE_Option_Descriptor{};
    o.name = entry.name;
    o.title = entry.title;
    o.desc = entry.desc;
    o.type = entry.type;
    o.unit = entry.unit;
    // A group has size 0, a string its buffer size from the table, and everything else one
    // SANE_Word.
    o.size = entry.type == SANE_TYPE_GROUP ? 0 : entry.size != 0 ? entry.size : SANE_Int{sizeof(SANE_Word)};
    o.cap = entry.cap;
    o.constraint_type = entry.constraintType;
    switch (entry.constraintType) {
      case SANE_CONSTRAINT_STRING_LIST:
        o.constraint.string_list = static_cast<const SANE_String_Const*>(entry.constraint);
        break;
      case SANE_CONSTRAINT_WORD_LIST:
        o.constraint.word_list = static_cast<const SANE_Word*>(entry.constraint);
        break;
      case SANE_CONSTRAINT_RANGE: o.constraint.range = static_cast<const SANE_Range*>(entry.constraint); break;
      case SANE_CONSTRAINT_NONE: break;
    }
  }
  // Must follow the loop, which has just overwritten the depth option's capabilities with the
  // table's.
  UpdateActive(s);
}

// Builds the library's request from the options alone. Both GeometryOf and sane_start use it, so
// the size check and the scan work from the same area, mode and resolution.
host::ScanRequest RequestOf(const Scanner* s) {
  host::ScanRequest r;
  if (std::strcmp(s->mode, SANE_VALUE_SCAN_MODE_GRAY) == 0) {
    r.mode = host::ScanModeKind::Gray;
  } else if (IsLineart(s)) {
    r.mode = host::ScanModeKind::Lineart;
  } else {
    r.mode = host::ScanModeKind::Color;
  }
  // Preview overrides resolution and depth only in the request: with 300 dpi and 16 bit stored, a
  // preview asks for 75 dpi and 8 bit, and the stored values return once preview is off.
  r.resolution = s->preview ? kPreviewResolution : static_cast<unsigned>(s->resolution);
  r.depth = s->preview ? 8 : static_cast<unsigned>(s->depth);
  // The corners may come in either order, as frontends set them one at a time: tl-x 100 and br-x
  // 20 give left 20 and width 80.
  const double x0 = SANE_UNFIX(std::min(s->tlX, s->brX)), x1 = SANE_UNFIX(std::max(s->tlX, s->brX));
  const double y0 = SANE_UNFIX(std::min(s->tlY, s->brY)), y1 = SANE_UNFIX(std::max(s->tlY, s->brY));
  r.leftMm = x0;
  r.topMm = y0;
  r.widthMm = x1 - x0;
  r.heightMm = y1 - y0;
  r.compression = s->compression == SANE_TRUE;
  // An RGB frame in SANE carries red, green, blue in that order.
  r.redFirst = true;
  return r;
}

// The image the options describe, or false with a message in SANE's terms.
bool GeometryOf(const Scanner* s, host::ScanGeometry* g, std::string* why) {
  // Sorting the corners has made both extents zero or more, so only equal corners are caught here.
  // An empty width is reported before an empty height.
  const host::ScanRequest r = RequestOf(s);
  if (r.widthMm <= 0 || r.heightMm <= 0) {
    *why = r.widthMm <= 0 ? "the scan area is empty: br-x equals tl-x"
                          : "the scan area is empty: br-y equals tl-y";
    return false;
  }
  // Needed for the call but dropped afterwards; callers want only the geometry and the verdict.
  ScanParameterBlock block;
  std::string error;
  if (!host::BuildScanParameters(r, &block, g, &error)) {
    // The options' ranges keep every other fault out; what is left is an
    // area too small for one pixel or line at this resolution.
    *why = "the scan area (tl-x, tl-y, br-x, br-y) is smaller than one pixel at this resolution";
    return false;
  }
  return true;
}

// Reads a sensor: the library's status is taken into the presses still
// pending, and the option hands out (and clears) only its own.
SANE_Status ReadButton(Scanner* s, Option option, SANE_Bool* value) {
  // A reference into g_pending, so the changes below outlive this handle. On a failed read the
  // presses already pending stay as they were.
  PendingPresses& pressed = PendingOf(s);
  if (!s->scanning) {
    uint32_t code = 0;
    if (option == kOptButtonUp || option == kOptButtonDown) {
      if (!LD_GetLCDUpDnBtnStatus(&code)) {
        DBG(0, "reading the up/down buttons failed: %s", host::LastLibraryError().c_str());
        return SANE_STATUS_IO_ERROR;
      }
      // Code 3 means both buttons. If button-up is read first, it returns true and leaves down
      // pending, so the later read of button-down still sees it even when the library no longer
      // reports a press.
      if (code == 1 || code == 3) pressed[kOptButtonUp] = true;
      if (code == 2 || code == 3) pressed[kOptButtonDown] = true;
    } else {
      if (!LD_GetNumBtnStatus(&code)) {
        DBG(0, "reading the number buttons failed: %s", host::LastLibraryError().c_str());
        return SANE_STATUS_IO_ERROR;
      }
      // Codes 1 to 3 map to consecutive options, so 2 becomes kOptButton2; other values add no
      // press.
      if (code >= 1 && code <= 3) pressed[kOptButton1 + code - 1] = true;
    }
  }
  // During a scan the panel is not read (the scan owns the library), and
  // presses seen before are kept.
  *value = pressed[option] ? SANE_TRUE : SANE_FALSE;
  // A press is handed out once: the next read gives false unless the button was pressed again.
  pressed[option] = false;
  return SANE_STATUS_GOOD;
}

// Sets a coordinate, clamped to the bed; a clamped value is written back
// into the caller's buffer, as SANE_INFO_INEXACT asks.
SANE_Status SetCoordinate(SANE_Fixed* target, SANE_Word* value, const SANE_Range& range, const char* name,
                          SANE_Int* info) {
  // Each corner is clamped on its own and not compared with the opposite one; RequestOf puts them
  // in order.
  const SANE_Word word = *value;
  const SANE_Word clamped = std::clamp(word, range.min, range.max);
  if (clamped != word) {
    DBG(3, "%s %.3f mm is off the bed: %.3f mm", name, SANE_UNFIX(word), SANE_UNFIX(clamped));
    // Or-ed in, so the caller's SANE_INFO_RELOAD_PARAMS is kept.
    if (info != nullptr) *info |= SANE_INFO_INEXACT;
    *value = clamped;
  }
  *target = clamped;
  DBG(3, "option %s = %.3f mm", name, SANE_UNFIX(clamped));
  return SANE_STATUS_GOOD;
}

// Ends the running scan: the read-ahead first (it owns the library while it
// runs), then the library's scan.
void EndScan(Scanner* s) {
  // Idle comes first: a sane_cancel that begins after this returns early and cannot set the flag
  // again once it is cleared.
  s->phase = Scanner::kIdle;
  s->cancelRequested = false;
  char drain[64];
  // A byte left in the pipe would wake the first poll of the next scan for nothing. The read end
  // is non-blocking, so the loop ends when the pipe is empty.
  while (::read(s->wake[0], drain, sizeof drain) > 0) {
  }
  // The function can be called in any state. When sane_start fails, scanning is still false and
  // only the phase, flag and pipe are reset, so those paths call StopScan themselves where the
  // library had started.
  if (!s->scanning) return;
  s->reader.Stop();
  s->session.StopScan();
  s->scanning = false;
  s->nonBlocking = false;
}

// A failed open in SANE's terms: in use elsewhere (a daemon or a claimed USB
// interface), refused to this user, or a device fault.
SANE_Status OpenFailureStatus(const host::Session& session) {
  // Busy is tested first and wins if both are set.
  if (session.busy()) return SANE_STATUS_DEVICE_BUSY;
  if (session.accessDenied()) return SANE_STATUS_ACCESS_DENIED;
  return SANE_STATUS_IO_ERROR;
}

// Deletes the object but leaves g_open alone, so callers must clear it. The scan ends before the
// session closes, because the reader thread uses the session, and the pipe is closed after EndScan
// has drained it.
void DestroyScanner(Scanner* s) {
  EndScan(s);
  s->session.Close();
  if (const trace::Replay* replay = s->session.CurrentReplay()) {
    // A replay that differed from its recording is logged at level 0, one that matched only at
    // level 2.
    DBG(replay->Differences().empty() ? 2 : 0, "%s", replay->Summary().c_str());
  }
  for (int& fd : s->wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  delete s;
}

}  // namespace

// The authorisation callback is ignored, and version may be null.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_init(SANE_Int* version, SANE_Auth_Callback) {
  std::lock_guard<std::mutex> lock(g_lock);
  zelto_sane::InitDebug();
  DBG(2, "sane_init: backend zelto build %d", kBuild);
  if (version != nullptr) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, kBuild);
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT void sane_zelto_exit(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  // A frontend may exit without closing its device; the scan is then stopped and the session
  // closed here.
  if (g_open != nullptr) DestroyScanner(g_open);
  g_open = nullptr;
  g_devices.clear();
  g_deviceList.clear();
  g_listed.clear();
  // Pending presses survive sane_close on purpose and are dropped only here.
  g_pending.clear();
}

// The second argument, SANE's local-only flag, has no effect. Each call searches again and
// replaces the list returned before.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_get_devices(const SANE_Device*** list, SANE_Bool) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (list == nullptr) return SANE_STATUS_INVAL;
  BuildDeviceList();
  *list = g_deviceList.data();
  return SANE_STATUS_GOOD;
}

// Everything that can be refused without the device (name, second open, replay) is checked before
// the session opens. The Scanner belongs to a unique_ptr until the end, so early returns free it.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_open(SANE_String_Const name, SANE_Handle* handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (handle == nullptr) return SANE_STATUS_INVAL;
  std::string device = name != nullptr ? name : "";
  // rfind from position 0 is a starts-with test. Behind SANE's dll backend the prefix is already
  // gone.
  if (device.rfind(kPrefix, 0) == 0) device.erase(0, std::strlen(kPrefix));
  if (device.empty()) {
    // SANE's "first device": the first one listed.
    BuildDeviceList();
    // With nothing listed, the built-in scanner is tried.
    device = g_listed.empty() ? "embedded" : g_listed.front().name;
  }
  if (g_open != nullptr) {
    // The library is one instance: one open scanner per process.
    DBG(1, "sane_open %s: %s is open already", device.c_str(), g_open->name.c_str());
    return SANE_STATUS_DEVICE_BUSY;
  }
  host::DeviceAddress address;
  std::string error;
  if (!host::ParseDeviceName(device, &address, &error)) {
    DBG(0, "sane_open: %s", error.c_str());
    return SANE_STATUS_INVAL;
  }
  // Read again at each open, so a changed trace or replay line applies without restarting the
  // frontend.
  const zelto_sane::Config config = zelto_sane::ReadConfig();
  if (address.kind == host::DeviceKind::Replay && !config.replay) {
    DBG(0, "sane_open %s: replay devices are off; put 'replay on' into zelto.conf to use them", device.c_str());
    return SANE_STATUS_INVAL;
  }
  auto scanner = std::make_unique<Scanner>();
  scanner->name = device;
  {
    // ZELTO_TRACE, else the configuration's trace line.
    std::string problem;
    host::TraceSettings trace = host::TraceFromEnvironment(&problem);
    if (!problem.empty()) DBG(0, "%s", problem.c_str());
    // The settings are replaced as a whole: a path from the environment also brings its own limit,
    // and the configuration's limit is then not used.
    if (trace.path.empty()) trace = config.trace;
    trace.application = "libsane-zelto";
    // Set before Open, so tracing is configured when the session first reaches the device.
    scanner->session.SetTrace(trace);
  }
  InitOptions(scanner.get());
  // Non-blocking, so neither sane_cancel's write nor EndScan's drain can hang; close-on-exec keeps
  // the pipe out of programs the frontend starts.
  if (::pipe2(scanner->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    DBG(0, "sane_open: cannot create a pipe: %s", std::strerror(errno));
    return SANE_STATUS_NO_MEM;
  }
  if (!scanner->session.Open(address, &error)) {
    const bool busy = scanner->session.busy();
    DBG(busy ? 1 : 0, "sane_open %s: %s", device.c_str(), error.c_str());
    // Closed by hand, as Scanner has no destructor that does it. The status below is worked out
    // from the session before the unique_ptr destroys it.
    for (int fd : scanner->wake) ::close(fd);
    return OpenFailureStatus(scanner->session);
  }
  DBG(2, "sane_open: %s opened", device.c_str());
  // Ownership passes to g_open, and DestroyScanner deletes the object later.
  g_open = scanner.release();
  *handle = g_open;
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT void sane_zelto_close(SANE_Handle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  // The handle is only compared, not dereferenced, until it is known to be the open one; a stale
  // handle is ignored.
  if (s == nullptr || s != g_open) return;
  DBG(2, "sane_close: %s", s->name.c_str());
  DestroyScanner(s);
  g_open = nullptr;
}

ZELTO_SANE_EXPORT const SANE_Option_Descriptor* sane_zelto_get_option_descriptor(SANE_Handle handle,
                                                                                 SANE_Int option) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr || s != g_open || option < 0 || option >= kOptCountAll) return nullptr;
  // Points into the Scanner, so it is valid until sane_close. UpdateActive changes the depth entry
  // in place.
  return &s->options[option];
}

// Both reading and setting pass the same checks first. On an early failure info stays 0, and the
// collected flags are written only at the end of a successful set.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_control_option(SANE_Handle handle, SANE_Int option,
                                                        SANE_Action action, void* value,
                                                        SANE_Int* info) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  if (info != nullptr) *info = 0;
  if (s == nullptr || s != g_open || option < 0 || option >= kOptCountAll) return SANE_STATUS_INVAL;
  const SANE_Option_Descriptor& d = s->options[option];
  if (d.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
  if (action != SANE_ACTION_GET_VALUE && action != SANE_ACTION_SET_VALUE) {
    return SANE_STATUS_UNSUPPORTED;  // no option has an automatic value
  }
  if (value == nullptr) return SANE_STATUS_INVAL;
  if (d.cap & SANE_CAP_INACTIVE) return SANE_STATUS_INVAL;

  if (action == SANE_ACTION_GET_VALUE) {
    auto word = static_cast<SANE_Word*>(value);
    switch (option) {
      // The count covers the groups and this option itself: 20.
      case kOptCount: *word = kOptCountAll; return SANE_STATUS_GOOD;
      case kOptMode: std::strcpy(static_cast<char*>(value), s->mode); return SANE_STATUS_GOOD;
      case kOptSource: std::strcpy(static_cast<char*>(value), kSources[0]); return SANE_STATUS_GOOD;
      case kOptResolution: *word = s->resolution; return SANE_STATUS_GOOD;
      case kOptDepth: *word = s->depth; return SANE_STATUS_GOOD;
      case kOptPreview: *word = s->preview; return SANE_STATUS_GOOD;
      case kOptTlX: *word = s->tlX; return SANE_STATUS_GOOD;
      case kOptTlY: *word = s->tlY; return SANE_STATUS_GOOD;
      case kOptBrX: *word = s->brX; return SANE_STATUS_GOOD;
      case kOptBrY: *word = s->brY; return SANE_STATUS_GOOD;
      case kOptCompression: *word = s->compression; return SANE_STATUS_GOOD;
      case kOptButton1:
      case kOptButton2:
      case kOptButton3:
      case kOptButtonUp:
      case kOptButtonDown:
        // The only read that may reach the device, and so the only one that can fail with an I/O
        // error.
        return ReadButton(s, static_cast<Option>(option), static_cast<SANE_Bool*>(value));
      default: return SANE_STATUS_INVAL;
    }
  }
  // Turns away the option count and the panel's buttons, which can only be read.
  if (!(d.cap & SANE_CAP_SOFT_SELECT)) return SANE_STATUS_INVAL;
  // Options are frozen from a successful sane_start until EndScan, so they keep describing the
  // page being read.
  if (s->scanning) return SANE_STATUS_DEVICE_BUSY;

  const SANE_Word word = *static_cast<SANE_Word*>(value);
  // Assumes that the image size or format changes; the source and compression cases take this
  // back.
  SANE_Int changed = SANE_INFO_RELOAD_PARAMS;
  SANE_Status status = SANE_STATUS_GOOD;
  switch (option) {
    case kOptMode: {
      // Any case of a listed mode ("gray"); the listed spelling is what is
      // kept and written back.
      char* text = static_cast<char*>(value);
      // The search ends at a match or at the list's nullptr, and compares at most kModeSize
      // characters of the caller's text.
      const SANE_String_Const* m = kModes;
      while (*m != nullptr && strncasecmp(text, *m, kModeSize) != 0) ++m;
      if (*m == nullptr) {
        DBG(1, "option mode: '%.*s' is not one of Color, Gray, Lineart", kModeSize, text);
        return SANE_STATUS_INVAL;
      }
      // "gray" is accepted and rewritten as "Gray". A match that ignores case has the same length,
      // so the copy fits the caller's buffer.
      if (std::strcmp(text, *m) != 0) {
        std::strcpy(text, *m);
        changed |= SANE_INFO_INEXACT;
      }
      // Taken before the mode is overwritten. Color to Gray leaves the options alone, while Gray
      // to Lineart hides depth and makes the frontend reload the descriptors.
      const bool wasLineart = IsLineart(s);
      std::snprintf(s->mode, sizeof s->mode, "%s", *m);
      UpdateActive(s);
      if (wasLineart != IsLineart(s)) changed |= SANE_INFO_RELOAD_OPTIONS;
      DBG(3, "option mode = %s", s->mode);
      break;
    }
    case kOptSource:
      if (strncasecmp(static_cast<const char*>(value), kSources[0], kSourceSize) != 0) {
        DBG(1, "option source: only Flatbed");
        return SANE_STATUS_INVAL;
      }
      // There is one source and nothing to store, so the parameters cannot change.
      changed = 0;
      if (std::strcmp(static_cast<const char*>(value), kSources[0]) != 0) {
        std::strcpy(static_cast<char*>(value), kSources[0]);
        changed = SANE_INFO_INEXACT;
      }
      break;
    case kOptResolution:
      // Unlike a coordinate, a resolution out of range is refused, not clamped.
      if (word < kResolutionRange.min || word > kResolutionRange.max) {
        DBG(1, "option resolution: %d is outside 10..1200", word);
        return SANE_STATUS_INVAL;
      }
      s->resolution = word;
      DBG(3, "option resolution = %d", word);
      break;
    case kOptDepth:
      if (word != 8 && word != 16) {
        DBG(1, "option depth: %d is not 8 or 16", word);
        return SANE_STATUS_INVAL;
      }
      s->depth = word;
      DBG(3, "option depth = %d", word);
      break;
    case kOptPreview:
    case kOptCompression:
      if (word != SANE_TRUE && word != SANE_FALSE) return SANE_STATUS_INVAL;
      (option == kOptPreview ? s->preview : s->compression) = word;
      DBG(3, "option %s = %s", d.name, word ? "yes" : "no");
      // Compression is lossless and affects only the transfer, so the image parameters stay the
      // same.
      if (option == kOptCompression) changed = 0;
      break;
    case kOptTlX: status = SetCoordinate(&s->tlX, static_cast<SANE_Word*>(value), kXRange, d.name, &changed); break;
    case kOptBrX: status = SetCoordinate(&s->brX, static_cast<SANE_Word*>(value), kXRange, d.name, &changed); break;
    case kOptTlY: status = SetCoordinate(&s->tlY, static_cast<SANE_Word*>(value), kYRange, d.name, &changed); break;
    case kOptBrY: status = SetCoordinate(&s->brY, static_cast<SANE_Word*>(value), kYRange, d.name, &changed); break;
    default: return SANE_STATUS_INVAL;
  }
  if (info != nullptr) *info = changed;
  return status;
}

// During a scan this reports the geometry the library returned; otherwise it estimates from the
// current options.
ZELTO_SANE_EXPORT SANE_Status sane_zelto_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr || s != g_open || params == nullptr) return SANE_STATUS_INVAL;
  host::ScanGeometry g = s->geometry;
  if (!s->scanning) {
    std::string why;
    g = host::ScanGeometry{};
    // Format and depth are filled in first, so they are right even when GeometryOf fails and the
    // sizes cannot be worked out.
    g.channels = std::strcmp(s->mode, SANE_VALUE_SCAN_MODE_COLOR) == 0 ? 3 : 1;
    g.bitsPerSample = IsLineart(s) ? 1 : static_cast<unsigned>(s->preview ? 8 : s->depth);
    // An empty area is an estimate of nothing; sane_start refuses it.
    host::ScanGeometry full;
    if (GeometryOf(s, &full, &why)) g = full;
  }
  // All three colours travel in one frame, hence last_frame is set for every scan.
  params->format = g.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  params->last_frame = SANE_TRUE;
  params->bytes_per_line = static_cast<SANE_Int>(g.bytesPerLine);
  params->pixels_per_line = static_cast<SANE_Int>(g.pixelsPerLine);
  params->lines = static_cast<SANE_Int>(g.lines);
  params->depth = static_cast<SANE_Int>(g.bitsPerSample);
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_start(SANE_Handle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  if (s == nullptr || s != g_open) return SANE_STATUS_INVAL;
  EndScan(s);  // a page the frontend did not read to the end
  // Must come after EndScan, which resets the phase. From here on a cancel is recorded, and it is
  // looked at once StartScan has returned.
  s->phase = Scanner::kStarting;

  host::ScanGeometry expected;
  std::string error;
  // Checked ahead of the device, so a bad area gives SANE_STATUS_INVAL instead of an I/O error
  // from a failed start.
  if (!GeometryOf(s, &expected, &error)) {
    DBG(0, "sane_start: %s", error.c_str());
    EndScan(s);
    return SANE_STATUS_INVAL;
  }
  const host::ScanRequest request = RequestOf(s);
  DBG(2, "sane_start: %s %u dpi, %u-bit, tl (%.2f, %.2f) mm, %.2f x %.2f mm, compression %s",
      s->mode, request.resolution, request.depth, request.leftMm, request.topMm, request.widthMm,
      request.heightMm, request.compression ? "on" : "off");
  if (!s->session.IsOpen()) {
    // A device that failed mid-scan is reopened for the next page.
    if (!s->session.Open(s->session.Address(), &error)) {
      DBG(0, "sane_start: %s", error.c_str());
      EndScan(s);
      return OpenFailureStatus(s->session);
    }
  }
  if (!s->session.StartScan(request, &s->geometry, &error)) {
    DBG(0, "sane_start: %s", error.c_str());
    // Closing makes the next sane_start take the reopening path above.
    s->session.Close();
    EndScan(s);
    return SANE_STATUS_IO_ERROR;
  }
  if (s->cancelRequested) {
    // Cancelled while the scanner calibrated and started.
    DBG(2, "sane_start: cancelled");
    // Called directly because scanning is still false and EndScan would skip it. The reader thread
    // does not exist yet, so this thread may use the library.
    s->session.StopScan();
    EndScan(s);
    return SANE_STATUS_CANCELLED;
  }
  if (!s->reader.Start(&s->session, s->geometry, &error)) {
    DBG(0, "sane_start: %s", error.c_str());
    s->session.StopScan();
    EndScan(s);
    return SANE_STATUS_NO_MEM;
  }
  DBG(2, "sane_start: %u x %u pixels, %u bytes a line (library: %u lines and %u pixels dropped)",
      s->geometry.pixelsPerLine, s->geometry.lines, s->geometry.bytesPerLine, s->geometry.skipLines,
      s->geometry.skipPixels);
  // Set only when both the library and the reader are running; from now on EndScan stops both.
  s->scanning = true;
  // A cancel that came after the check above is not lost: its flag is still set, and the first
  // sane_read finds it.
  s->phase = Scanner::kScanning;
  // Widened before multiplying, so a large page cannot wrap at 32 bits. For example, 7650 bytes a
  // line and 3300 lines give 25245000.
  s->bytesLeft = uint64_t{s->geometry.bytesPerLine} * s->geometry.lines;
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength,
                                              SANE_Int* length) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  if (length != nullptr) *length = 0;
  if (s == nullptr || s != g_open || data == nullptr || length == nullptr || maxLength < 0) {
    return SANE_STATUS_INVAL;
  }
  // Tested before any data is taken, so a cancel wins over lines already waiting in the socket.
  if (s->cancelRequested) {
    DBG(2, "sane_read: cancelled");
    EndScan(s);
    return SANE_STATUS_CANCELLED;
  }
  // Covers reads after the page has ended, since EndScan has cleared scanning by then.
  if (!s->scanning) return SANE_STATUS_EOF;
  // Must not reach recv, where a result of 0 would be taken for the end of the stream.
  if (maxLength == 0) return SANE_STATUS_GOOD;
  for (;;) {
    // recv itself does not wait, because a cancel could not wake it there. Waiting is left to
    // poll, which also watches the pipe. A short result is passed on as it is.
    const ssize_t n = ::recv(s->reader.fd(), data, static_cast<size_t>(maxLength), MSG_DONTWAIT);
    if (n > 0) {
      *length = static_cast<SANE_Int>(n);
      // Bounded so the unsigned count cannot wrap: 120 bytes received with 100 left gives 0.
      s->bytesLeft -= std::min<uint64_t>(s->bytesLeft, static_cast<uint64_t>(n));
      return SANE_STATUS_GOOD;
    }
    // 0 means the thread closed its end; errno is looked at only for a negative result.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n < 0 && errno == EINTR) continue;
    // Success with a length of 0 tells a non-blocking frontend to try again later.
    if (s->nonBlocking) return SANE_STATUS_GOOD;  // nothing yet
    // There is no timeout: the wait ends with data, the end of the stream, a cancel's byte or a
    // signal.
    pollfd fds[2] = {{s->reader.fd(), POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    // The flag is tested, not the pipe, so a cancel from a signal handler that interrupted poll is
    // seen here as well.
    if (s->cancelRequested) {
      DBG(2, "sane_read: cancelled");
      EndScan(s);
      return SANE_STATUS_CANCELLED;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  // The stream ended: the whole page, or a failure.
  const bool complete = s->bytesLeft == 0;
  // The thread must have ended before Failed and Error are read, as it is the one that writes
  // them. EndScan stops the reader once more, which does nothing by then.
  s->reader.Stop();
  const bool failed = s->reader.Failed() || !complete;
  const std::string error = s->reader.Error();
  EndScan(s);
  // Missing bytes count as a failure even when the thread reported none; the log then says that
  // the image ended early.
  if (failed) {
    DBG(0, "sane_read: %s", error.empty() ? "the image ended early" : error.c_str());
    // The next sane_start reopens the device.
    s->session.Close();
    return SANE_STATUS_IO_ERROR;
  }
  DBG(2, "sane_read: page complete");
  // The end of this page; another page needs a new sane_start.
  return SANE_STATUS_EOF;
}

ZELTO_SANE_EXPORT void sane_zelto_cancel(SANE_Handle handle) {
  // Async-signal-safe: an atomic flag and a write to a pipe, nothing else.
  Scanner* s = static_cast<Scanner*>(handle);
  // The handle is not compared with g_open, because that needs g_lock: a blocked sane_read holds
  // it, and locking a mutex in a signal handler could deadlock.
  if (s == nullptr || s->phase.load() == Scanner::kIdle) return;
  // Stored before the byte is written, so a sane_read woken by the pipe finds the flag set.
  s->cancelRequested.store(true);
  // A signal handler must not change the errno of the code it interrupted, and write may do so.
  const int saved = errno;
  if (s->wake[1] >= 0) {
    // The result can be dropped: if the pipe is full, the bytes already in it wake the poll.
    const ssize_t ignored = ::write(s->wake[1], "c", 1);
    (void)ignored;
  }
  errno = saved;
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  // Accepted only during a scan, as SANE has it: the frontend calls this after sane_start, for
  // each scan anew.
  if (s == nullptr || s != g_open || !s->scanning) return SANE_STATUS_INVAL;
  s->nonBlocking = nonBlocking == SANE_TRUE;
  DBG(3, "sane_set_io_mode: %s", s->nonBlocking ? "non-blocking" : "blocking");
  return SANE_STATUS_GOOD;
}

ZELTO_SANE_EXPORT SANE_Status sane_zelto_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
  std::lock_guard<std::mutex> lock(g_lock);
  Scanner* s = static_cast<Scanner*>(handle);
  // The descriptor belongs to the reader and lasts only as long as the scan, so the frontend must
  // ask again after each sane_start and must not close it.
  if (s == nullptr || s != g_open || fd == nullptr || !s->scanning) return SANE_STATUS_INVAL;
  *fd = s->reader.fd();
  return SANE_STATUS_GOOD;
}
