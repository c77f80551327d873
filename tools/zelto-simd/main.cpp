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
#include "tools/zelto-simd/tcp_listener.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: zelto-simd [--device-dir DIR] [--variant 1|2] [--model 1|2] [--eeprom FILE]\n"
               "                  [--no-noise] [--tcp-port N]\n"
               "  --device-dir DIR  where to create the endpoints (default: $ZELTO_DEVICE_DIR,\n"
               "                    else $XDG_RUNTIME_DIR/zelto, else /tmp/zelto-UID)\n"
               "  --variant 1|2     controller variant (default 1)\n"
               "  --model 1|2       model kind (default 1)\n"
               "  --eeprom FILE     keep the EEPROM's words in FILE across runs (created on\n"
               "                    the first stored word; without it every run is a new scanner)\n"
               "  --no-noise        a sensor without noise: every scan of a request gives the\n"
               "                    same image\n"
               "  --tcp-port N      also serve on 127.0.0.1:N (0: a free port, printed), for\n"
               "                    loopback clients only; a connection's first byte chooses\n"
               "                    its endpoint: 1 still-image, 2 private control codes\n");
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
  long tcpPort = -1;  // no TCP listener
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
    } else if (arg == "--no-noise") {
      options.noise = false;
    } else if (arg == "--tcp-port") {
      const char* text = value();
      char* end = nullptr;
      tcpPort = std::strtol(text, &end, 10);
      if (end == text || *end != '\0' || tcpPort < 0 || tcpPort > 65535) {
        std::fprintf(stderr, "zelto-simd: --tcp-port takes a port number, 0 to 65535\n");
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
  zeltosimd::TcpListener tcp(scanner);
  if (tcpPort >= 0 && !tcp.Start(static_cast<uint16_t>(tcpPort))) {
    std::fprintf(stderr, "zelto-simd: cannot listen on 127.0.0.1:%ld\n", tcpPort);
    scanner.Stop();
    return 1;
  }
  std::printf("zelto-simd: serving variant %d, model %d in %s\n", options.variant,
              options.modelKind, deviceDir.c_str());
  if (tcpPort >= 0) std::printf("zelto-simd: tcp 127.0.0.1:%u\n", static_cast<unsigned>(tcp.port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  tcp.Stop();
  scanner.Stop();
  std::printf("zelto-simd: stopped\n");
  return 0;
}
