// Version query, registry, tick counter.
#include <cstring>

#include "platform/win32/win32_headers.h"

namespace platform {

static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record is the 148-byte OSVERSIONINFOA");
static_assert(kPlatformWin32Windows == VER_PLATFORM_WIN32_WINDOWS);
static_assert(kPlatformWin32Nt == VER_PLATFORM_WIN32_NT);

void GetOsVersion(OsVersion* version) {
  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  // A failed query leaves the record zeroed, which no OS class accepts.
  ::GetVersionExA(&info);
  version->platformId = info.dwPlatformId;
  version->major = info.dwMajorVersion;
  version->minor = info.dwMinorVersion;
}

RegistryKey OpenRegistryKey(const char* subKey) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return 0;
  }
  return reinterpret_cast<RegistryKey>(key);
}

bool QueryRegistryString(RegistryKey key, const char* name, char* buffer, uint32_t size) {
  const HKEY hkey = reinterpret_cast<HKEY>(key);
  // The value is read into memory of our own first: RegQueryValueExA leaves
  // the buffer undefined when the value does not fit, and writes data of any
  // type, while the caller's buffer must stay untouched unless a string is
  // delivered.
  DWORD type = 0;
  DWORD needed = 0;
  LONG status = ::RegQueryValueExA(hkey, name, nullptr, &type, nullptr, &needed);
  if (status != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(status));
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    ::SetLastError(ERROR_INVALID_DATA);
    return false;
  }

  char small[256];
  char* data = small;
  DWORD capacity = sizeof small;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (needed > capacity) {
      if (data != small) ::VirtualFree(data, 0, MEM_RELEASE);
      capacity = needed;
      data = static_cast<char*>(::VirtualAlloc(nullptr, capacity, MEM_COMMIT | MEM_RESERVE,
                                               PAGE_READWRITE));
      if (data == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
      }
    }
    DWORD length = capacity;
    status = ::RegQueryValueExA(hkey, name, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                &length);
    if (status == ERROR_MORE_DATA) {  // the value grew between the two queries
      needed = length;
      continue;
    }
    bool delivered = false;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // A stored string may lack its terminator; the copy ends at the first
      // zero, and gets one when it fits.
      DWORD text = 0;
      while (text < length && data[text] != '\0') ++text;
      const DWORD copied = text < size ? text : size;
      std::memcpy(buffer, data, copied);
      if (copied < size) buffer[copied] = '\0';
      delivered = true;
    } else {
      ::SetLastError(status == ERROR_SUCCESS ? ERROR_INVALID_DATA : static_cast<DWORD>(status));
    }
    if (data != small) ::VirtualFree(data, 0, MEM_RELEASE);
    return delivered;
  }
  if (data != small) ::VirtualFree(data, 0, MEM_RELEASE);
  ::SetLastError(ERROR_MORE_DATA);
  return false;
}

void CloseRegistryKey(RegistryKey key) {
  if (key != 0) ::RegCloseKey(reinterpret_cast<HKEY>(key));
}

uint32_t TickCount() { return ::GetTickCount(); }

}  // namespace platform
