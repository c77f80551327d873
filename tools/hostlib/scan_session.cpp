/*
 * Opens a scanner, calibrates it and reads scan lines through the LD_ library calls, and also
 * parses, prints and lists device names. Opening prepares a transport (a daemon socket, a USB
 * relay, a replay or an in-process simulator) and lends its handle to the library; for the vxd
 * kind it sets the platform's version and directory so that the library opens the device itself.
 * Starting a scan calibrates first if needed, computes the placement from the scanner's reference
 * line, and stores the resulting geometry. Reading then follows that geometry, putting white rows
 * first and cropping wider library lines. Closing stops the scan and switches the lamp off while
 * the scanner is still open, then releases descriptors and the scanner lock.
 */
#include "tools/hostlib/scan_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <utility>

#include "platform/host_choices.h"
#include "sim/simulated_scanner.h"
#include "tools/hostlib/scanner_lock.h"
#include "tools/trace/replay.h"
#include "tools/usb/usb_relay.h"

namespace host {

namespace {

// Socket file names inside the device directory, one for each access kind the daemon serves.
constexpr const char* kStillImageSocket = "ZeltoSTI";
constexpr const char* kPrivateCodeSocket = "ZeltoIoctl";
constexpr const char* kVxdSocket = "Zeltop.vxd";

// Kinds reached without a daemon socket give an empty name, so callers test the kind before they
// build a path from it.
const char* SocketName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::StillImage: return kStillImageSocket;
    case DeviceKind::PrivateCode: return kPrivateCodeSocket;
    case DeviceKind::Vxd: return kVxdSocket;
    case DeviceKind::Embedded:
    case DeviceKind::Usb:
    case DeviceKind::Replay: break;
  }
  return "";
}

// Both ParseDeviceName and DeviceName take their prefixes from here, which keeps a printed name
// readable as input for the socket kinds.
const char* KindPrefix(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Embedded: return "embedded";
    case DeviceKind::StillImage: return "still-image";
    case DeviceKind::PrivateCode: return "private-code";
    case DeviceKind::Vxd: return "vxd";
    case DeviceKind::Usb: return "usb";
    case DeviceKind::Replay: return "replay";
  }
  return "";
}

// An empty deviceDir stands for the default directory. Meaningful for the socket kinds; for the
// others the result is just the directory with a slash.
std::string EndpointPath(const DeviceAddress& address) {
  std::string dir = address.deviceDir.empty() ? DefaultDeviceDir() : address.deviceDir;
  return dir + "/" + SocketName(address.kind);
}

// When stat fails, errno keeps the reason and OpenDevice reads it. A path that exists but is no
// socket returns false without setting errno.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns a connected descriptor that the caller must close, or -1 with the message set.
int ConnectSocket(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, hence >= and not >. With the 108-byte sun_path of Linux
  // the longest usable path has 107 characters.
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "device path too long: " + path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return -1;
  }
  // The message is built before close(), which could overwrite the errno left by connect().
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "no scanner at " + path + ": " + std::strerror(errno) + " (is zelto-simd running?)";
    ::close(fd);
    return -1;
  }
  return fd;
}

// The user's ZELTO_OS_VERSION, parsed as the platform parses it.
bool EnvironmentOsVersion(platform::OsVersion* version, std::string* error) {
  // The value is echoed in the message with control characters replaced by '?' and cut to 40
  // bytes, so a stray setting can neither disturb the terminal nor flood it.
  const std::string name = platform::EnvironmentOsVersionName();
  if (platform::ParseOsVersionName(name.c_str(), version)) return true;
  std::string shown;
  for (char c : name) {
    if (shown.size() >= 40) break;
    shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  }
  *error = "ZELTO_OS_VERSION is set to '" + shown +
           "', which is not a Windows version this library knows (use win95, win98, nt4, "
           "win2k or win10, or unset it)";
  return false;
}

// Windows 98 and Windows 2000 or later are the systems on which the library
// takes the host's handle; Windows 95 opens the VxD itself and NT 4 is not
// supported.
bool LendsHandle(const platform::OsVersion& version) {
  // Windows 2000 reports 5.0 and NT 4 reports 4.0, so the major number decides here. On the other
  // line Windows 95 is 4.0 and Windows 98 is 4.10, so there the minor number decides.
  if (version.platformId == platform::kPlatformWin32Nt) return version.major >= 5;
  return version.platformId == platform::kPlatformWin32Windows &&
         (version.major > 4 || (version.major == 4 && version.minor > 0));
}

