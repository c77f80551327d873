// Loadable modules, the temporary directory and the debug output files.
#include "platform/win32/win32_headers.h"

namespace platform {

using win32::ToHandle;
using win32::FromHandle;

uint32_t GetSystemDirectoryPath(char* buffer, uint32_t size) {
  return ::GetSystemDirectoryA(buffer, size);
}

Module LoadModule(const char* fullPath) {
  return reinterpret_cast<Module>(::LoadLibraryA(fullPath));
}

void* FindEntryPoint(Module module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

void FreeModule(Module module) {
  if (module != 0) ::FreeLibrary(reinterpret_cast<HMODULE>(module));
}

uint32_t GetTempDirectoryPath(char* buffer, uint32_t size) { return ::GetTempPathA(size, buffer); }

namespace {
constexpr DWORD kRefusedAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
}  // namespace

// The temporary directory is shared with other users, so a name there may
// already be a symbolic link (or another reparse point) planted to redirect
// our write. Such a name is refused before the open; the open itself does not
// follow a reparse point, and what it opened is checked again, so a link put
// in place between the two steps is refused as well and its target never
// touched.
Handle CreateOutputFile(const char* path) {
  const DWORD existing = ::GetFileAttributesA(path);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & kRefusedAttributes) != 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return kInvalidHandle;
  }
  const HANDLE file =
      ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(file, &info) == FALSE ||
      (info.dwFileAttributes & kRefusedAttributes) != 0) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return kInvalidHandle;
  }
  return FromHandle(file);
}

bool WriteOutputFile(Handle file, const void* data, uint32_t length) {
  DWORD written = 0;
  if (::WriteFile(ToHandle(file), data, length, &written, nullptr) == FALSE) return false;
  if (written != length) {
    ::SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

bool CloseOutputFile(Handle file) { return ::CloseHandle(ToHandle(file)) != FALSE; }

}  // namespace platform
