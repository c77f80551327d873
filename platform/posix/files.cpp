// The temporary directory and the plain output files the library writes
// (calibration dumps). Paths arrive with Windows separators; the file is
// created without following a symbolic link, and only a regular file of this
// user is accepted, so a planted link, FIFO, device or another user's file
// cannot take the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace platform {

uint32_t GetTempDirectoryPath(char* buffer, uint32_t size) {
  std::string directory = posix::TemporaryDirectory();
  if (directory.back() != '/') directory.push_back('/');
  if (directory.size() >= UINT32_MAX) {
    SetLastError(kErrorInvalidName);
    return 0;
  }
  uint32_t length = static_cast<uint32_t>(directory.size());
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, directory.c_str(), length + 1);
  return length;
}

Handle CreateOutputFile(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(kErrorInvalidName);
    return kInvalidHandle;
  }
  std::string local;
  for (const char* p = path; *p != '\0'; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !local.empty() && local.back() == '/') continue;
    local.push_back(c);
  }
  // O_NONBLOCK keeps a FIFO without a reader from stalling the open. No
  // O_TRUNC: the file is emptied only once it is known to be ours.
  int fd = open(local.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    SetLastError(posix::Win32ErrorFromErrno(errno == ENXIO ? EACCES : errno));
    return kInvalidHandle;
  }
  struct stat info {};
  // A file of that name another user made (a fixed name in a shared
  // temporary directory can be planted) is theirs: not written, not emptied.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidHandle;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<Handle>(fd);
}

bool WriteOutputFile(Handle file, const void* data, uint32_t length) {
  if (file > static_cast<Handle>(INT32_MAX)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (data == nullptr && length > 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  int fd = static_cast<int>(file);
  const auto* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t written = write(fd, at, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      SetLastError(posix::Win32ErrorFromErrno(errno));
      return false;
    }
    at += written;
    length -= static_cast<uint32_t>(written);
  }
  return true;
}

bool CloseOutputFile(Handle file) {
  if (file > static_cast<Handle>(INT32_MAX) || close(static_cast<int>(file)) != 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

}  // namespace platform