// True when a process listens on the socket at `path`. The connection is
// closed before any request, so it never takes the scanner.
bool Answers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a daemon whose backlog is full is alive (EAGAIN), and the
  // listing must not wait on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Failing to get a socket says nothing about the daemon, so the device counts as alive and stays
  // in the list.
  if (fd < 0) return true;
  // errno is looked at only when connect() has failed. A socket file left by a dead daemon gives
  // ECONNREFUSED, which is not among the accepted values, so it counts as not answering.
  const bool alive = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                     errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return alive;
}

}  // namespace

// The address is written only on success. The usb and replay branches replace it whole; the last
// branch sets kind and deviceDir and leaves the other fields as they were.
bool ParseDeviceName(const std::string& fullName, DeviceAddress* address, std::string* error) {
  // The SANE backend's names carry its prefix; accept them everywhere.
  const std::string name = fullName.rfind("zelto:", 0) == 0 ? fullName.substr(6) : fullName;
  // The colon belongs to the prefix, so "replay-lenient:a" does not match "replay:" and the order
  // of the two does not matter. Everything after that colon is the file name, further colons
  // included.
  for (const char* prefix : {"replay:", "replay-lenient:"}) {
    const std::string p = prefix;
    if (name.rfind(p, 0) != 0) continue;
    if (name.size() == p.size()) {
      *error = "'" + name + "' needs the recorded session's file after the colon";
      return false;
    }
    *address = DeviceAddress{DeviceKind::Replay, "", "", name.substr(p.size()), p == "replay-lenient:"};
    return true;
  }
  // The selector is parsed and then written back as text, so the address holds SelectorText's
  // spelling, the same one ListDevices produces.
  if (name.rfind("usb:", 0) == 0) {
    usb::Selector selector;
    if (!usb::ParseSelector(name.substr(4), &selector, error)) return false;
    *address = DeviceAddress{DeviceKind::Usb, "", usb::SelectorText(selector)};
    return true;
  }
  const DeviceKind kinds[] = {DeviceKind::Embedded, DeviceKind::StillImage, DeviceKind::PrivateCode,
                              DeviceKind::Vxd};
  for (DeviceKind kind : kinds) {
    const std::string prefix = KindPrefix(kind);
    // A bare prefix or a prefix with a directory is accepted, except that embedded takes no
    // directory. "vxd:/run/z" gives "/run/z"; "vxd:" gives an empty directory, which means the
    // default one.
    if (name == prefix || (name.rfind(prefix + ":", 0) == 0 && kind != DeviceKind::Embedded)) {
      address->kind = kind;
      address->deviceDir = name.size() > prefix.size() ? name.substr(prefix.size() + 1) : "";
      return true;
    }
  }
  *error = "unknown device '" + name +
           "' (use embedded, still-image[:DIR], private-code[:DIR], vxd[:DIR], usb:BUS:ADDR, usb:VVVV:PPPP "
           "or replay:FILE)";
  return false;
}

// The result can be fed back to ParseDeviceName. An empty deviceDir is left out, so a device in
// the default directory prints as its bare prefix.
std::string DeviceName(const DeviceAddress& address) {
  std::string name = KindPrefix(address.kind);
  if (address.kind == DeviceKind::Usb) return name + ":" + address.usb;
  if (address.kind == DeviceKind::Replay) return (address.lenient ? "replay-lenient:" : "replay:") + address.replayFile;
  if (address.kind != DeviceKind::Embedded && !address.deviceDir.empty()) name += ":" + address.deviceDir;
  return name;
}

const char* DeviceDescription(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Embedded: return "built-in simulated scanner";
    case DeviceKind::StillImage: return "simulated scanner daemon, still-image access";
    case DeviceKind::PrivateCode: return "simulated scanner daemon, private-code access";
    case DeviceKind::Vxd: return "simulated scanner daemon, VxD access";
    case DeviceKind::Usb: return "USB scanner";
    case DeviceKind::Replay: return "recorded session, replayed";
  }
  return "";
}

std::string DefaultDeviceDir() { return platform::EnvironmentDeviceDirectory(); }

