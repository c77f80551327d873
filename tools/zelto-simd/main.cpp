// zelto-simd: the simulated scanner as a daemon. It creates the three driver
// endpoints in the device directory and serves them until SIGTERM or SIGINT,
// then removes them.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <signal.h>

#include "sim/simulated_scanner.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: zelto-simd [--device-dir DIR] [--variant 1|2] [--model 1|2] [--eeprom FILE]\n"
               "  --device-dir DIR  where to create the endpoints (default: $ZELTO_DEVICE_DIR,\n"
               "                    else $XDG_RUNTIME_DIR/zelto, else /tmp/zelto-UID)\n"
               "  --variant 1|2     controller variant (default 1)\n"
               "  --model 1|2       model kind (default 1)\n"
               "  --eeprom FILE     keep the EEPROM's words in FILE across runs (created on\n"
               "                    the first stored word; without it every run is a new scanner)\n");
}

bool ParseOneOrTwo(const char* text, int* out) {
  if (std::strcmp(text, "1") == 0) *out = 1;
  else if (std::strcmp(text, "2") == 0) *out = 2;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::SimulatedScanner::Options options;
  std::string deviceDir = sim::SimulatedScanner::DefaultDeviceDir();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelto-simd: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--device-dir") {
      deviceDir = value();
    } else if (arg == "--variant") {
      if (!ParseOneOrTwo(value(), &options.variant)) {
        std::fprintf(stderr, "zelto-simd: --variant takes 1 or 2\n");
        return 2;
      }
    } else if (arg == "--model") {
      if (!ParseOneOrTwo(value(), &options.modelKind)) {
        std::fprintf(stderr, "zelto-simd: --model takes 1 or 2\n");
        return 2;
      }
    } else if (arg == "--eeprom") {
      options.eepromPath = value();
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "zelto-simd: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only the main
  // thread takes them, with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  sim::SimulatedScanner scanner(options);
  if (!scanner.eepromLoaded()) {
    std::fprintf(stderr, "zelto-simd: cannot read the EEPROM file %s\n", options.eepromPath.c_str());
    return 1;
  }
  // A daemon serves for as long as it runs: keep no trace, so memory stays flat.
  scanner.trace().SetLimit(0);
  if (!scanner.Listen(deviceDir)) {
    std::fprintf(stderr,
                 "zelto-simd: cannot serve %s (another simulated scanner holds it, or it "
                 "cannot be created)\n",
                 deviceDir.c_str());
    return 1;
  }
  std::printf("zelto-simd: serving variant %d, model %d in %s\n", options.variant,
              options.modelKind, deviceDir.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  scanner.Stop();
  std::printf("zelto-simd: stopped\n");
  return 0;
}
