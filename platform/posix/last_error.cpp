// The thread's last error code and the errno translation the other files use.
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {
// Keeps one error code per thread, so a failure in one thread never overwrites the code another is
// about to read, and supplies two stateless helpers: one folds errno values into Win32 codes, the
// other tests a name before it stands for a file. Translating an errno only returns the code;
// storing it takes a separate SetLastError call.
thread_local uint32_t t_lastError = 0;
}  // namespace

uint32_t LastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

namespace posix {

uint32_t Win32ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    // A socket file that nobody listens on refuses the connection, so it counts as absent, like a
    // missing path.
    case ECONNREFUSED:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
    case ENOTSOCK:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case EDESTADDRREQ:
    case ESHUTDOWN:
      return kErrorDeviceNotConnected;
    default:
      return kErrorGenFailure;
  }
}

bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  std::size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    // Tested before each character is accepted: 64 pass, and the scan of a longer name stops at
    // the 65th.
    if (length >= kMaxPlainNameLength) return false;
    char c = *p;
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-' || c == '+';
    if (!allowed) return false;
    if (c == '.' && p[1] == '.') return false;
  }
  return true;
}

}  // namespace posix
}  // namespace platform