// The embedded scanner comes first and is listed unconditionally. Then come the sockets that
// answer, by directory with the default one last, and then the USB devices. `problems` may be
// null, in which case the messages are dropped.
std::vector<DeviceAddress> ListDevices(const std::vector<std::string>& dirs,
                                       const std::vector<usb::UsbId>& usbIds,
                                       std::vector<std::string>* problems) {
  std::vector<DeviceAddress> devices;
  devices.push_back({DeviceKind::Embedded, ""});
  std::vector<std::string> all = dirs;
  all.push_back(DefaultDeviceDir());
  std::vector<std::string> seen;
  for (const std::string& dir : all) {
    bool duplicate = false;
    // Directories are compared as text, and the first mention sets the place in the list.
    for (const std::string& s : seen) duplicate = duplicate || s == dir;
    if (duplicate) continue;
    seen.push_back(dir);
    std::string ignored;
    if (!CheckDeviceDir(dir, &ignored)) continue;  // planted: not ours to list
    for (DeviceKind kind : {DeviceKind::StillImage, DeviceKind::PrivateCode, DeviceKind::Vxd}) {
      DeviceAddress address{kind, dir};
      // A socket nobody accepts on is a killed daemon's leftover.
      if (IsSocket(EndpointPath(address)) && Answers(EndpointPath(address))) devices.push_back(address);
    }
  }
  std::string error;
  for (const usb::AttachedDevice& found : usb::FindDevices(usbIds, &error)) {
    usb::Selector selector;
    selector.bus = found.bus;
    selector.address = found.address;
    DeviceAddress address{DeviceKind::Usb, "", usb::SelectorText(selector)};
    // A device with a problem is reported and still listed, so the user sees that it is attached.
    if (!found.problem.empty() && problems != nullptr) {
      problems->push_back(DeviceName(address) + ": " + found.problem);
    }
    devices.push_back(address);
  }
  if (!error.empty() && problems != nullptr) problems->push_back(error);
  return devices;
}

std::vector<usb::UsbId> UsbIdsFromEnvironment(std::vector<std::string>* problems) {
  std::vector<usb::UsbId> ids;
  const char* text = std::getenv("ZELTO_USB_IDS");
  std::string error;
  // The parse stands before the null test on `problems`, so the ids are filled in even for a
  // caller that wants no messages.
  if (text != nullptr && !usb::ParseIdList(text, &ids, &error) && problems != nullptr) {
    problems->push_back("ZELTO_USB_IDS: " + error);
  }
  return ids;
}

std::string ErrorText(uint32_t code) {
  switch (code) {
    case ZELTO_OK: return "no error";
    case ZELTO_ERR_NOT_OPEN: return "the scanner is not open or stopped answering (device or transport failure)";
    case ZELTO_ERR_NO_MEMORY: return "the driver ran out of memory";
    case ZELTO_ERR_NOT_READY: return "the scan engine did not become ready in time";
    case ZELTO_ERR_BAD_PARAMETERS: return "the scanner refused the scan parameters";
    case ZELTO_ERR_READ_FAILED: return "reading image data from the scanner failed";
    case ZELTO_ERR_NO_WHITE: return "calibration measured no light (lamp or sensor fault)";
    case ZELTO_ERR_NO_REFERENCE_X:
    case ZELTO_ERR_NO_REFERENCE_Y:
      return "the calibration reference mark was not found and no stored position is usable";
    default: return "unknown scanner error " + std::to_string(code);
  }
}

// Build this text directly after the failing LD_ call, as the callers here do before they stop or
// close anything, so that no later library call comes between the failure and its code.
std::string LastLibraryError() {
  uint32_t code = 0;
  LD_GetScannerStatus(&code);
  return ErrorText(code) + " (code " + std::to_string(code) + ")";
}

// A bad limit is reported through `problem` but does not turn tracing off: the path is kept and
// limitBytes stays at its default.
TraceSettings TraceFromEnvironment(std::string* problem) {
  TraceSettings settings;
  const char* path = std::getenv("ZELTO_TRACE");
  if (path != nullptr) settings.path = path;
  const char* limit = std::getenv("ZELTO_TRACE_LIMIT");
  if (limit != nullptr && *limit != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long mib = std::strtoull(limit, &end, 10);
    // strtoull accepts "-5" and wraps it to a huge value, hence the separate test for the sign.
    // Text after the number, as in "64MB", leaves *end non-zero and is refused.
    if (errno != 0 || *end != '\0' || *limit == '-' || mib == 0 || mib > (1ull << 20)) {
      if (problem != nullptr) {
        *problem = std::string("ZELTO_TRACE_LIMIT must be a size in MiB from 1 to 1048576, not '") + limit + "'";
      }
    } else {
      // MiB to bytes: 64 becomes 67108864. The upper bound of 1048576 MiB is 2^40 bytes, so the
      // shift cannot overflow 64 bits.
      settings.limitBytes = mib << 20;
    }
  }
  return settings;
}

