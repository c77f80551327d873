// zelto-escl: a driverless (eSCL, "AirScan") network scanner made of a
// Gryphon scanner: phones, laptops and sane-airscan scan from it with no
// driver of their own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/hostlib/image_encoder.h"
#include "tools/hostlib/output_sink.h"
#include "tools/hostlib/scan_session.h"
#include "tools/zelto-escl/announce.h"
#include "tools/zelto-escl/escl_documents.h"
#include "tools/zelto-escl/http_server.h"
#include "tools/zelto-escl/page_store.h"
#include "tools/zelto-escl/scan_service.h"
#include "tools/zelto-escl/web_api.h"

namespace {

void Usage() {
  std::printf(
      "Usage: zelto-escl [options]\n"
      "Serves a Gryphon scanner as a driverless eSCL (AirScan) network scanner.\n\n"
      "  -d, --device NAME      embedded (default: the built-in simulated scanner),\n"
      "                         still-image[:DIR], private-code[:DIR], vxd[:DIR] (a zelto-simd daemon),\n"
      "                         usb:BUS:ADDR or usb:VVVV:PPPP (a USB scanner): the names zscan takes\n"
      "      --listen ADDR:PORT where to listen (default 127.0.0.1:8090; 0.0.0.0:PORT for\n"
      "                         IPv4, [::]:PORT for IPv6 and IPv4; port 0 picks a free one)\n"
      "      --job-timeout S    drop a job whose page nobody fetches in S seconds (default 60)\n"
      "      --idle-timeout S   close a connection idle for S seconds (default 30)\n"
      "      --header-timeout S close a connection that has not sent its whole request\n"
      "                         S seconds after it opened or got its last answer (default 10)\n"
      "      --hold S           keep the scanner open S seconds after a job (default 5)\n"
      "      --lamp-time S      while held, switch the lamp off S seconds after a job (default\n"
      "                         30); it goes off when the hold ends in any case\n"
      "      --max-connections N  connections served at once (default 256)\n"
      "      --max-client-connections N  connections from one client address (default 16)\n"
      "      --allow-host NAME  serve requests that name this server NAME (besides localhost,\n"
      "                         its addresses, its host name and the announced name); repeatable\n"
      "      --png-level N      PNG compression, 0 (none, fastest) to 9 (smallest) (default 6)\n"
      "      --name NAME        the name announced on the network (default: make and model)\n"
      "      --uuid UUID        the scanner's UUID (default: derived from host and device)\n"
      "      --no-announce      do not announce the scanner with DNS-SD\n"
      "      --state-dir DIR    where the web page's pages are kept (default $XDG_RUNTIME_DIR/zelto-escl,\n"
      "                         else a private directory made in /tmp for this run)\n"
      "      --page-store-mb N  the most megabytes of pages kept (default 512)\n"
      "      --page-limit N     the most pages kept (default 100)\n"
      "      --page-expiry M    pages unused for M minutes are dropped (default 60)\n"
      "      --web-token-file FILE  the web page's access token, the first line of FILE (owner-only)\n"
      "      --web-open         no access token for the web page on a network address\n"
      "      --no-web           do not serve the web page and its API\n"
      "  -h, --help             this text\n");
}

// Leaves through std::exit, which does not unwind main's stack: destructors of main's local
// objects do not run. Whatever is already running has to be stopped by the caller first, as main
// does with the scan service when the HTTP server cannot start.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "zelto-escl: %s\n", message.c_str());
  std::exit(1);
}

// Reads the whole of text as a decimal number and ends the program when it is malformed or outside
// low to high, both inclusive. Callers can therefore use the result unchecked; option appears only
// in the message.
unsigned ParseUnsigned(const char* text, const char* option, unsigned low, unsigned high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // errno catches overflow, end == text catches input without digits, and *end catches trailing
  // characters such as the s in "30s". strtoul accepts a minus sign and wraps the value, so "-1"
  // becomes the largest unsigned long and is refused by the upper bound.
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Fail(std::string(option) + " must be a whole number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not '" + text + "'");
  }
  // Nothing is lost in the cast, since value is no larger than high, itself an unsigned.
  return static_cast<unsigned>(value);
}

