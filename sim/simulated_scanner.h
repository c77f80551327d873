// A whole simulated scanner: one controller, its trace and fault plan, and
// the three driver endpoints, served in-process (Connect) or on sockets in a
// device directory (Listen). All connections reach the same controller, one
// request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller.h"
#include "sim/endpoints.h"
#include "sim/fault_plan.h"
#include "sim/protocol.h"
#include "sim/server.h"
#include "sim/trace.h"

namespace sim {

// Socket names in the device directory, as the platform layer opens them.
inline constexpr const char* kStillImageSocketName = "ZeltoSTI";
inline constexpr const char* kPrivateIoctlSocketName = "ZeltoIoctl";
inline constexpr const char* kVxdSocketName = "Zeltop.vxd";
// The lock file that keeps two simulated scanners out of one directory.
inline constexpr const char* kDeviceDirLockName = "zelto-simd.lock";

const char* SocketName(EndpointKind kind);

class SimulatedScanner {
 public:
  struct Options {
    int variant = 1;    // controller variant, 1 or 2
    int modelKind = 1;  // model kind, 1 or 2
    bool noise = true;  // sensor noise (used once the optics model it)
    uint32_t noiseSeed = 1;
    // When set, the EEPROM keeps its words in this file (loaded at start,
    // rewritten after every stored word); a missing file is a new scanner.
    std::string eepromPath{};
    // Real-time pacing of the image stream in microseconds per line-period
    // unit (sim/image_stream.h); 0 delivers lines as fast as they are read.
    double pace = 0;
    // Whether the trace keeps every call and controller event (tests read
    // them) or only counts them (a host scanning whole pages: the data of
    // every stream read would otherwise be held, tens of megabytes a page).
    bool keepTrace = true;
  };

  SimulatedScanner() : SimulatedScanner(Options{}) {}
  explicit SimulatedScanner(Options options);
  ~SimulatedScanner();
  SimulatedScanner(const SimulatedScanner&) = delete;
  SimulatedScanner& operator=(const SimulatedScanner&) = delete;

  const Options& options() const { return options_; }
  // False when options.eepromPath names a file that exists but could not be
  // read; the EEPROM then starts erased.
  bool eepromLoaded() const { return eepromLoaded_; }
  Controller& controller() { return controller_; }
  Trace& trace() { return trace_; }
  FaultPlan& faults() { return faults_; }
  Device& device() { return device_; }
  // Hold this while touching the controller when connections are served.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(device_.mutex); }

  // Puts one of the named faults in force (for hosts' tests and the
  // daemon's --fault): "weak-lamp" (the lamp gives 40 % of its light),
  // "strip-dust" (dust on the calibration strip's white at sensor pixels
  // 1200..1449), "no-mark" (the reference mark missing), "dead-blue" (the
  // blue converter delivers 0), "short-bulk-read:N" (private bulk read N
  // hands back half its bytes). False, with `error`, for an unknown name.
  bool ApplyNamedFault(const std::string& name, std::string* error);
  static const char* NamedFaultList();

  // A connected socket whose other end is served on a thread of this
  // scanner. The caller owns the returned descriptor; -1 on failure.
  int Connect(EndpointKind kind);

  // Creates the three endpoint sockets in `deviceDir` (created when missing)
  // and serves every connection on its own thread. Fails when another
  // simulated scanner holds the directory, or this one listens already.
  bool Listen(const std::string& deviceDir);

  // Stops listening, ends every connection, removes the sockets. Idempotent.
  void Stop();

  // The device directory the platform layer uses: $ZELTO_DEVICE_DIR, else
  // $XDG_RUNTIME_DIR/zelto, else /tmp/zelto-UID.
  static std::string DefaultDeviceDir();

 private:
  void AcceptLoop();
  void AddServer(int fd, EndpointKind kind);
  void ReapFinished();

  Options options_;
  bool eepromLoaded_ = true;
  Trace trace_;
  FaultPlan faults_;
  Controller controller_;
  Device device_;

  std::mutex serversMutex_;
  std::vector<std::unique_ptr<Server>> servers_;

  struct Listener {
    int fd = -1;
    EndpointKind kind = EndpointKind::StillImage;
    std::string path;
  };
  std::vector<Listener> listeners_;
  int lockFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
};

}  // namespace sim
