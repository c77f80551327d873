// The operating-system version the library sees, chosen by $ZELTO_OS_VERSION.
#include <strings.h>

#include <cstdlib>

#include "platform/platform.h"

namespace platform {
namespace {

struct NamedVersion {
  const char* name;
  OsVersion version;
};

constexpr NamedVersion kVersions[] = {
    {"win95", {kPlatformWin32Windows, 4, 0}}, {"win98", {kPlatformWin32Windows, 4, 10}},
    {"nt4", {kPlatformWin32Nt, 4, 0}},        {"nt40", {kPlatformWin32Nt, 4, 0}},
    {"win2k", {kPlatformWin32Nt, 5, 0}},      {"win10", {kPlatformWin32Nt, 6, 2}},
};

}  // namespace

void GetOsVersion(OsVersion* version) {
  if (version == nullptr) return;
  *version = OsVersion{};
  const char* name = std::getenv("ZELTO_OS_VERSION");
  if (name == nullptr || name[0] == '\0') name = "win10";
  for (const NamedVersion& entry : kVersions) {
    if (strcasecmp(entry.name, name) == 0) {
      *version = entry.version;
      return;
    }
  }
  // An unknown name answers as a failed query: the record stays zeroed.
  SetLastError(kErrorInvalidParameter);
}

}  // namespace platform