Session::Session() = default;
Session::~Session() { Close(); }

// OpenDevice returns only true or false, so a refusal for lack of permission is recognised by the
// wording of its message. Changing "no permission" or "access denied" where such a message is made
// changes denied_ too. A busy scanner does not count as denied.
bool Session::Open(const DeviceAddress& address, std::string* error) {
  denied_ = false;
  if (OpenDevice(address, error)) return true;
  denied_ = !busy_ && (error->find(std::strerror(EACCES)) != std::string::npos ||
                       error->find("no permission") != std::string::npos ||
                       error->find("access denied") != std::string::npos);
  return false;
}

bool Session::OpenDevice(const DeviceAddress& address, std::string* error) {
  // Whatever an earlier open left must go first: the scanner lock, the lent descriptor and the
  // platform choices would otherwise mix with the new device's.
  Close();
  busy_ = false;
  address_ = address;
  platform::OsVersion userVersion{};
  if (!EnvironmentOsVersion(&userVersion, error)) return false;
  // Close keeps the recorder, so several opens in one session go on in the same trace instead of
  // creating the file again. No recorder is created for a replay.
  if (!traceSettings_.path.empty() && !recorder_ && address.kind != DeviceKind::Replay) {
    trace::RecorderOptions options;
    options.limitBytes = traceSettings_.limitBytes;
    options.application = traceSettings_.application;
    recorder_ = trace::Recorder::Create(traceSettings_.path, options, error);
    if (!recorder_) return false;
  }
  if (recorder_) recorder_->Note("opened " + DeviceName(address));
  const bool socketDevice = address.kind != DeviceKind::Embedded && address.kind != DeviceKind::Usb &&
                            address.kind != DeviceKind::Replay;
  if (socketDevice) {
    // One host session per scanner (on USB, claiming the interface is the
    // lock): the lock first, so that two of our
    // hosts never both reach the daemon.
    const std::string dir = address.deviceDir.empty() ? DefaultDeviceDir() : address.deviceDir;
    if (!CheckDeviceDir(dir, error)) return false;
    // Cleared because IsSocket leaves errno untouched for an existing file that is no socket; an
    // old EACCES would then produce the permission message.
    errno = 0;
    if (!IsSocket(EndpointPath(address))) {
      *error = errno == EACCES ? "no permission to reach the scanner at " + EndpointPath(address) + ": " +
                                     std::strerror(EACCES)
                               : "no scanner at " + EndpointPath(address) + " (is zelto-simd running?)";
      return false;
    }
    // From here on a failure has to release the lock, either directly or through Close.
    ScannerLock::Result taken = lock_.Take(dir, error);
    if (taken != ScannerLock::Result::Taken) {
      busy_ = taken == ScannerLock::Result::Busy;
      return false;
    }
  }
  if (address.kind == DeviceKind::Vxd) {
    // The library opens the VxD itself, in the device directory. Ask first
    // whether a lent-handle session of another program holds the scanner.
    std::string dir = address.deviceDir.empty() ? DefaultDeviceDir() : address.deviceDir;
    int probe = ConnectSocket(dir + "/" + kVxdSocket, error);
    if (probe < 0) {
      lock_.Release();
      return false;
    }
    // The connection serves only as a question. It is closed before LD_OpenScanner runs, since the
    // daemon grants the scanner to one connection at a time and the library needs that place.
    ScannerLock::Result free = ClaimDaemonSession(probe, error);
    ::close(probe);
    if (free != ScannerLock::Result::Taken) {
      busy_ = free == ScannerLock::Result::Busy;
      lock_.Release();
      return false;
    }
    // The VxD is Windows 95's access method, opened by the library in the
    // daemon's directory.
    platform::OsVersion win95{};
    platform::ParseOsVersionName("win95", &win95);
    platform::ChooseOsVersion(&win95);
    platform::ChooseDeviceDirectory(dir.c_str());
    if (recorder_) {
      std::fprintf(stderr, "zelto: the trace cannot record the vxd access (the library opens the VxD itself): "
                           "use still-image or private-code to record\n");
    }
  } else {
    int fd = -1;
    void* lent = nullptr;
    if (address.kind == DeviceKind::Usb) {
      // The relay's in-process device: the library's calls become USB
      // transfers in the calling thread.
      usb::Selector selector;
      // USB and replay take no lock_, so the plain returns in these branches have nothing to
      // release.
      if (!usb::ParseSelector(address.usb, &selector, error)) return false;
      usb::RelayOptions options;
      // The relay gets the recorder itself; the RecordingDevice further down wraps only
      // descriptors.
      options.recorder = recorder_.get();
      usb_ = usb::Relay::Open(selector, options, error, &busy_);
      if (!usb_) return false;
      lent = reinterpret_cast<void*>(usb_->Handle());
    } else if (address.kind == DeviceKind::Replay) {
      trace::ReplayOptions options;
      options.lenient = address.lenient;
      options.report = [](const std::string& line) { std::fprintf(stderr, "zelto: %s\n", line.c_str()); };
      replay_ = trace::Replay::Load(address.replayFile, options, error);
      if (!replay_) return false;
      lent = reinterpret_cast<void*>(replay_->Handle());
    } else if (address.kind == DeviceKind::Embedded) {
      sim::SimulatedScanner::Options options;
      options.keepTrace = false;  // counts only: a page's stream is not held
      options.noise = embeddedNoise_;
      embedded_ = std::make_unique<sim::SimulatedScanner>(options);
      // Faults are applied before the library is connected, so they already hold during the open.
      // A fault that cannot be applied discards the simulator.
      for (const std::string& fault : embeddedFaults_) {
        if (!embedded_->ApplyNamedFault(fault, error)) {
          embedded_.reset();
          return false;
        }
      }
      // The simulator is reached through a descriptor, so from here it is handled like a daemon
      // connection. The still-image endpoint agrees with the handle type 1 chosen below.
      fd = embedded_->Connect(sim::EndpointKind::StillImage);
      if (fd < 0) {
        *error = "cannot start the built-in simulated scanner";
        embedded_.reset();
        return false;
      }
    } else {
      fd = ConnectSocket(EndpointPath(address), error);
      if (fd < 0) {
        lock_.Release();
        return false;
      }
      // The daemon grants the scanner to one connection at a time.
      ScannerLock::Result owned = ClaimDaemonSession(fd, error);
      // The descriptor is not in lentFd_ yet, so Close would not find it; this branch closes it
      // itself.
      if (owned != ScannerLock::Result::Taken) {
        busy_ = owned == ScannerLock::Result::Busy;
        ::close(fd);
        lock_.Release();
        return false;
      }
    }
    // A lent handle needs a system on which the library takes one; the
    // user's Windows 98 or 2000 stays, anything else becomes Windows 10.
    if (!LendsHandle(userVersion)) {
      platform::OsVersion win10{};
      platform::ParseOsVersionName("win10", &win10);
      platform::ChooseOsVersion(&win10);
    }
    if (fd >= 0) {
      // From this point Close owns the descriptor, so the failures below can simply call it.
      lentFd_ = fd;
      lent = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
      if (recorder_) {
        // The socket's calls pass through a recording device first.
        recording_ = trace::RecordingDevice::Wrap(static_cast<std::uintptr_t>(fd), recorder_.get(), error);
        if (!recording_) {
          Close();
          return false;
        }
        lent = reinterpret_cast<void*>(recording_->Handle());
      }
    }
    uint16_t type = address.kind == DeviceKind::PrivateCode ? 2 : 1;
    if (replay_) type = replay_->HandleType();
    // The tap goes on last and is therefore outermost: a library call passes the tap, then the
    // recording device if there is one, then the transport.
    if (tap_ != nullptr) {
      lent = reinterpret_cast<void*>(tap_->Wrap(reinterpret_cast<std::uintptr_t>(lent)));
      tapped_ = true;
    }
    LD_ClearIOHandle();
    LD_SetIOHandle(lent, type);
  }
  // Everything acquired is now held in members, so Close is the whole cleanup. The message is
  // built first because Close makes library calls of its own.
  if (!LD_OpenScanner()) {
    *error = "cannot open the scanner: " + LastLibraryError();
    Close();
    return false;
  }
  open_ = true;
  return true;
}

