// zscan: a command-line scanner host for the library.
//
// It starts the built-in simulated scanner in this process, lends its
// still-image handle to the library, opens the scanner through the exports
// and reports what it found. The platform layer's environment points into a
// private temporary directory, so nothing outside it is read or written.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/driver_state.h"
#include "sim/simulated_scanner.h"
#include "transport/transport.h"
#include "zeltold.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zscan -o FILE\n"
               "  Opens the built-in simulated scanner through the library and reports\n"
               "  what it found.\n");
}

const char* AccessMethodName(zelto::AccessMethod method) {
  switch (method) {
    case zelto::PortProtocol: return "still-image port protocol";
    case zelto::HandleIoctl: return "private control codes";
    case zelto::VxdIoctl: return "VxD";
  }
  return "unknown";
}

// A private directory for the platform layer's device directory, registry
// file and temporary files; removed when zscan ends.
class PrivateEnvironment {
 public:
  bool Create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/zscan-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    root_ = pattern;
    const std::string devices = root_ + "/devices";
    std::error_code error;
    std::filesystem::create_directory(devices, error);
    if (error) return false;
    setenv("ZELTO_DEVICE_DIR", devices.c_str(), 1);
    setenv("ZELTO_REGISTRY", (root_ + "/zelto.reg").c_str(), 1);  // absent: defaults
    setenv("ZELTO_OS_VERSION", "win2k", 1);
    setenv("TMPDIR", root_.c_str(), 1);
    return true;
  }
  ~PrivateEnvironment() {
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (output == nullptr) {
    Usage(stderr);
    return 2;
  }

  PrivateEnvironment environment;
  if (!environment.Create()) {
    std::fprintf(stderr, "zscan: cannot create a private temporary directory\n");
    return 1;
  }

  sim::SimulatedScanner scanner;
  const int handle = scanner.Connect(sim::EndpointKind::StillImage);
  if (handle < 0) {
    std::fprintf(stderr, "zscan: cannot connect to the simulated scanner\n");
    return 1;
  }
  if (LD_SetIOHandle(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), 1) != 1 ||
      LD_OpenScanner() != 1) {
    uint32_t code = 0;
    LD_GetScannerStatus(&code);
    std::fprintf(stderr, "zscan: the scanner did not open (error code %u)\n", code);
    close(handle);
    return 1;
  }

  std::printf("scanner:           simulated Gryphon scanner\n");
  std::printf("access method:     %s\n", AccessMethodName(zelto::GetAccessMethod()));
  std::printf("controller:        variant %u\n", zelto::g_driver.controllerVariant);
  std::printf("image mode:        %s\n", zelto::g_driver.qualityMode == 1 ? "quality" : "normal");
  std::printf("output:            %s not written: this build cannot scan yet\n", output);

  const int closed = LD_CloseScanner();
  LD_ClearIOHandle();
  close(handle);
  scanner.Stop();
  return closed == 1 ? 0 : 1;
}
