// A simulated scanner for the fuzz targets that drive the exports: served
// from a private device directory in this process, with the platform layer's
// environment pointing there, a handle lent over the still-image method and
// the scanner opened. One session lives for the whole fuzzing run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/simulated_scanner.h"
#include "zeltold.h"

namespace zelto::fuzz {

class SimSession {
 public:
  // Starts the scanner and opens it; aborts when that fails, since every
  // input would then test nothing.
  SimSession() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelto-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
    root_ = pattern;
    const std::string devices = root_ + "/devices";
    setenv("ZELTO_DEVICE_DIR", devices.c_str(), 1);
    setenv("ZELTO_REGISTRY", (root_ + "/zelto.reg").c_str(), 1);
    setenv("ZELTO_OS_VERSION", "win2k", 1);
    setenv("TMPDIR", root_.c_str(), 1);
    // No sensor noise: the same input gives the same image every time.
    sim::SimulatedScanner::Options options;
    options.noise = false;
    scanner_ = std::make_unique<sim::SimulatedScanner>(options);
    scanner_->trace().SetLimit(1024);
    {
      auto lock = scanner_->Lock();
      sim::OpticsConfig config = scanner_->controller().optics.config();
      config.noise = false;
      scanner_->controller().optics.Configure(config);
    }
    if (!scanner_->Listen(devices)) Die("listen");
    Reopen();
    // As a host does before its first scan: lamp on, front end calibrated.
    if (LD_LampOn() != 1 || LD_DeviceInit() != 1) Die("lamp and front-end calibration");
  }

  // Lends a fresh handle and opens the scanner again (after a test made the
  // channel fail, say).
  void Reopen() {
    while (LD_CloseScanner() == 1) {
    }
    if (handle_ != platform::kInvalidHandle) platform::CloseDevice(handle_);
    handle_ = platform::OpenDevicePath("\\\\.\\ZeltoSTI", 0xC0000000, 0, 3, 0);
    if (handle_ == platform::kInvalidHandle) Die("open device");
    LD_SetIOHandle(reinterpret_cast<void*>(handle_), 1);
    if (LD_OpenScanner() != 1) Die("LD_OpenScanner");
  }

  sim::SimulatedScanner& scanner() { return *scanner_; }

  static uint32_t Status() {
    uint32_t code = 0xFFFFFFFF;
    LD_GetScannerStatus(&code);
    return code;
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "fuzz session: %s failed\n", what);
    std::abort();
  }

  std::string root_;
  std::unique_ptr<sim::SimulatedScanner> scanner_;
  platform::Handle handle_ = platform::kInvalidHandle;
};

}  // namespace zelto::fuzz