// Goes from the library inwards to the transport, as the scan, the lamp and the scanner still need
// the handle while they are shut down. It also runs on a session that is closed or only partly
// open: OpenDevice begins with it.
void Session::Close() {
  if (scanning_) StopScan();
  // Must come before open_ is cleared, otherwise the lamp would be left lit.
  SwitchLampOff();
  if (open_) LD_CloseScanner();
  open_ = false;
  // Calibration belongs to one open; the next one calibrates again at its first scan.
  calibrated_ = false;
  if (tapped_) {
    LD_ClearIOHandle();
    tap_->Unwrap();
    tapped_ = false;
  }
  if (lentFd_ >= 0) {
    LD_ClearIOHandle();
    // The wrapper goes before the descriptor it wraps is closed.
    recording_.reset();
    ::close(lentFd_);
    lentFd_ = -1;
  }
  if (replay_) LD_ClearIOHandle();
  if (usb_) {
    // The library lets go of the handle before the relay removes it.
    LD_ClearIOHandle();
    usb_.reset();
  }
  embedded_.reset();
  lock_.Release();
  platform::ChooseOsVersion(nullptr);
  platform::ChooseDeviceDirectory(nullptr);
}

bool Session::LightLamp(std::string* error) {
  // The lamp is dark at power-up; calibration and scans need it lit.
  if (!LD_LampOn()) {
    *error = "cannot switch the lamp on: " + LastLibraryError();
    return false;
  }
  lampLit_ = true;
  return true;
}

