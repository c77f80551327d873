// The host's choices and the environment rules they override.
#include "platform/host_choices.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/posix/posix_internal.h"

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

struct Choices {
  std::mutex lock;
  std::optional<OsVersion> osVersion;
  std::string deviceDirectory;
  std::string registryFile;
  std::string temporaryDirectory;
};

Choices& TheChoices() {
  static Choices choices;
  return choices;
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void Store(std::string Choices::*field, const char* value) {
  Choices& choices = TheChoices();
  std::lock_guard<std::mutex> hold(choices.lock);
  choices.*field = value != nullptr ? value : "";
}

std::string Chosen(std::string Choices::*field) {
  Choices& choices = TheChoices();
  std::lock_guard<std::mutex> hold(choices.lock);
  return choices.*field;
}

}  // namespace

bool ParseOsVersionName(const char* name, OsVersion* version) {
  if (name == nullptr) return false;
  for (const NamedVersion& entry : kVersions) {
    if (strcasecmp(entry.name, name) == 0) {
      if (version != nullptr) *version = entry.version;
      return true;
    }
  }
  return false;
}

std::string EnvironmentOsVersionName() {
  std::string name = EnvironmentValue("ZELTO_OS_VERSION");
  return name.empty() ? "win10" : name;
}

void ChooseOsVersion(const OsVersion* version) {
  Choices& choices = TheChoices();
  std::lock_guard<std::mutex> hold(choices.lock);
  if (version != nullptr) {
    choices.osVersion = *version;
  } else {
    choices.osVersion.reset();
  }
}

std::string EnvironmentDeviceDirectory() {
  std::string explicitDirectory = EnvironmentValue("ZELTO_DEVICE_DIR");
  if (!explicitDirectory.empty()) return explicitDirectory;
  std::string runtime = EnvironmentValue("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime + "/zelto";
  return "/tmp/zelto-" + std::to_string(getuid());
}

void ChooseDeviceDirectory(const char* directory) { Store(&Choices::deviceDirectory, directory); }
void ChooseRegistryFile(const char* path) { Store(&Choices::registryFile, path); }
void ChooseTemporaryDirectory(const char* directory) {
  Store(&Choices::temporaryDirectory, directory);
}

void ClearHostChoices() {
  ChooseOsVersion(nullptr);
  ChooseDeviceDirectory(nullptr);
  ChooseRegistryFile(nullptr);
  ChooseTemporaryDirectory(nullptr);
}

void GetOsVersion(OsVersion* version) {
  if (version == nullptr) return;
  *version = OsVersion{};
  {
    Choices& choices = TheChoices();
    std::lock_guard<std::mutex> hold(choices.lock);
    if (choices.osVersion) {
      *version = *choices.osVersion;
      return;
    }
  }
  // An unknown name answers as a failed query: the record stays zeroed.
  if (!ParseOsVersionName(EnvironmentOsVersionName().c_str(), version)) {
    SetLastError(kErrorInvalidParameter);
  }
}

namespace posix {

std::string DeviceDirectory() {
  std::string chosen = Chosen(&Choices::deviceDirectory);
  return chosen.empty() ? EnvironmentDeviceDirectory() : chosen;
}

std::string RegistryFile(const char* fallback) {
  std::string chosen = Chosen(&Choices::registryFile);
  if (!chosen.empty()) return chosen;
  std::string configured = EnvironmentValue("ZELTO_REGISTRY");
  return configured.empty() ? fallback : configured;
}

std::string TemporaryDirectory() {
  std::string chosen = Chosen(&Choices::temporaryDirectory);
  if (!chosen.empty()) return chosen;
  std::string configured = EnvironmentValue("TMPDIR");
  return configured.empty() ? "/tmp" : configured;
}

}  // namespace posix
}  // namespace platform
