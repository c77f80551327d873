// The device directory: home of the device sockets and the mutex lock files.
#include "platform/posix/device_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::posix {
namespace {

std::string SharedTmpFallback() { return "/tmp/zelto-" + std::to_string(getuid()); }

}  // namespace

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
