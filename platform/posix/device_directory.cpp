// The device directory: home of the device sockets and the mutex lock files.
#include "platform/posix/device_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::posix {
namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string SharedTmpFallback() { return "/tmp/zelto-" + std::to_string(getuid()); }

}  // namespace

std::string DeviceDirectory() {
  std::string explicitDirectory = EnvironmentValue("ZELTO_DEVICE_DIR");
  if (!explicitDirectory.empty()) return explicitDirectory;
  std::string runtime = EnvironmentValue("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime + "/zelto";
  return SharedTmpFallback();
}

bool PrepareDeviceDirectory(const std::string& directory, bool create) {
  if (directory.empty()) {
    errno = ENOENT;
    return false;
  }
  if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) return false;
  if (directory == SharedTmpFallback()) {
    // Anyone can create names in /tmp: accept only our own private directory.
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0022) != 0) {
      errno = EACCES;
      return false;
    }
  }
  return true;
}

}  // namespace platform::posix