// A UUID that stays the same for one scanner on one host, so clients that
// remember scanners by UUID find it again after a restart.
std::string StableUuid(const std::string& key) {
  // Two 64-bit hashes run over the same key from different starting values, so the halves of the
  // 128-bit result differ. Changing a constant, the shift or the key's layout gives every scanner
  // a new UUID, and clients would no longer recognise it.
  uint64_t h[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
  for (int k = 0; k < 2; ++k) {
    // The xor comes before the multiplication, so each byte affects all later steps and the order
    // of the characters counts. Overflow simply wraps, as unsigned arithmetic does.
    for (unsigned char c : key) h[k] = (h[k] ^ c) * 0x100000001b3ull;
    h[k] ^= h[k] >> 29;
  }
  uint8_t b[16];
  std::memcpy(b, h, 16);
  return escl::UuidText(b, 8);  // version 8: built from a name here
}

// The scanner's picture for the DNS-SD "representation" key: a flatbed
// drawn in a few rectangles, 128 x 128 PNG.
std::string Icon() {
  constexpr uint32_t kSize = 128;
  // Three bytes a pixel, 128 x 128 x 3 = 49152 in all, set to 255 so that whatever no rectangle
  // covers stays white.
  std::vector<uint8_t> pixels(size_t{kSize} * kSize * 3, 255);
  // The right and bottom edges are exclusive, so 120 x 100 as the far corner paints up to column
  // 119 and row 99. Coordinates are not checked against kSize; the calls below all stay within
  // 128.
  auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) {
        // Rows lie one after another without padding: pixel (8, 40) starts at byte (40 x 128 + 8)
        // x 3 = 15384.
        uint8_t* p = &pixels[(size_t{y} * kSize + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  };
  fill(8, 52, 120, 100, 90, 96, 104);     // body
  fill(8, 40, 120, 52, 60, 64, 70);       // lid
  fill(16, 60, 112, 68, 150, 200, 235);   // glass
  fill(96, 84, 108, 90, 120, 220, 120);   // lamp
  std::string png;
  // The encoder may deliver its output in several pieces, so each is appended. The callback holds
  // a reference to png, which must therefore be declared before the encoder and outlive it.
  auto sink = host::CallbackSink([&png](const uint8_t* data, size_t size) {
    png.append(reinterpret_cast<const char*>(data), size);
    return true;
  });
  auto encoder = host::CreateImageEncoder(host::ImageFormat::Png, std::move(sink));
  host::ImageInfo info;
  info.width = info.height = kSize;
  std::string error;
  // The steps must run in this order, and the short-circuit stops at the first failure. An empty
  // string is then returned and main starts the server all the same: a missing picture is not
  // fatal.
  if (!encoder || !encoder->BeginPage(info, &error) || !encoder->WriteRows(pixels.data(), kSize, &error) ||
      !encoder->EndPage(&error) || !encoder->Finish(&error)) {
    return "";
  }
  return png;
}

// The address family and interface the announcement may name: those the
// server listens on, so that clients never get an address it does not serve.
bool AnnouncedWhere(const escl::ListenAddress& listen, escl::Announcement* a, std::string* why) {
  // A wildcard address belongs to no single interface, so only the family is set and
  // interfaceIndex keeps its initial value. For a specific address the code further down finds the
  // one interface that carries it. False means do not announce, with the reason in *why.
  if (listen.host == "0.0.0.0") {
    a->family = escl::Announcement::Family::IPv4;
    return true;
  }
  if (listen.host == "::") {
    a->family = escl::Announcement::Family::Any;  // dual-stack
    return true;
  }
  a->family = listen.ipv6 ? escl::Announcement::Family::IPv6 : escl::Announcement::Family::IPv4;
  // Sized for the larger, 16-byte IPv6 address; an IPv4 address fills only the first 4 bytes, and
  // the comparison below reads just as many.
  unsigned char wanted[sizeof(in6_addr)];
  ::inet_pton(listen.ipv6 ? AF_INET6 : AF_INET, listen.host.c_str(), wanted);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    *why = "cannot list the network interfaces";
    return false;
  }
  // The loop ends once interfaceIndex is no longer negative, so the caller must pass an
  // Announcement whose index starts out negative.
  for (const ifaddrs* i = list; i != nullptr && a->interfaceIndex < 0; i = i->ifa_next) {
    // getifaddrs lists some interfaces without an address, hence the null check before the family
    // is read. The family must match before the cast in the next statement is valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != (listen.ipv6 ? AF_INET6 : AF_INET)) continue;
    const void* have = listen.ipv6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                                   : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    if (std::memcmp(have, wanted, listen.ipv6 ? 16 : 4) == 0) a->interfaceIndex = static_cast<int>(::if_nametoindex(i->ifa_name));
  }
  ::freeifaddrs(list);
  // Negative means no interface had the address; zero means if_nametoindex failed, for instance
  // because the interface has just gone.
  if (a->interfaceIndex <= 0) {
    *why = listen.host + " is on no network interface";
    return false;
  }
  return true;
}

// Decides two things in main: whether the web page needs a generated token and whether the scanner
// is announced. IPv4 accepts the whole 127.x.x.x range, IPv6 only the text "::1"; the wildcard
// addresses count as reachable from the network.
bool IsLoopback(const escl::ListenAddress& address) {
  return address.ipv6 ? address.host == "::1" : address.host.rfind("127.", 0) == 0;
}

// The access token from a file only its owner can read (the first line).
std::string ReadToken(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("--web-token-file: cannot open " + path + ": " + std::strerror(errno));
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) Fail("--web-token-file: " + path + " is not a regular file");
  // The mask covers every permission bit of group and others: mode 0640 leaves 040 and is refused,
  // while 0600 leaves 0.
  if ((st.st_mode & 077) != 0) Fail("--web-token-file: " + path + " may be read by other users (chmod 600 it)");
  std::ifstream in(path);
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  // Checked after trailing spaces and carriage returns are removed, so a file with Windows line
  // ends works. An empty file gives an empty token and ends here too.
  if (token.size() < 8 || token.size() > 64) Fail("--web-token-file: the token must be 8 to 64 characters");
  return token;
}