// Does not touch calibrated_, so a later StartScan lights the lamp again without a new
// calibration.
void Session::SwitchLampOff() {
  // Only on an open scanner: on a closed one the export would open the
  // device itself.
  if (open_ && lampLit_) LD_LampOff();
  lampLit_ = false;
}

// If the calibration itself fails, the lamp stays on and lampLit_ stays set, so Close still
// switches it off.
bool Session::Calibrate(std::string* error) {
  if (!LightLamp(error)) return false;
  if (!LD_DeviceInit()) {
    *error = "calibration failed: " + LastLibraryError();
    return false;
  }
  calibrated_ = true;
  return true;
}

uint32_t Session::ReferenceLine() {
  // Calibration stores the reference line in EEPROM word 46.
  uint16_t word = 0xFFFF;
  // An erased EEPROM word reads 0xFFFF; that value and 0 count as nothing stored. The line matters
  // in the 150-line band, where FirstLineOffset1200 subtracts 2 * (256 / 8) = 64 units of 1/1200
  // inch, about 1.35 mm, for the nominal 256.
  if (LD_EEPROMControl(46, &word, 0) && word != 0xFFFF && word != 0) return word;
  return kNominalReferenceLine;
}

bool Session::StartScan(const ScanRequest& request, ScanGeometry* geometry, std::string* error) {
  ScanParameterBlock block;
  // This first build is a check: a bad request fails before the lamp and the calibration are
  // started. Its placement is replaced by the second build.
  if (!BuildScanParameters(request, &block, geometry, error)) return false;
  if (!calibrated_ && !Calibrate(error)) return false;
  ScanRequest placed = request;
  // Read after calibration, which is what stores the word. It overrides the reference line the
  // caller put in the request.
  placed.referenceLine = ReferenceLine();
  if (!BuildScanParameters(placed, &block, geometry, error)) return false;
  // Calibrate lights the lamp too, but in a session calibrated earlier it may have been switched
  // off since.
  if (!LightLamp(error)) return false;
  // scanning_ is still false here, so StopScan would skip the library call; LD_StopScan is
  // therefore called directly.
  if (!LD_SetScanParameter(&block)) {
    *error = "cannot start the scan: " + LastLibraryError();
    LD_StopScan();
    return false;
  }
  // Set before the skipped lines are read, so that StopScan really stops the library if that read
  // fails.
  scanning_ = true;
  geometry_ = *geometry;
  linesDelivered_ = 0;
  // Lines above the wanted top are read and dropped here, so the library's next line is the
  // image's first. Example: grey at 1200 per inch with the top at 25.4 mm aims at position 1200;
  // the offset is 17, PixelTop becomes 295, the first line lies at 1197 and three lines are
  // skipped.
  if (geometry_.skipLines != 0) {
    scratch_.resize(size_t{geometry_.libraryBytesPerLine} * geometry_.skipLines);
    if (!LD_ReadScan(scratch_.data(), geometry_.skipLines)) {
      *error = "scan failed: " + LastLibraryError();
      StopScan();
      return false;
    }
  }
  return true;
}

