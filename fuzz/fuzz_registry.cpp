// The .reg registry parser on arbitrary file contents: the bytes become the
// registry file, then the image key is opened and its values queried with
// buffers of several sizes. A query that succeeds must leave a terminated
// string inside the buffer; nothing may read or write outside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

const std::string& RegistryPath() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string p = std::string(base && *base ? base : "/tmp") + "/zelto-fuzz-registry-" +
                    std::to_string(getpid()) + ".reg";
    setenv("ZELTO_REGISTRY", p.c_str(), 1);
    return p;
  }();
  return path;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

void Query(platform::RegistryKey key, const char* name, uint32_t size) {
  // Heap buffer of exactly `size` bytes, so ASan sees any overrun.
  std::vector<char> buffer(size == 0 ? 1 : size, '\x5A');
  bool ok = platform::QueryRegistryString(key, name, buffer.data(), size);
  if (ok) {
    if (size == 0 || std::memchr(buffer.data(), 0, size) == nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = RegistryPath();
  if (!WriteFile(path, data, size)) return 0;
  for (const char* subKey : {"System\\CurrentControlSet\\Services\\Class\\Image", "\\Software\\Zelto\\"}) {
    platform::RegistryKey key = platform::OpenRegistryKey(subKey);
    if (key == 0) continue;
    for (const char* name : {"ImageMode", "LogFile", "", "imagemode"}) {
      for (uint32_t limit : {0u, 1u, 7u, 100u, 4096u}) Query(key, name, limit);
    }
    platform::CloseRegistryKey(key);
    // A closed key must be refused, not read.
    char buffer[8];
    if (platform::QueryRegistryString(key, "ImageMode", buffer, sizeof buffer)) std::abort();
  }
  return 0;
}
