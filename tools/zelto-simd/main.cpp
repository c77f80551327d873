// zelto-simd: the simulated scanner as a daemon. It creates the three driver
// endpoints and its control socket in the device directory and serves them
// until a quit command, SIGTERM or SIGINT, then removes them.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "sim/document.h"
#include "sim/simulated_scanner.h"
#include "tools/hostlib/scanner_lock.h"
#include "tools/zelto-simd/tcp_listener.h"

namespace {

// Microseconds of real time per line-period unit under --pace: the usual line
// period of 5408 units then gives a line every 5.4 ms.
constexpr double kPaceMicrosecondsPerUnit = 1.0;

// Goes to stdout with exit status 0 when help is asked for, and to stderr with status 2 after an
// unknown argument. The defaults quoted in the text are set elsewhere, such as the 30 idle seconds
// in main and the pace constant above, so a change to one needs a change here too.
void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: zelto-simd [OPTION]...\n"
      "Serves a simulated scanner to other processes on sockets in a device directory.\n"
      "\n"
      "  --device-dir DIR       where to create the endpoints (default: $ZELTO_DEVICE_DIR,\n"
      "                         else $XDG_RUNTIME_DIR/zelto, else /tmp/zelto-UID); a\n"
      "                         directory another zelto-simd serves is refused\n"
      "  --variant 1|2          controller variant (default 1)\n"
      "  --model 1|2            model kind (default 1)\n"
      "  --document chart|FILE  what lies on the glass: the built-in test chart (default)\n"
      "                         or a PNG file, taken at its recorded resolution (else 600\n"
      "                         pixels per inch)\n"
      "  --noise on|off         sensor noise (default on)\n"
      "  --noise-seed N         seed of the noise (default 1)\n"
      "  --pace                 real-time pacing: a line becomes ready every line period,\n"
      "                         at 1 microsecond per period unit (the usual period of 5408\n"
      "                         gives 5.4 ms a line), so that a host's progress is visible\n"
      "  --eeprom FILE          keep the EEPROM's words in FILE across runs (created on the\n"
      "                         first stored word; without it every run is a new scanner)\n"
      "  --tcp-port N           also serve on 127.0.0.1:N (0: a free port, printed), for\n"
      "                         loopback clients that prove they act for this user: a\n"
      "                         connection first sends the 64 characters of the secret in\n"
      "                         DIR/zelto-simd.token (new each run, owner-only), then one\n"
      "                         byte choosing its endpoint: 1 still-image, 2 private codes\n"
      "  --idle-timeout S       close control connections silent for S seconds (default 30)\n"
      "  --fault NAME           put a fault in force (repeatable): weak-lamp, strip-dust,\n"
      "                         no-mark, dead-blue, short-bulk-read:N (private bulk read N\n"
      "                         hands back half of its bytes)\n"
      "  -h, --help             this text\n"
      "\n"
      "Control: the socket zelto-simd.control in the device directory (owner only) takes\n"
      "one command a line and answers one line, \"ok ...\" or \"error ...\":\n"
      "  press 1|2|3|up|down|both    press a panel button (latched until the host reads it)\n"
      "  hold 1|2|3|up|down|both     keep it down;  release [BUTTON]  let go (all buttons)\n"
      "  display                     the two displayed characters\n"
      "  leds                        LED states\n"
      "  status                      lamp, engine, lines served in this pass and in all,\n"
      "                              whether the last scan asked for the compressed stream\n"
      "  quit                        clean shutdown\n"
      "for example: echo 'press 1' | socat - UNIX-CONNECT:DIR/zelto-simd.control\n"
      "SIGUSR1 and SIGUSR2 press number buttons 1 and 2; SIGTERM and SIGINT shut down.\n"
      "\n"
      "One host session at a time: the first still-image or private-code connection that\n"
      "makes a request owns the scanner until it closes; requests of other connections are\n"
      "refused with ERROR_BUSY (170), and so are VxD calls while a session is open.\n"
      "Endpoint sockets are owner-only and serve only processes of this user.\n");
}

// Exits with status 2. std::exit does not run the destructors of main's local objects, so once the
// scanner is listening a caller must stop it before calling this.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "zelto-simd: %s\n", message.c_str());
  std::exit(2);
}

// Compares the whole text, so "01" or "1x" is refused. No return follows the last call because
// Fail never comes back.
int ParseOneOrTwo(const std::string& option, const char* text) {
  if (std::strcmp(text, "1") == 0) return 1;
  if (std::strcmp(text, "2") == 0) return 2;
  Fail(option + " takes 1 or 2");
}