std::string NewToken() {
  std::random_device device;
  static const char* kLetters = "abcdefghijkmnpqrstuvwxyz23456789";  // no look-alikes
  std::string token;
  // The alphabet has exactly 32 characters, a power of two, so the remainder favours none of them.
  // Twenty characters of 5 bits each make 100 random bits. If the alphabet changes, the 32 must
  // change with it.
  for (int i = 0; i < 20; ++i) token += kLetters[device() % 32];
  return token;
}

// $XDG_RUNTIME_DIR/zelto-escl, or a directory of this run's own.
std::string DefaultStateDir(bool* temporary) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  // The variable is used only when it is an absolute path to an existing directory. The zelto-escl
  // directory below it is not created here, only named.
  if (runtime != nullptr && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
    *temporary = false;
    return std::string(runtime) + "/zelto-escl";
  }
  std::string dir = "/tmp/zelto-escl.XXXXXX";
  // mkdtemp writes the generated name over the X's in dir's own buffer, so dir holds the real path
  // afterwards. The directory is created with access for its owner only. *temporary tells main to
  // remove it at exit.
  if (::mkdtemp(dir.data()) == nullptr) Fail(std::string("cannot make a state directory in /tmp: ") + std::strerror(errno));
  *temporary = true;
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  // Options without a short form start at 1000 to stay clear of the character codes getopt_long
  // returns for 'd', 'h' and '?'.
  enum {
    kListen = 1000, kJobTimeout, kIdleTimeout, kHold, kLampTime, kMaxConnections, kName, kUuid, kNoAnnounce, kPngLevel,
    kHeaderTimeout, kMaxClientConnections, kAllowHost, kStateDir, kPageStoreMb, kPageLimit, kPageExpiry,
    kWebTokenFile, kWebOpen, kNoWeb
  };
  static const option longOptions[] = {
      {"device", required_argument, nullptr, 'd'},
      {"listen", required_argument, nullptr, kListen},
      {"job-timeout", required_argument, nullptr, kJobTimeout},
      {"idle-timeout", required_argument, nullptr, kIdleTimeout},
      {"hold", required_argument, nullptr, kHold},
      {"lamp-time", required_argument, nullptr, kLampTime},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"name", required_argument, nullptr, kName},
      {"uuid", required_argument, nullptr, kUuid},
      {"no-announce", no_argument, nullptr, kNoAnnounce},
      {"png-level", required_argument, nullptr, kPngLevel},
      {"header-timeout", required_argument, nullptr, kHeaderTimeout},
      {"max-client-connections", required_argument, nullptr, kMaxClientConnections},
      {"allow-host", required_argument, nullptr, kAllowHost},
      {"state-dir", required_argument, nullptr, kStateDir},
      {"page-store-mb", required_argument, nullptr, kPageStoreMb},
      {"page-limit", required_argument, nullptr, kPageLimit},
      {"page-expiry", required_argument, nullptr, kPageExpiry},
      {"web-token-file", required_argument, nullptr, kWebTokenFile},
      {"web-open", no_argument, nullptr, kWebOpen},
      {"no-web", no_argument, nullptr, kNoWeb},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  std::string device = "embedded";
  std::string listen = "127.0.0.1:8090";
  std::string name, uuid;
  // These defaults are repeated in the text Usage prints; change both together.
  unsigned jobTimeout = 60, idleTimeout = 30, hold = 5, lampTime = 30, maxConnections = 256, pngLevel = 6;
  unsigned headerTimeout = 10, maxClientConnections = 16;
  std::vector<std::string> allowedHosts;
  bool announce = true;
  std::string stateDir, tokenFile;
  bool webOpen = false, web = true;
  escl::PageStore::Limits limits;
  // Silences getopt's own messages, so that errors come out once, through Fail.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "d:h", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': device = optarg; break;
      case kListen: listen = optarg; break;
      case kJobTimeout: jobTimeout = ParseUnsigned(optarg, "--job-timeout", 1, 86400); break;
      case kIdleTimeout: idleTimeout = ParseUnsigned(optarg, "--idle-timeout", 1, 3600); break;
      case kHold: hold = ParseUnsigned(optarg, "--hold", 0, 3600); break;
      case kLampTime: lampTime = ParseUnsigned(optarg, "--lamp-time", 0, 3600); break;
      case kMaxConnections: maxConnections = ParseUnsigned(optarg, "--max-connections", 1, 4096); break;
      case kName: name = optarg; break;
      case kUuid: uuid = optarg; break;
      case kNoAnnounce: announce = false; break;
      case kPngLevel: pngLevel = ParseUnsigned(optarg, "--png-level", 0, 9); break;
      case kHeaderTimeout: headerTimeout = ParseUnsigned(optarg, "--header-timeout", 1, 3600); break;
      case kMaxClientConnections:
        maxClientConnections = ParseUnsigned(optarg, "--max-client-connections", 1, 4096);
        break;
      case kAllowHost: allowedHosts.push_back(optarg); break;
      case kStateDir: stateDir = optarg; break;
      // Widened to 64 bits before the shift, because megabytes to bytes can pass 32 bits: the
      // default-sized 512 gives 536870912, but the upper limit of 1048576 gives 2 to the power 40.
      case kPageStoreMb: limits.maxBytes = uint64_t{ParseUnsigned(optarg, "--page-store-mb", 1, 1u << 20)} << 20; break;
      case kPageLimit: limits.maxItems = ParseUnsigned(optarg, "--page-limit", 1, 10000); break;
      case kPageExpiry: limits.expiry = std::chrono::minutes(ParseUnsigned(optarg, "--page-expiry", 1, 7 * 24 * 60)); break;
      case kWebTokenFile: tokenFile = optarg; break;
      case kWebOpen: webOpen = true; break;
      case kNoWeb: web = false; break;
      case 'h': Usage(); return 0;
      default: {
        const std::string bad = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
        Fail("unknown or incomplete option '" + bad + "' (see zelto-escl --help)");
      }
    }
  }
  // getopt_long moves arguments that are not options to the end, so anything from optind on is a
  // stray word, wherever it stood on the command line.
  if (optind < argc) Fail(std::string("unexpected argument '") + argv[optind] + "'");

  escl::ScanService::Options serviceOptions;
  std::string error;
  if (!host::ParseDeviceName(device, &serviceOptions.device, &error)) Fail(error);
  escl::HttpServer::Options httpOptions;
  if (!escl::ParseListenAddress(listen, &httpOptions.listen, &error)) Fail(error);
  httpOptions.idleTimeoutSeconds = idleTimeout;
  httpOptions.connectionLimit = maxConnections;
  httpOptions.headerTimeoutSeconds = headerTimeout;
  httpOptions.perClientLimit = maxClientConnections;
  httpOptions.icon = Icon();
  // The text "localhost" remains if gethostname fails. The rest of the array is zero and the call
  // gets one byte less than its size, so even a cut-off name is terminated.
  char hostname[256] = "localhost";
  ::gethostname(hostname, sizeof hostname - 1);
  // The newline keeps the host and device parts of the key apart. The device part comes from the
  // parsed device, not from the text typed. A UUID given with --uuid is used as it stands.
  serviceOptions.uuid = uuid.empty() ? StableUuid(std::string(hostname) + "\n" + host::DeviceName(serviceOptions.device)) : uuid;
  serviceOptions.jobTimeout = std::chrono::seconds(jobTimeout);
  serviceOptions.holdTime = std::chrono::seconds(hold);
  serviceOptions.lampTime = std::chrono::seconds(lampTime);
  serviceOptions.encoder.pngLevel = static_cast<int>(pngLevel);

  // SIGTERM and SIGINT are taken by sigwait below, in this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Must come before any thread is started, since new threads inherit the mask. A thread with
  // these signals unblocked could receive one and end the process without the orderly stop below.
  // A signal that arrives during start-up stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The web page: its pages in a store of its own, an access token when
  // the server is reachable from a network.
  escl::WebApi::Options webOptions;
  webOptions.hostname = hostname;
  bool temporaryState = false;
  // Declared ahead of the service, the web API and the HTTP server, so it is destroyed after them;
  // WebApi keeps working on this store through a pointer.
  escl::PageStore store;
  if (web) {
    if (!tokenFile.empty()) {
      webOptions.accessToken = ReadToken(tokenFile);
    } else if (!webOpen && !IsLoopback(httpOptions.listen)) {
      webOptions.accessToken = NewToken();
    }
    if (stateDir.empty()) stateDir = DefaultStateDir(&temporaryState);
    if (!store.Open(stateDir, limits, &error)) Fail(error);
  }

  escl::ScanService service;
  std::unique_ptr<escl::WebApi> webApi;
  if (web) webApi = std::make_unique<escl::WebApi>(&service, &store, webOptions);
  if (!service.Start(serviceOptions, &error)) Fail(error);
  escl::HttpServer http(&service);
  // Null with --no-web. The server keeps only the raw pointer, so webApi must live until http has
  // stopped.
  http.SetWeb(webApi.get());
  if (!http.Start(httpOptions, &error)) {
    // Fail does not run destructors, so the service started above is stopped by hand.
    service.Stop();
    Fail(error);
  }
  http.guard().AddName(hostname);
  http.guard().AddName(std::string(hostname) + ".local");
  for (const std::string& name : allowedHosts) http.guard().AddName(name);
  const escl::Capabilities& caps = service.capabilities();
  std::string urls;
  for (const std::string& url : http.BaseUrls()) urls += (urls.empty() ? "" : ", ") + url + "/eSCL";
  std::fprintf(stderr, "zelto-escl: serving %s (%s) at %s\n", caps.makeAndModel.c_str(),
               host::DeviceName(serviceOptions.device).c_str(), urls.c_str());
  if (web) {
    std::fprintf(stderr, "zelto-escl: web page at %s/ (pages kept in %s)\n", http.BaseUrl().c_str(),
                 store.directory().c_str());
    // Only a generated token is printed, as the user has no other way to learn it. One read from a
    // file is already known and stays out of the log.
    if (!webOptions.accessToken.empty() && tokenFile.empty()) {
      std::fprintf(stderr, "zelto-escl: the web page's access token for this run: %s\n", webOptions.accessToken.c_str());
    }
  }

  escl::Announcer announcer;
  // Carries the outcome of all the branches below: empty means announced, otherwise it holds the
  // reason that is printed.
  std::string why;
  if (!announce) {
    why = "--no-announce";
  } else if (IsLoopback(httpOptions.listen)) {
    why = "listening on a loopback address only";
  } else {
    escl::Announcement a;
    a.name = name.empty() ? caps.makeAndModel : name;
    // Clients that find the scanner through DNS-SD send the announced host name in their requests,
    // so the guard must accept it. The callback refers to http, which therefore has to outlive the
    // announcer.
    a.onHostName = [&http](const std::string& announced) { http.guard().AddName(announced); };
    // The port actually bound, which differs from the one asked for when that was 0.
    a.port = http.port();
    a.txt = {{"txtvers", "1"},
             {"vers", escl::kEsclVersion},
             {"rs", "eSCL"},
             {"ty", caps.makeAndModel},
             {"UUID", caps.uuid},
             {"pdl", "image/jpeg,image/png,application/pdf"},
             {"cs", "color,grayscale,binary"},
             {"is", "platen"},
             {"duplex", "F"},
             {"note", ""}};
    a.urls = {{"adminurl", "/"}, {"representation", "/icon.png"}};
    if (!AnnouncedWhere(httpOptions.listen, &a, &why)) {
      // not announced: `why` says so
    } else if (announcer.Start(a, &why)) {
      why.clear();
    }
  }
  if (!why.empty()) std::fprintf(stderr, "zelto-escl: not announced: %s\n", why.c_str());
  std::fflush(stderr);

  int signal = 0;
  // Blocks the main thread for the whole life of the server; the work goes on in other threads.
  // The set holds just two signals, so whatever is not SIGINT is SIGTERM.
  sigwait(&stopSignals, &signal);
  std::fprintf(stderr, "zelto-escl: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  // The order matters. The announcement goes first, so no new clients are drawn in, then new
  // connections are refused. The service stops while open connections are still served, which lets
  // waiting readers see the end of their job, and only then does the HTTP server stop.
  announcer.Stop();
  http.Quiesce();
  service.Stop();
  if (webApi) webApi->Stop();
  http.Stop();
  // Destroyed only now, because the HTTP server could call it until Stop returned, and before the
  // store is closed, because it points to that store.
  webApi.reset();
  store.Close();
  // rmdir removes only an empty directory, so anything still in it is kept.
  if (temporaryState) ::rmdir(stateDir.c_str());
  return 0;
}