// A failure leaves the scan marked as running; StopScan or Close has to end it.
bool Session::ReadLibraryLines(uint8_t* buffer, uint32_t lines, std::string* error) {
  if (!LD_ReadScan(buffer, lines)) {
    *error = "scan failed: " + LastLibraryError();
    return false;
  }
  return true;
}

// A delivered line of white, in the library's conventions (16-bit samples
// 0..4095 in host order, line-art bit 1 black).
static void FillWhite(const ScanGeometry& g, uint8_t* out, uint32_t lines) {
  const size_t bytes = size_t{g.bytesPerLine} * lines;
  if (g.bitsPerSample == 1) {
    std::memset(out, 0, bytes);
  } else if (g.bitsPerSample == 16) {
    // The scanner's full scale. ToStandardLines turns it into (4095 << 4) | (4095 >> 8) = 65535,
    // so padded rows come out fully white.
    const uint16_t white = 4095;
    for (size_t i = 0; i + 2 <= bytes; i += 2) std::memcpy(out + i, &white, 2);
  } else {
    std::memset(out, 0xFF, bytes);
  }
}

// The buffer must hold lines x bytesPerLine bytes. The count is not checked against the image's
// height, so the caller keeps to geometry.lines.
bool Session::ReadLines(void* buffer, uint32_t lines, std::string* error) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The rows above the reachable top come first, white.
  const uint32_t pad = std::min(lines, geometry_.padLines - std::min(geometry_.padLines, linesDelivered_));
  // The inner min keeps the unsigned subtraction from wrapping once the padding is used up. With 5
  // padded rows, 3 delivered and 10 asked for, 2 rows are filled here and 8 come from the library.
  if (pad != 0) {
    FillWhite(geometry_, out, pad);
    linesDelivered_ += pad;
    out += size_t{pad} * geometry_.bytesPerLine;
    lines -= pad;
    if (lines == 0) return true;
  }
  linesDelivered_ += lines;
  if (!ReadCroppedLines(out, lines, error)) return false;
  // Line art: the bits past the line's last pixel are 0 (white).
  if (geometry_.bitsPerSample == 1 && geometry_.pixelsPerLine % 8 != 0) {
    // Keeps the top pixelsPerLine % 8 bits: 13 pixels leave 5, and 0xFF00 >> 5 is 0x7F8, cut to
    // 0xF8. Whole-byte widths are excluded above because a shift by 0 would give the mask 0 and
    // wipe eight real pixels.
    const uint8_t keep = static_cast<uint8_t>(0xFF00u >> (geometry_.pixelsPerLine % 8));
    for (uint32_t line = 0; line < lines; ++line) {
      out[size_t{line + 1} * geometry_.bytesPerLine - 1] &= keep;
    }
  }
  return true;
}

bool Session::ReadCroppedLines(uint8_t* out, uint32_t lines, std::string* error) {
  // Equal byte counts alone are not enough. In line art 13 pixels with 2 skipped make a 16-pixel
  // library line, 2 bytes like the delivered one, yet its bits must still be shifted.
  if (geometry_.libraryBytesPerLine == geometry_.bytesPerLine && geometry_.skipPixels == 0) {
    return ReadLibraryLines(out, lines, error);
  }
  // Wider library lines go through a bounded scratch buffer.
  const uint32_t chunk =
      std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(1, geometry_.libraryBytesPerLine));
  // A chunk is about 1 MiB, or one line if a line is longer: 3000-byte lines go 349 at a time. A
  // smaller request takes only the room it needs.
  scratch_.resize(size_t{geometry_.libraryBytesPerLine} * std::min(chunk, lines));
  for (uint32_t done = 0; done < lines;) {
    const uint32_t n = std::min(chunk, lines - done);
    if (!ReadLibraryLines(scratch_.data(), n, error)) return false;
    CropLibraryLines(geometry_, scratch_.data(), n, out + size_t{done} * geometry_.bytesPerLine);
    done += n;
  }
  return true;
}

// Can be called with no scan running. Lamp and calibration are left as they are, so another scan
// can follow without calibrating again; the scratch memory is given up.
void Session::StopScan() {
  if (scanning_) LD_StopScan();
  scanning_ = false;
  scratch_.clear();
  scratch_.shrink_to_fit();
}

}  // namespace host