// strtoull by itself skips leading blanks and accepts a sign, turning "-1" into a huge number;
// requiring a digit first rules out both, and the empty string too. errno is cleared beforehand
// because strtoull sets it only on overflow. The range check precedes the cast, so 4294967296 is
// refused instead of wrapping to seed 0.
uint32_t ParseSeed(const char* text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull)
    Fail("--noise-seed takes a number from 0 to 4294967295");
  return static_cast<uint32_t>(value);
}

}  // namespace

// Everything that can be checked without touching the device directory comes first: options,
// document, EEPROM file, fault names. Then the scanner, the control socket and the TCP listener
// open in that order, and each failure closes what was opened before it. Status 2 means a refused
// argument or directory, 1 that something could not be loaded or opened.
int main(int argc, char** argv) {
  sim::SimulatedScanner::Options options;
  std::string deviceDir = sim::SimulatedScanner::DefaultDeviceDir();
  std::string document = "chart";
  long tcpPort = -1;  // no TCP listener
  double idleSeconds = 30;
  std::vector<std::string> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i onto the value, so the loop's own increment then steps past it. Whatever follows the
    // option is taken as its value, even text that starts with a dash.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--device-dir") {
      deviceDir = value();
    } else if (arg == "--variant") {
      options.variant = ParseOneOrTwo(arg, value());
    } else if (arg == "--model") {
      options.modelKind = ParseOneOrTwo(arg, value());
    } else if (arg == "--document") {
      document = value();
    } else if (arg == "--noise") {
      const std::string v = value();
      if (v != "on" && v != "off") Fail("--noise takes on or off");
      options.noise = v == "on";
    } else if (arg == "--noise-seed") {
      options.noiseSeed = ParseSeed(value());
    } else if (arg == "--pace") {
      options.pace = kPaceMicrosecondsPerUnit;
    } else if (arg == "--eeprom") {
      options.eepromPath = value();
    } else if (arg == "--tcp-port") {
      const char* text = value();
      char* end = nullptr;
      tcpPort = std::strtol(text, &end, 10);
      // An out-of-range number needs no errno check: strtol then returns the largest or smallest
      // long, which the range test refuses. Negative input is refused as well, so -1 can only mean
      // that the option was not given.
      if (end == text || *end != '\0' || tcpPort < 0 || tcpPort > 65535)
        Fail("--tcp-port takes a port number, 0 to 65535");
    } else if (arg == "--idle-timeout") {
      const char* text = value();
      char* end = nullptr;
      idleSeconds = std::strtod(text, &end);
      // Written as !(x > 0) so that "nan", which strtod accepts, is refused too: every comparison
      // with it is false. Infinity fails the upper limit.
      if (end == text || *end != '\0' || !(idleSeconds > 0) || idleSeconds > 86400)
        Fail("--idle-timeout takes a number of seconds, above 0 and at most 86400");
    } else if (arg == "--fault") {
      // Only collected here, since the scanner that knows the names does not exist yet; a wrong
      // name is reported when the faults are applied.
      faults.push_back(value());
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "zelto-simd: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (deviceDir.empty()) Fail("--device-dir needs a directory");
  // The shared /tmp fallback may have been made by another user to catch
  // our clients: serve only in one that is ours alone.
  if (std::string why; !host::CheckDeviceDir(deviceDir, &why)) Fail(why);
#if defined(__GLIBC__)
  // Large buffers come from their own mappings and go back when freed, so
  // the daemon's memory returns to its resting size after a burst.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  // The word "chart" always means the built-in one, so a file of that name has to be given as
  // ./chart.
  sim::Document glass = sim::Document::Chart();
  if (document != "chart" && !sim::Document::LoadPng(document, glass)) {
    std::fprintf(stderr, "zelto-simd: cannot load the document %s (not a readable PNG file)\n",
                 document.c_str());
    return 1;
  }

  // Block the signals before any thread starts: the main loop takes them
  // through a signalfd, no thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection whose peer has gone then fails with EPIPE instead of ending the
  // daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Non-blocking, because the main loop reads it until nothing is left and would otherwise hang on
  // the last read.
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::fprintf(stderr, "zelto-simd: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  // Declared before the control server and the TCP listener, which keep references to it, so it is
  // destroyed after both.
  sim::SimulatedScanner scanner(options);
  if (!scanner.eepromLoaded()) {
    std::fprintf(stderr, "zelto-simd: cannot read the EEPROM file %s\n", options.eepromPath.c_str());
    return 1;
  }
  // Set before Listen, so that no host can scan before the document is in place.
  scanner.controller().optics.SetDocument(std::move(glass));
  for (const std::string& fault : faults) {
    if (std::string why; !scanner.ApplyNamedFault(fault, &why)) Fail("--fault: " + why);
  }
  // A daemon serves for as long as it runs: keep no trace, so memory stays flat.
  scanner.trace().SetLimit(0);
  {
    auto lock = scanner.Lock();
    scanner.device().exclusive = true;  // one host session at a time
  }
  // Must come before control.Open, which replaces a leftover socket on the understanding that this
  // process already holds the directory.
  if (!scanner.Listen(deviceDir)) {
    std::fprintf(stderr,
                 "zelto-simd: cannot serve %s (another simulated scanner holds it, or it "
                 "cannot be created)\n",
                 deviceDir.c_str());
    return 1;
  }
  // Checked again now that it exists: another user may have made it
  // between the first check and its creation.
  if (std::string why; !host::CheckDeviceDir(deviceDir, &why)) {
    scanner.Stop();
    Fail(why);
  }
  simd::ControlServer control(scanner);
  // Fractions of a second count: 2.5 becomes 2500 ms. The upper limit of 86400 s gives 86400000
  // ms, which still fits poll's int timeout.
  control.SetIdleTimeout(std::chrono::milliseconds(static_cast<long long>(idleSeconds * 1000)));
  std::string error;
  if (!control.Open(deviceDir, &error)) {
    std::fprintf(stderr, "zelto-simd: %s\n", error.c_str());
    scanner.Stop();
    return 1;
  }
  zeltosimd::TcpListener tcp(scanner);
  std::string token;
  if (tcpPort >= 0) {
    token = zeltosimd::NewToken();
    // The file is written before the port opens, so a client that can connect can already find the
    // secret. With an empty token the write is skipped and error stays unset, hence the separate
    // message.
    if (token.empty() || !zeltosimd::WriteTokenFile(deviceDir, token, &error)) {
      std::fprintf(stderr, "zelto-simd: %s\n", token.empty() ? "no random source for the TCP secret" : error.c_str());
      control.Close();
      scanner.Stop();
      return 1;
    }
  }
  if (tcpPort >= 0 && !tcp.Start(static_cast<uint16_t>(tcpPort), token)) {
    std::fprintf(stderr, "zelto-simd: cannot listen on 127.0.0.1:%ld\n", tcpPort);
    control.Close();
    scanner.Stop();
    return 1;
  }
  std::printf("zelto-simd: serving variant %d, model %d, %s%s in %s\n", options.variant,
              options.modelKind, document == "chart" ? "the chart" : document.c_str(),
              options.pace > 0 ? ", paced" : "", deviceDir.c_str());
  // Prints the port really bound, which differs from the option when that was 0.
  if (tcpPort >= 0) std::printf("zelto-simd: tcp 127.0.0.1:%u\n", static_cast<unsigned>(tcp.port()));
  // Into a pipe or file stdout is fully buffered; without the flush a parent process waiting for
  // these lines would not see them while the daemon runs. By now every endpoint is open.
  std::fflush(stdout);

  bool stop = false;
  std::vector<pollfd> fds;
  while (!stop) {
    fds.clear();
    // The signal descriptor takes index 0 and the control descriptors start at 1, the index passed
    // to Handle below. The list is rebuilt each round because connections come and go.
    fds.push_back({signalFd, POLLIN, 0});
    control.AppendPollFds(fds);
    // The timeout wakes the loop when a silent connection is due to be closed, so Handle also runs
    // when no descriptor is ready.
    if (::poll(fds.data(), fds.size(), control.PollTimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zelto-simd: poll: %s\n", std::strerror(errno));
      // Leaves the loop rather than main, so the shutdown steps below still run.
      break;
    }
    // Signals before commands: a signal sent before a command was written is
    // acted on before that command.
    signalfd_siginfo info;
    // Reads without looking at what poll reported; with no signal waiting the read fails at once
    // and the loop ends. Equal signals that arrive before a read merge into one, so two quick
    // SIGUSR1 may press the button once.
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // The final else stands for SIGTERM and SIGINT. A signal added to the blocked set needs its
      // own branch before it, or it will stop the daemon.
      if (info.ssi_signo == SIGUSR1) scanner.controller().panel.PressNumber(1);
      else if (info.ssi_signo == SIGUSR2) scanner.controller().panel.PressNumber(2);
      else stop = true;
    }
    // After a stop signal, commands still waiting on the control socket are not run.
    if (!stop) stop = control.Handle(fds, 1);
  }
  // The control server and the TCP listener both act on the scanner, so they end before it is
  // stopped.
  control.Close();
  tcp.Stop();
  // Without the option no token was written, so nothing is removed. It goes before the scanner
  // stops, while the directory is still held by this daemon and the file cannot belong to a
  // successor.
  if (tcpPort >= 0) ::unlink((deviceDir + "/" + zeltosimd::kTokenFileName).c_str());
  scanner.Stop();  // the EEPROM file was rewritten with every stored word
  ::close(signalFd);
  std::printf("zelto-simd: stopped\n");
  return 0;
}
