// One host session per scanner, for the hosts of this project (zscan, the
// SANE backend, the network server): a lock file in the scanner's device
// directory, taken with flock without waiting and held for the session. The
// kernel drops the lock when the holder exits in any way (kill -9 too), so a
// stale lock never outlives its process. The file records the holder's PID
// and program name for the "busy" message of the next host.
//
// Also the checks a host makes on a device directory before it trusts it.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

inline constexpr const char* kScannerLockName = "zelto-scanner.lock";

class ScannerLock {
 public:
  enum class Result { Taken, Busy, Failed };

  ScannerLock() = default;
  ~ScannerLock() { Release(); }
  ScannerLock(const ScannerLock&) = delete;
  ScannerLock& operator=(const ScannerLock&) = delete;

  // Takes the lock of the scanner served in `deviceDir`. Busy: another
  // session holds it (`holder()` is its PID, 0 when unknown) and `error`
  // reads "busy: in use by PID N (NAME)". Failed: the lock file cannot be
  // used; `error` says why.
  Result Take(const std::string& deviceDir, std::string* error);
  void Release();
  bool held() const { return fd_ >= 0; }
  pid_t holder() const { return holder_; }

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
};

// "busy: in use by PID N (NAME)", or "busy: in use by another program" for
// PID 0. NAME is read from /proc when the process is visible.
std::string BusyMessage(pid_t pid);

// A device directory that anyone could have created (the /tmp/zelto-UID
// fallback) must be a real directory (no symbolic link) owned by this user,
// writable by nobody else. True when `dir` is fine to use or does not exist
// yet; false with a message naming the problem otherwise. Directories the
// user chose ($ZELTO_DEVICE_DIR, $XDG_RUNTIME_DIR/zelto, DIR in a device
// name) pass unchecked, as in the library's own open.
bool CheckDeviceDir(const std::string& dir, std::string* error);

}  // namespace host

namespace host {

// Asks the daemon on the connected endpoint socket `fd` for the scanner's
// session (device-channel op 5, answered by the daemon itself). Taken: this
// connection owns the scanner (or, on the VxD, no lent session holds it).
// Busy: another connection owns it; `error` is the busy message with the
// owner's PID where the daemon knows it. Failed: no usable answer within 5 s.
ScannerLock::Result ClaimDaemonSession(int fd, std::string* error);

}  // namespace host
