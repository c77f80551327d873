// The system directory and loadable modules. The library names a module the
// Windows way, "<system directory>\Name.dll"; here that is Name.so in
// $ZELTO_SYSTEM_DIR (default /usr/lib/zelto).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr const char* kDefaultSystemDirectory = "/usr/lib/zelto";

// Copies `text` the way the Win32 path queries do: its length when it fits
// with its terminator, else the size needed and nothing written.
uint32_t CopyPathOut(const std::string& text, char* buffer, uint32_t size) {
  if (text.size() >= UINT32_MAX) {
    SetLastError(kErrorInvalidName);
    return 0;
  }
  uint32_t length = static_cast<uint32_t>(text.size());
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, text.c_str(), length + 1);
  return length;
}

}  // namespace

uint32_t GetSystemDirectoryPath(char* buffer, uint32_t size) {
  const char* configured = std::getenv("ZELTO_SYSTEM_DIR");
  std::string directory = configured != nullptr && configured[0] != '\0' ? configured : kDefaultSystemDirectory;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return CopyPathOut(directory, buffer, size);
}

Module LoadModule(const char* fullPath) {
  if (fullPath == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::string path;
  for (const char* p = fullPath; *p != '\0'; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path.push_back(c);
  }
  // Only a full path: a bare name would make dlopen search the library path.
  if (path.empty() || path.front() != '/') {
    SetLastError(kErrorModNotFound);
    return 0;
  }
  if (path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".dll") == 0) {
    path.replace(path.size() - 4, 4, ".so");
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    SetLastError(kErrorModNotFound);
    return 0;
  }
  return reinterpret_cast<Module>(module);
}

void* FindEntryPoint(Module module, const char* name) {
  if (module == 0 || name == nullptr) {
    SetLastError(module == 0 ? kErrorInvalidHandle : kErrorInvalidParameter);
    return nullptr;
  }
  void* entry = dlsym(reinterpret_cast<void*>(module), name);
  if (entry == nullptr) SetLastError(kErrorProcNotFound);
  return entry;
}

void FreeModule(Module module) {
  if (module != 0) dlclose(reinterpret_cast<void*>(module));
}

}  // namespace platform
