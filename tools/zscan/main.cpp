// zscan: scan with a Gryphon scanner from the command line, in the manner of
// scanimage, and drive the scanner's other jobs (calibration, lamp,
// self-test, panel, NVRAM).

#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_choices.h"
#include "tools/hostlib/image_encoder.h"
#include "tools/hostlib/output_sink.h"
#include "tools/hostlib/scan_session.h"
#include "tools/zscan/diagnose.h"
#include "tools/trace/capture_reader.h"
#include "tools/trace/replay.h"
#include "tools/trace/trace_report.h"
#include "zeltold.h"

#ifndef ZELTO_VERSION
// Fallback for builds that do not define the version. The text shows up in --version and in the
// application name that TraceSettingsOf stores with a recorded trace.
#define ZELTO_VERSION "unknown"
#endif

namespace {

// Exit statuses follow scanimage: 0 success, 1 a usage or file error, and
// for a failure of the scanner the SANE status it amounts to. A scan ended
// by a signal exits with 128 + the signal's number.
constexpr int kExitUsage = 1;
constexpr int kExitDeviceBusy = 3;  // SANE_STATUS_DEVICE_BUSY
constexpr int kExitInvalid = 4;     // SANE_STATUS_INVAL
constexpr int kExitIoError = 9;     // SANE_STATUS_IO_ERROR
constexpr int kExitNoMemory = 10;   // SANE_STATUS_NO_MEM
constexpr int kExitAccessDenied = 11;  // SANE_STATUS_ACCESS_DENIED

// Thrown for any failure; main prints it as one line. Unwinding lets the
// encoders remove their temporary files and the session close.
struct Failure {
  std::string message;
  // Failures thrown without a status of their own count as usage or file errors. DeviceFail,
  // OpenSession and Diagnose fill in a scanner status instead.
  int status = kExitUsage;
};

// Thrown when a signal asked zscan to stop.
struct Interrupted {
  int signal;
};

// Being noreturn matters to callers: RunTraceCommand ends in a Fail with no return after it, and
// the parsers use their value straight after the check that may call this.
[[noreturn]] void Fail(const std::string& message) { throw Failure{message, kExitUsage}; }

// Maps the library's last status code to an exit status. It has to run before another library call
// can replace that code. A code without a case of its own, including 0 when the library recorded
// nothing, becomes the general I/O error 9.
int LibraryExitStatus() {
  uint32_t code = 0;
  LD_GetScannerStatus(&code);
  switch (code) {
    case ZELTO_ERR_NO_MEMORY: return kExitNoMemory;
    case ZELTO_ERR_BAD_PARAMETERS: return kExitInvalid;
    default: return kExitIoError;
  }
}

// A failure of the scanner or its connection.
[[noreturn]] void DeviceFail(const std::string& message) { throw Failure{message, LibraryExitStatus()}; }

// --- signals ----------------------------------------------------------------

volatile std::sig_atomic_t g_signal = 0;
// Set while zscan may block opening a FIFO: nothing to clean up yet, and
// the open would be restarted after the handler, so leave at once.
volatile std::sig_atomic_t g_leaveAtOnce = 0;

// Runs in signal context, so it only reads and sets flags and makes a few plain system calls. The
// real stop happens later, when normal code reaches CheckSignal and throws. Throwing from here
// would not unwind the scan properly.
void OnSignal(int signal) {
  // _exit skips destructors and atexit handlers, which may not run inside a signal handler.
  // Nothing is lost, because the flag is only up while OpenOutput waits for a FIFO, before the
  // encoder for that output exists. SIGINT gives 128 + 2 = 130.
  if (g_leaveAtOnce) ::_exit(128 + signal);
  // The signal is blocked while its own handler runs, so the raised copy is delivered when the
  // handler returns, now with the default action. The process then dies by the signal itself. The
  // second signal need not be the same one as the first: SIGTERM after SIGINT also ends here.
  if (g_signal != 0) {  // a second signal while stopping: end now
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  // Only the first signal is kept; its number ends up in Interrupted and in the exit status.
  g_signal = signal;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART, interrupted reads and writes carry on instead of failing with EINTR in the
  // middle of a page. The price is that a blocked call does not notice the signal, so loops must
  // call CheckSignal between steps. poll is not restarted even with this flag, which lets the
  // prompt in WaitForNextPage react at once.
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
  // A reader that goes away is a write error with a message, not a silent
  // death that leaves the scanner running.
  ::signal(SIGPIPE, SIG_IGN);
}

// Turns the flag set by OnSignal into an exception, at points where unwinding is allowed. Any new
// loop that can run for long during a scan needs a call to this, or Ctrl+C will seem dead until a
// second press kills the process without cleanup.
void CheckSignal() {
  if (g_signal != 0) throw Interrupted{g_signal};
}

// --- options ------------------------------------------------------------------

struct Options {
  std::string device = "embedded";
  bool list = false;
  bool listAll = false;  // -L --all: every endpoint of a daemon
  bool allOptions = false;
  bool dontScan = false;
  host::ScanRequest request;
  std::string output;
  // Kept apart from the name so that PlanOutput and Diagnose can tell a missing -o, which means
  // standard output, from one that was given.
  bool outputGiven = false;
  // Needed because format starts as Png: without this flag FormatFor could not tell an explicit
  // --format png from no option, and would not look at the file name.
  bool formatGiven = false;
  host::ImageFormat format = host::ImageFormat::Png;
  host::EncoderOptions encoder;
  bool progress = false;
  bool batch = false;
  std::string batchPattern;
  // Together with batchPrompt this decides the loop in Scan: 0 with a prompt runs until end of
  // input, 0 without a prompt scans one page.
  long batchCount = 0;  // 0: one page, or until Ctrl+D with --batch-prompt
  long batchStart = 1;
  long batchIncrement = 1;
  bool batchPrompt = false;
  bool batchPrint = false;
  std::string debugDumpDir;
  // Empty means that ZELTO_TRACE decides; see TraceSettingsOf.
  std::string tracePath;
  uint64_t traceLimitBytes = 0;  // 0: ZELTO_TRACE_LIMIT or the default
  // The words left after option parsing: the verb first, then its arguments. Empty means a plain
  // scan.
  std::vector<std::string> command;
};

void Usage() {
  std::printf(
      "Usage: zscan [options] [command]\n"
      "Scans a page into an image file, or runs one of the scanner's other jobs.\n\n"
      "Options:\n"
      "  -d, --device NAME     embedded (default: the built-in simulated scanner),\n"
      "                        still-image[:DIR], private-code[:DIR] or vxd[:DIR] (a zelto-simd daemon),\n"
      "                        usb:BUS:ADDR or usb:VVVV:PPPP (a USB scanner; -L lists those whose ids\n"
      "                        are in ZELTO_USB_IDS=0xVVVV:0xPPPP,...), replay:FILE or\n"
      "                        replay-lenient:FILE (a recorded session); the SANE names zelto:NAME too\n"
      "  -L, --list-devices    list the scanners: a daemon once, by its still-image\n"
      "                        endpoint (--all: its private-code and VxD endpoints too)\n"
      "  -A, --all-options     list the scanner's scan options with their ranges\n"
      "  -n, --dont-scan       check the options and open the scanner, but do not scan\n"
      "      --mode MODE       Color, Gray or Lineart (default Color)\n"
      "      --resolution N    10 to 1200 pixels per inch (default 300)\n"
      "  -l, -t MM             left and top edge of the scan area, millimetres\n"
      "  -x, -y MM             width and height of the scan area, millimetres\n"
      "      --depth 8|16      bits per sample (default 8)\n"
      "      --no-compression  uncompressed image data from the scanner (compressed,\n"
      "                        lossless, is the default; --compression asks for it)\n"
      "      --zoom            interpolate from a slightly higher scan resolution\n"
      "      --format FORMAT   png, jpeg, tiff, pnm or pdf (default: from the file name's\n"
      "                        extension; png for a name without one, pnm on standard output)\n"
      "  -o, --output FILE     the image file; - or no -o: standard output\n"
      "      --png-level N     PNG compression, 0 (none) to 9 (smallest) (default 6)\n"
      "      --jpeg-quality N  JPEG quality 1 to 100 (default 75), also for PDF pages\n"
      "  -p, --progress        show a progress bar on standard error\n"
      "      --batch[=PATTERN] scan several pages into PATTERN (default page%%d.EXT; %%d or\n"
      "                        %%03d is the page number; without it the number goes before the\n"
      "                        extension, and a .pdf or .tif name gets all pages in one file)\n"
      "      --batch-count N   pages in a batch (default 1; until Ctrl+D with --batch-prompt)\n"
      "      --batch-start N   number of the first page (default 1)\n"
      "      --batch-increment N  step between page numbers (default 1)\n"
      "      --batch-prompt    wait for Enter or a scanner panel button before each page\n"
      "      --batch-print     print each finished file name on standard output\n"
      "      --debug-dumps DIR write the calibration debug files into DIR\n"
      "      --trace FILE      record every device request and its answer into FILE (pcapng,\n"
      "                        as Wireshark reads USB captures; also ZELTO_TRACE=FILE)\n"
      "      --trace-limit MIB stop recording once the trace reaches MIB mebibytes (default 256)\n"
      "  -V, --version         print the version\n"
      "  -h, --help            this text\n\n"
      "Commands:\n"
      "  scan                  (default) scan a page\n"
      "  calibrate             run the front-end calibration\n"
      "  lamp on|off|status    switch the lamp or ask whether it is lit\n"
      "  selftest              test the controller's memory\n"
      "  diagnose -o FILE      check the scanner's health (lamp, self-test, calibration,\n"
      "                        reference mark) and write a report as one HTML file\n"
      "  ability               print the scanner's ability record\n"
      "  buttons               print the front panel's button states\n"
      "  display [N]           show N (0-99) on the panel display, or print it\n"
      "  led 1|2 on|off        switch a panel LED\n"
      "  nvram read OFFSET COUNT        print NVRAM bytes in hex\n"
      "  nvram write OFFSET HEXBYTES    store bytes into NVRAM\n"
      "  trace show [--all] FILE        a recorded session (or a usbmon or USBPcap capture) by\n"
      "                                 phase, register and bulk transfer\n"
      "  trace diff [--all] A B         two captures side by side by phase and register\n\n"
      "Exit status: 0 success, 1 a usage or file error, 3 the scanner is busy, 4 the\n"
      "scanner refused the parameters, 9 a scanner or connection failure, 10 out of memory,\n"
      "11 no permission to open the scanner,\n"
      "128+N stopped by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP).\n");
}

// Parses a whole decimal number and accepts it only if the entire text was used. strtoul would
// take a minus sign and wrap the value round to a huge one, so a leading sign is refused outright.
// With a range of 10 to 1200, "300" passes, while "300dpi", "-300", "" and "5" all end in Fail.
// The bounds are inclusive.
unsigned ParseUnsigned(const char* text, const char* option, unsigned low, unsigned high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || *text == '+' || value < low ||
      value > high) {
    Fail(std::string(option) + " must be a whole number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not '" + text + "'");
  }
  return static_cast<unsigned>(value);
}

// The signed counterpart of ParseUnsigned. Here a leading minus is allowed, since
// --batch-increment may count downwards.
long ParseLong(const char* text, const char* option, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Fail(std::string(option) + " must be a whole number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

// A length in millimetres, written in decimal (strtod alone would take
// "0x10" as sixteen, "inf" or "1e3").
double ParseMm(const char* text, const char* option) {
  const std::string s = text;
  // Checks the characters before strtod sees the text: digits and at most one point, and not a
  // point alone. So "210", "5.5" and ".5" pass, while "-5", "1e3" and "1.2.3" do not. As no sign
  // gets through, a returned length cannot be negative.
  const bool decimal = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                       std::count(s.begin(), s.end(), '.') <= 1 && s != ".";
  const double value = decimal ? std::strtod(text, nullptr) : -1;
  // 1000 mm is only a coarse upper limit for the text. Whether the area suits the scanner is
  // decided later, when Main passes the request to BuildScanParameters.
  if (!decimal || value > 1000) {
    Fail(std::string(option) + " must be a length in millimetres, not '" + text + "'");
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  // Codes for options that have only a long name. They start at 1000 to stay clear of the
  // character codes that the short options return through the same switch.
  enum {
    kMode = 1000, kResolution, kDepth, kCompression, kNoCompression, kZoom, kFormat,
    kBatch, kBatchCount, kBatchStart, kBatchIncrement, kBatchPrompt, kBatchPrint, kPngLevel,
    kJpegQuality, kDebugDumps, kAll, kTrace, kTraceLimit
  };
  static const option longOptions[] = {
      {"device", required_argument, nullptr, 'd'},
      {"device-name", required_argument, nullptr, 'd'},
      {"list-devices", no_argument, nullptr, 'L'},
      {"all", no_argument, nullptr, kAll},
      {"all-options", no_argument, nullptr, 'A'},
      {"dont-scan", no_argument, nullptr, 'n'},
      {"mode", required_argument, nullptr, kMode},
      {"resolution", required_argument, nullptr, kResolution},
      {"depth", required_argument, nullptr, kDepth},
      {"compression", no_argument, nullptr, kCompression},
      {"no-compression", no_argument, nullptr, kNoCompression},
      {"zoom", no_argument, nullptr, kZoom},
      {"format", required_argument, nullptr, kFormat},
      {"output", required_argument, nullptr, 'o'},
      {"output-file", required_argument, nullptr, 'o'},
      {"png-level", required_argument, nullptr, kPngLevel},
      {"jpeg-quality", required_argument, nullptr, kJpegQuality},
      {"progress", no_argument, nullptr, 'p'},
      {"batch", optional_argument, nullptr, kBatch},
      {"batch-count", required_argument, nullptr, kBatchCount},
      {"batch-start", required_argument, nullptr, kBatchStart},
      {"batch-increment", required_argument, nullptr, kBatchIncrement},
      {"batch-prompt", no_argument, nullptr, kBatchPrompt},
      {"batch-print", no_argument, nullptr, kBatchPrint},
      {"debug-dumps", required_argument, nullptr, kDebugDumps},
      {"trace", required_argument, nullptr, kTrace},
      {"trace-limit", required_argument, nullptr, kTraceLimit},
      {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options o;
  // Compression is switched on before the loop, so --no-compression can turn it off and, of the
  // two options, the one given last wins.
  o.request.compression = true;
  // The default width and height depend on -l and -t, which may come later on the command line, so
  // they can only be worked out after the loop.
  bool widthGiven = false, heightGiven = false;
  // Silences getopt's own messages; the '?' case reports the problem through Fail, so the user
  // sees one line in zscan's form.
  opterr = 0;
  int c;
  // GNU getopt_long by default moves non-option words to the end of argv, so options are found
  // after a command too, as in "trace show --all FILE". A command argument that begins with a dash
  // would be taken for an option unless "--" comes before it.
  while ((c = getopt_long(argc, argv, "d:LAnl:t:x:y:o:pVh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o.device = optarg; break;
      case 'L': o.list = true; break;
      case kAll: o.listAll = true; break;
      case 'A': o.allOptions = true; break;
      case 'n': o.dontScan = true; break;
      case 'l': o.request.leftMm = ParseMm(optarg, "-l"); break;
      case 't': o.request.topMm = ParseMm(optarg, "-t"); break;
      case 'x': o.request.widthMm = ParseMm(optarg, "-x"); widthGiven = true; break;
      case 'y': o.request.heightMm = ParseMm(optarg, "-y"); heightGiven = true; break;
      case 'o': o.output = optarg; o.outputGiven = true; break;
      case 'p': o.progress = true; break;
      case 'V': std::printf("zscan (ZeltoLD) %s\n", ZELTO_VERSION); std::exit(0);
      case 'h': Usage(); std::exit(0);
      case kMode: {
        const std::string m = optarg;
        if (strcasecmp(optarg, "color") == 0) o.request.mode = host::ScanModeKind::Color;
        else if (strcasecmp(optarg, "gray") == 0) o.request.mode = host::ScanModeKind::Gray;
        else if (strcasecmp(optarg, "lineart") == 0) o.request.mode = host::ScanModeKind::Lineart;
        else Fail("--mode must be Color, Gray or Lineart, not '" + m + "'");
        break;
      }
      case kResolution: o.request.resolution = ParseUnsigned(optarg, "--resolution", 10, 1200); break;
      case kDepth: {
        // The range check gives a clear message for text and far-off numbers, but still lets 9 to
        // 15 through, so the next line narrows it to the two real depths.
        o.request.depth = ParseUnsigned(optarg, "--depth", 8, 16);
        if (o.request.depth != 8 && o.request.depth != 16) Fail("--depth must be 8 or 16");
        break;
      }
      case kCompression: o.request.compression = true; break;
      case kNoCompression: o.request.compression = false; break;
      case kZoom: o.request.zoom = true; break;
      case kFormat:
        if (!host::ParseImageFormat(optarg, &o.format)) {
          Fail(std::string("--format must be png, jpeg, tiff, pnm or pdf, not '") + optarg + "'");
        }
        o.formatGiven = true;
        break;
      case kPngLevel: o.encoder.pngLevel = static_cast<int>(ParseUnsigned(optarg, "--png-level", 0, 9)); break;
      case kJpegQuality:
        o.encoder.jpegQuality = static_cast<int>(ParseUnsigned(optarg, "--jpeg-quality", 1, 100));
        break;
      // An optional argument is only recognised when joined with "=". In "--batch page%d.png" the
      // pattern is not attached: optarg is null and the file name is left over as a command word.
      // An empty pattern makes PlanOutput choose the name.
      case kBatch:
        o.batch = true;
        o.batchPattern = optarg != nullptr ? optarg : "";
        break;
      // As in scanimage, every batch option turns batch mode on.
      case kBatchCount: o.batchCount = ParseLong(optarg, "--batch-count", 1, 100000); o.batch = true; break;
      case kBatchStart: o.batchStart = ParseLong(optarg, "--batch-start", 0, 100000000); o.batch = true; break;
      // A negative step counts page numbers down. Zero is refused because every page would then
      // get the same number and so the same file name.
      case kBatchIncrement:
        o.batchIncrement = ParseLong(optarg, "--batch-increment", -100000, 100000);
        if (o.batchIncrement == 0) Fail("--batch-increment must not be 0");
        o.batch = true;
        break;
      case kBatchPrompt: o.batchPrompt = true; o.batch = true; break;
      case kBatchPrint: o.batchPrint = true; o.batch = true; break;
      case kDebugDumps: o.debugDumpDir = optarg; break;
      case kTrace:
        if (*optarg == '\0') Fail("--trace needs a file name");
        o.tracePath = optarg;
        break;
      case kTraceLimit:
        // Converts mebibytes to bytes. The value is widened to 64 bits before the shift: the
        // largest accepted limit, 2^20 MiB, is 2^40 bytes and would not fit in 32 bits. A limit of
        // 256 becomes 268435456. As the lowest accepted value is 1, 0 stays free to mean "not
        // given".
        o.traceLimitBytes = uint64_t{ParseUnsigned(optarg, "--trace-limit", 1, 1u << 20)} << 20;
        break;
      case '?':
      default: {
        // getopt has normally moved past the offending argument already, so the one before optind
        // is shown. The bounds test keeps the index inside argv.
        const std::string bad = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
        Fail("unknown or incomplete option '" + bad + "' (see zscan --help)");
      }
    }
  }
  for (int i = optind; i < argc; ++i) o.command.push_back(argv[i]);
  // Without -x or -y the area reaches from the chosen corner to the far edge of the bed, so -l 20
  // alone narrows the scan by 20 mm instead of pushing it over the edge.
  if (!widthGiven) o.request.widthMm = host::kBedWidthMm - o.request.leftMm;
  if (!heightGiven) o.request.heightMm = host::kBedHeightMm - o.request.topMm;
  return o;
}

host::DeviceAddress DeviceAddressOf(const Options& o) {
  // ParseDeviceName also takes the SANE names, zelto:NAME.
  host::DeviceAddress address;
  std::string error;
  if (!host::ParseDeviceName(o.device, &address, &error)) Fail(error);
  return address;
}

// The trace of --trace, else of ZELTO_TRACE; --trace-limit, else
// ZELTO_TRACE_LIMIT.
host::TraceSettings TraceSettingsOf(const Options& o) {
  std::string problem;
  // The environment is read first and the command line then overrides it field by field: --trace
  // can be combined with a limit from ZELTO_TRACE_LIMIT. A problem in the environment stops zscan
  // even when --trace is given.
  host::TraceSettings settings = host::TraceFromEnvironment(&problem);
  if (!problem.empty()) Fail(problem);
  if (!o.tracePath.empty()) settings.path = o.tracePath;
  if (o.traceLimitBytes != 0) settings.limitBytes = o.traceLimitBytes;
  settings.application = std::string("zscan ") + ZELTO_VERSION;
  return settings;
}

// Common way in for scans and for most commands. The trace is set before Open, so that the
// recording can include the opening itself. Device name and trace settings are checked on the way
// and fail with status 1 before any connection is attempted.
void OpenSession(host::Session* session, const Options& o) {
  const host::DeviceAddress address = DeviceAddressOf(o);
  session->SetTrace(TraceSettingsOf(o));
  std::string error;
  if (!session->Open(address, &error)) {
    // Starts from the library's code and then lets the session's own knowledge win: a busy scanner
    // gives 3 and a missing permission 11, neither of which LibraryExitStatus can return.
    int status = LibraryExitStatus();
    if (session->busy()) status = kExitDeviceBusy;
    else if (session->accessDenied()) status = kExitAccessDenied;
    throw Failure{error, status};
  }
}

// For library calls that return nonzero on success and 0 on failure. It should wrap the call
// directly, since both the message and the exit status are taken from the library's last error.
void Check(int32_t result, const char* what) {
  if (!result) DeviceFail(std::string(what) + " failed: " + host::LastLibraryError());
}

void ShowProgress(uint32_t done, uint32_t total) {
  const int width = 40;
  // The multiplication is done in 64 bits, because done * 40 would pass 32 bits above about 107
  // million lines. With 50 of 200 lines done, 10 marks and 30 blanks are drawn. A total of 0
  // counts as a full bar, which avoids dividing by zero here and in the percentage.
  const int filled = total == 0 ? width : static_cast<int>(uint64_t{done} * width / total);
  // The carriage return redraws the bar in place. The precision prints only the first part of the
  // 40 marks, and the empty string padded to the remaining width fills the rest, so each redraw
  // fully covers the one before.
  std::fprintf(stderr, "\rProgress: [%.*s%*s] %5.1f%%", filled,
               "########################################", width - filled, "",
               total == 0 ? 100.0 : 100.0 * done / total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Both spellings are treated alike, so the terminal check, the PNM default and the batch rule
// apply to /dev/stdout as well as to "-".
bool IsStandardOutput(const std::string& name) { return name == "-" || name == "/dev/stdout"; }

// The format of an output: --format, else the name's extension; standard
// output defaults to PNM as in scanimage, a name without extension to PNG.
// An extension that names no format is refused, so a page.gif is never
// silently a PNG.
host::ImageFormat FormatFor(const Options& o, const std::string& name) {
  // An explicit --format wins even over a contradicting extension: -o page.png --format tiff
  // writes TIFF data into page.png.
  if (o.formatGiven) return o.format;
  if (IsStandardOutput(name)) return host::ImageFormat::Pnm;
  host::ImageFormat format;
  if (host::FormatFromFileName(name, &format)) return format;
  if (host::HasExtension(name)) {
    Fail("cannot tell the image format of '" + name +
         "' from its extension: name it .png, .jpg, .tif, .pnm or .pdf, or give --format");
  }
  return host::ImageFormat::Png;
}

// Used for the default batch pattern, where the extension must be one that FormatFor can accept
// again. The return after the switch only serves a value outside the enum.
const char* Extension(host::ImageFormat format) {
  switch (format) {
    case host::ImageFormat::Png: return "png";
    case host::ImageFormat::Jpeg: return "jpg";
    case host::ImageFormat::Tiff: return "tif";
    case host::ImageFormat::Pnm: return "pnm";
    case host::ImageFormat::Pdf: return "pdf";
  }
  return "";
}

// A batch pattern's page number: "%d", or with a width such as "%03d".
struct NumberSlot {
  // npos means the pattern has no page number. PageName and PlanOutput both test this field, so
  // the other fields mean something only when it is set.
  size_t at = std::string::npos;
  // Counts from the percent sign up to and including the d: 2 for "%d", 4 for "%03d".
  size_t length = 0;
  int width = 0;
  bool zeros = false;
};

// Finds the first page number place in a pattern. For "page%03d.png" the percent sign is at 4, the
// scan over the digits stops at the d at 7, and the slot has length 4, width 3 and zero padding.
// The pattern is only searched here and is not handed to printf, so other percent sequences in a
// file name are kept as ordinary text.
NumberSlot FindNumberSlot(const std::string& pattern) {
  NumberSlot slot;
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    size_t j = i + 1;
    const bool zeros = pattern[j] == '0';
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
    // The distance limit allows at most three digits between % and d, which bounds the padding to
    // 999 characters and keeps the atoi below within range.
    if (j < pattern.size() && pattern[j] == 'd' && j - i <= 4) {
      slot.at = i;
      slot.length = j - i + 1;
      slot.width = j > i + 1 ? std::atoi(pattern.substr(i + 1, j - i - 1).c_str()) : 0;
      slot.zeros = zeros;
      return slot;
    }
  }
  return slot;
}

// Builds the file name for one page. "page%03d.png" with 7 gives page007.png, "page%3d.png" pads
// with blanks instead, and a number longer than the width is written in full. Numbers can be
// negative when the batch counts down.
std::string PageName(const std::string& pattern, long number) {
  const NumberSlot slot = FindNumberSlot(pattern);
  // The digits are padded without their sign and the minus is put in front afterwards, so -7 in
  // "%03d" becomes -007 and not 0-7.
  std::string digits = std::to_string(number < 0 ? -number : number);
  if (slot.at != std::string::npos && static_cast<int>(digits.size()) < slot.width) {
    digits.insert(0, static_cast<size_t>(slot.width) - digits.size(), slot.zeros ? '0' : ' ');
  }
  if (number < 0) digits = std::string(1, '-').append(digits);
  if (slot.at != std::string::npos) return pattern.substr(0, slot.at) + digits + pattern.substr(slot.at + slot.length);
  // No number in the pattern: before the extension, scan.png -> scan-1.png.
  const auto slash = pattern.find_last_of('/');
  const auto dot = pattern.find_last_of('.');
  if (host::HasExtension(pattern) && dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return pattern.substr(0, dot) + "-" + digits + pattern.substr(dot);
  }
  return pattern + "-" + digits;
}

// Where the pages go: one file per page, or one document for them all.
struct OutputPlan {
  host::ImageFormat format = host::ImageFormat::Png;
  // True is also the right value without --batch: a single page is handled as a document of one
  // page, whatever its format.
  bool oneDocument = true;
  std::string pattern;  // the document's name, or the per-page pattern
};

// Settles name, format and file layout from the options alone, without touching files or the
// scanner, which is why Main can also use it for --dont-scan. Bad combinations end in Fail here.
OutputPlan PlanOutput(const Options& o) {
  OutputPlan plan;
  if (!o.batch) {
    plan.pattern = o.outputGiven ? o.output : "-";
    plan.format = FormatFor(o, plan.pattern);
    return plan;
  }
  // The pattern comes from --batch=PATTERN, else from -o, else it is page%d with the extension of
  // --format or png. So "--batch -o all.pdf" collects every page in one PDF, while
  // "--batch=page%d.pdf" writes one PDF for each page.
  plan.pattern = o.batchPattern;
  if (plan.pattern.empty()) plan.pattern = o.outputGiven ? o.output : "";
  if (plan.pattern.empty()) {
    plan.pattern = std::string("page%d.") + Extension(o.formatGiven ? o.format : host::ImageFormat::Png);
  }
  plan.format = FormatFor(o, plan.pattern);
  // A .pdf or .tif name without a page number holds every page.
  plan.oneDocument = FindNumberSlot(plan.pattern).at == std::string::npos && host::IsMultiPage(plan.format);
  // Single-page files written one after another to the same stream could not be told apart, so
  // this is refused before anything is opened.
  if (IsStandardOutput(plan.pattern) && !plan.oneDocument) {
    Fail("a batch on standard output needs a format that holds several pages: --format pdf or tiff");
  }
  return plan;
}

// Opens an output, so an unwritable destination fails before the scanner
// is touched, and puts an encoder on its own thread in front of it.
std::unique_ptr<host::ImageEncoder> OpenOutput(const Options& o, const std::string& name,
                                               host::ImageFormat format) {
  // Binary image data would garble a terminal, so output must be redirected or named.
  if (IsStandardOutput(name) && ::isatty(1)) {
    Fail("standard output is a terminal: give -o FILE or redirect the output");
  }
  struct stat st {};
  // Opening a FIFO waits for its reader; a signal meanwhile ends zscan.
  g_leaveAtOnce = !IsStandardOutput(name) && ::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  std::string error;
  auto sink = host::OpenFileSink(name, &error);
  // Lowered as soon as the open returns, before Fail or CheckSignal can throw, so that from here
  // on a signal goes through normal unwinding again.
  g_leaveAtOnce = 0;
  if (!sink) Fail(error);
  // Catches a signal that came in while the output was being opened. The sink is then released by
  // unwinding, before an encoder or its thread exists.
  CheckSignal();
  // Ownership is handed on in a chain: the sink moves into the encoder and the encoder into the
  // threaded wrapper, so the caller holds one object, and destroying it without Finish abandons
  // the output.
  return host::EncodeOnThread(host::CreateImageEncoder(format, std::move(sink), o.encoder));
}

// Scans one page into an encoder that is already open: start the scan, announce the page, pass on
// the rows in chunks, stop the scan, end the page. The session must be open. Scanner trouble goes
// through DeviceFail and gets a scanner status, encoder trouble through Fail with status 1. On an
// exception the page is left unfinished and the caller's unwinding disposes of encoder and
// session.
void ScanPage(host::Session* session, const Options& o, host::ImageEncoder* encoder) {
  std::string error;
  host::ScanGeometry g;
  CheckSignal();
  if (!session->StartScan(o.request, &g, &error)) DeviceFail(error);
  const std::string note = host::UnreachableRowsNote(g, o.request.resolution);
  static bool noted = false;  // once a run, not for every page of a batch
  if (!note.empty() && !noted) std::fprintf(stderr, "zscan: %s\n", note.c_str());
  noted = noted || !note.empty();
  host::ImageInfo info;
  // Size, channels and depth come from the geometry StartScan returned and not from the request,
  // because the encoder must be told exactly what the rows read below contain.
  info.width = g.pixelsPerLine;
  info.height = g.lines;
  info.channels = g.channels;
  info.bitsPerSample = g.bitsPerSample;
  info.resolution = o.request.resolution;
  if (!encoder->BeginPage(info, &error)) Fail(error);
  // Small reads keep a signal's answer quick; the encoder's queue keeps the
  // scanner streaming while rows are compressed.
  const uint32_t chunk = std::clamp<uint32_t>((1u << 20) / std::max<uint32_t>(1, g.bytesPerLine), 1, 128);
  // A chunk is about 1 MiB but between 1 and 128 lines. Lines of 15300 bytes give 68 to a chunk,
  // lines of 7650 bytes would give 137 and are held to 128, and a line over 1 MiB is read alone.
  // The buffer holds one chunk, or the whole page if that is shorter.
  std::vector<uint8_t> lines(size_t{g.bytesPerLine} * std::min(chunk, g.lines));
  uint32_t done = 0;
  try {
    while (done < g.lines) {
      CheckSignal();
      // The last chunk is cut to what is left: 300 lines in chunks of 128 are read as 128, 128 and
      // 44.
      const uint32_t n = std::min(chunk, g.lines - done);
      if (!session->ReadLines(lines.data(), n, &error)) DeviceFail(error);
      // Source and destination are the same buffer, so the rows are converted in place and the
      // encoder below sees only the standard layout.
      host::ToStandardLines(g, o.request.redFirst, lines.data(), n, lines.data());
      if (!encoder->WriteRows(lines.data(), n, &error)) Fail(error);
      done += n;
      if (o.progress) ShowProgress(done, g.lines);
    }
  } catch (...) {
    // Ends the unfinished progress line so that the error message from main starts on a line of
    // its own. When all lines are done, ShowProgress has already written the newline.
    if (o.progress && done < g.lines) std::fputc('\n', stderr);
    throw;
  }
  // Reached only after every line was read. The scanner is stopped before EndPage, so an encoder
  // error at this point leaves no scan running.
  session->StopScan();
  if (!encoder->EndPage(&error)) Fail(error);
}

// Waits before a batch page for Enter on standard input or any button on
// the scanner's panel; false at end of input (Ctrl+D).
bool WaitForNextPage(long number) {
  // Presses latch until read: forget those from before the prompt.
  uint32_t button = 0;
  LD_GetNumBtnStatus(&button);
  LD_GetLCDUpDnBtnStatus(&button);
  std::fprintf(stderr,
               "Place document no. %ld on the scanner.\n"
               "Press <RETURN> or a button on the scanner to continue.\n"
               "Press Ctrl + D to terminate.\n",
               number);
  // Cleared when standard input turns out to be unreadable, for instance closed. The panel buttons
  // then remain as the only way to go on.
  bool inputOpen = true;
  for (;;) {
    CheckSignal();
    if (inputOpen) {
      pollfd input{0, POLLIN, 0};
      // The 100 ms timeout also sets the pace for asking the scanner about its buttons, about ten
      // times a second. A signal makes poll return early with an error, which falls through to the
      // buttons and back to CheckSignal.
      if (::poll(&input, 1, 100) > 0) {
        char c = 0;
        // Reads single bytes without stdio, so nothing beyond the newline is consumed: a second
        // Enter typed early stays queued and answers the next prompt. Other characters are dropped
        // one at a time, and the continue skips the button query while input is waiting.
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0) return false;
        if (n < 0 && errno != EINTR && errno != EAGAIN) inputOpen = false;
        if (n == 1 && c == '\n') return true;
        continue;
      }
    } else {
      ::usleep(100 * 1000);
    }
    uint32_t number = 0, upDown = 0;
    // A query that fails counts as no press, so a passing error does not start a page. If a number
    // button answers, the up/down state is left unread; the next prompt clears it at its start.
    if ((LD_GetNumBtnStatus(&number) && number != 0) || (LD_GetLCDUpDnBtnStatus(&upDown) && upDown != 0)) {
      return true;
    }
  }
}

// Takes over the encoder, so the caller's pointer is empty afterwards and Scan knows to open a new
// output. If Finish fails, the encoder is destroyed by unwinding.
void FinishOutput(const Options& o, std::unique_ptr<host::ImageEncoder> encoder, const std::string& name) {
  std::string error;
  if (!encoder->Finish(&error)) Fail(error);
  // The encoder is gone before the name is printed, so a program reading the --batch-print list
  // can open the file at once. The flush below is needed for the same reason, as standard output
  // is buffered when it goes to a pipe.
  encoder.reset();
  if (o.batchPrint) {
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
  }
}

// Runs a whole scan job, from one page to an open-ended batch. The output is planned and opened
// first and the session second; then each turn of the loop asks for the page, makes sure an
// encoder exists and scans into it. With one document the same encoder serves all pages and is
// finished after the loop; otherwise each page finishes its own.
int Scan(host::Session* session, const Options& o) {
  const OutputPlan plan = PlanOutput(o);
  // Only a prompt can end an open-ended batch, through Ctrl+D. Without one the missing count means
  // a single page, as there would be nothing to stop the loop.
  const bool unlimited = o.batch && o.batchCount == 0 && o.batchPrompt;
  const long pages = !o.batch ? 1 : (o.batchCount > 0 ? o.batchCount : 1);
  std::string firstName = plan.oneDocument ? plan.pattern : PageName(plan.pattern, o.batchStart);
  if (!o.batch) firstName = plan.pattern;

  // The first output exists before the scanner is touched.
  auto encoder = OpenOutput(o, firstName, plan.format);
  OpenSession(session, o);
  long number = o.batchStart;
  long scanned = 0;
  // Two counters run side by side: page counts from 0 for the messages, number goes into the file
  // names. A start of 10 with an increment of -1 and three pages gives the names 10, 9 and 8,
  // while the messages say pages 1, 2 and 3.
  for (long page = 0; unlimited || page < pages; ++page, number += o.batchIncrement) {
    if (o.batchPrompt && !WaitForNextPage(page + 1)) break;
    const std::string name = plan.oneDocument ? plan.pattern : PageName(plan.pattern, number);
    // On the first turn the encoder opened above is used, whose name was made from the same start
    // number. Later turns find it empty when FinishOutput has taken it, and open the next file
    // only after the prompt, so Ctrl+D leaves no extra file behind.
    if (!encoder) encoder = OpenOutput(o, name, plan.format);
    if (o.batch) std::fprintf(stderr, "Scanning page %ld\n", page + 1);
    ScanPage(session, o, encoder.get());
    ++scanned;
    if (!plan.oneDocument) {
      // The name is printed and the file completed page by page, so pages already scanned survive
      // a failure or signal on a later one.
      FinishOutput(o, std::move(encoder), name);
      if (o.batch) std::fprintf(stderr, "Scanned page %ld into %s\n", page + 1, name.c_str());
    }
  }
  if (plan.oneDocument && encoder) {
    // Ctrl+D came before the first page. Dropping the encoder without Finish discards the output.
    if (scanned == 0) {
      encoder.reset();  // nothing to write: no empty document
    } else {
      FinishOutput(o, std::move(encoder), plan.pattern);
      if (o.batch) std::fprintf(stderr, "Scanned %ld page%s into %s\n", scanned, scanned == 1 ? "" : "s",
                                plan.pattern.c_str());
    }
  }
  encoder.reset();  // an unused page file made before the prompt's Ctrl+D
  session->Close();
  return 0;
}

// Formats with two decimals and trims what is not needed: 215.90 becomes 215.9 and 297.00 becomes
// 297. The two decimals guarantee a point in the text, so trimming stops there and 300.00 does not
// shrink to 3.
std::string Millimetres(double mm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", mm);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The scan options with their ranges and current values, as scanimage -A
// shows a backend's options.
int ShowAllOptions(host::Session* session, const Options& o) {
  OpenSession(session, o);
  ScannerAbility a{};
  Check(LD_GetScannerAbility(&a), "reading the ability record");
  // The ability record counts in 1/300 inch: 2550 units are 2550 * 25.4 / 300 = 215.9 mm. A record
  // that leaves the size at 0 falls back to the bed size used by the option parser.
  const double width = a.maxWidth != 0 ? a.maxWidth * 25.4 / 300 : host::kBedWidthMm;
  const double height = a.maxHeight != 0 ? a.maxHeight * 25.4 / 300 : host::kBedHeightMm;
  std::string native;
  // The list ends with a 0 entry and the pointer may be null, so both are tested, and a scanner
  // without a list gives an empty text.
  for (const uint16_t* r = a.resolutionList; r != nullptr && *r != 0; ++r) {
    if (!native.empty()) native += '|';
    native += std::to_string(*r);
  }
  // Indexed by the numeric value of the mode. The empty first entry is there because Color sits at
  // index 1, so this table must follow any change to that enum.
  static const char* const kModes[] = {"", "Color", "Gray", "Lineart"};
  const host::ScanRequest& r = o.request;
  std::printf("\nAll options specific to device `zelto:%s':\n", host::DeviceName(DeviceAddressOf(o)).c_str());
  std::printf("  Scan mode:\n");
  std::printf("    --mode Color|Gray|Lineart [%s]\n        Selects the scan mode.\n",
              kModes[static_cast<int>(r.mode)]);
  std::printf("    --resolution 10..1200dpi [%u]\n"
              "        Sets the resolution of the scanned image; the scanner's own steps are\n"
              "        %s dpi (optical %u dpi), others are interpolated.\n",
              r.resolution, native.c_str(), a.opticalResolutionX);
  std::printf("    --depth 8|16 [%u]\n        Bits per sample in colour and grey (line art has 1).\n", r.depth);
  std::printf("  Geometry:\n");
  std::printf("    -l 0..%smm [%s]\n        Top-left x position of scan area.\n", Millimetres(width).c_str(),
              Millimetres(r.leftMm).c_str());
  std::printf("    -t 0..%smm [%s]\n        Top-left y position of scan area.\n", Millimetres(height).c_str(),
              Millimetres(r.topMm).c_str());
  std::printf("    -x 0..%smm [%s]\n        Width of scan-area.\n", Millimetres(width).c_str(),
              Millimetres(r.widthMm).c_str());
  std::printf("    -y 0..%smm [%s]\n        Height of scan-area.\n", Millimetres(height).c_str(),
              Millimetres(r.heightMm).c_str());
  std::printf("  Advanced:\n");
  std::printf("    --compression|--no-compression [%s]\n"
              "        Lossless compression of the image data on its way from the scanner.\n",
              r.compression ? "yes" : "no");
  std::printf("    --zoom [%s]\n        Interpolate from a slightly higher scan resolution.\n",
              r.zoom ? "yes" : "no");
  session->Close();
  return 0;
}

// Must run before the session is opened, as Main does, so that the library finds both choices when
// it starts.
void SetUpDebugDumps(const std::string& dir) {
  // The library writes its calibration dumps into the temporary directory
  // when the registry's LogFile value says YES.
  char regPath[] = "/tmp/zscan-reg-XXXXXX";
  // mkstemp replaces the X characters in the array itself, so regPath has to be writable and holds
  // the real file name from here on.
  const int fd = ::mkstemp(regPath);
  if (fd < 0) Fail("cannot create a registry file for the debug dumps");
  const char text[] =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\n"
      "\"LogFile\"=\"YES\"\n";
  // The size leaves out the terminating zero byte, which must not end up in the file.
  const bool written = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  ::close(fd);
  if (!written) Fail("cannot write the registry file for the debug dumps");
  // atexit takes a plain function, so the handler cannot capture the name and reads it from this
  // static. The string is constructed before the handler is registered, so at exit the handler
  // runs before the string is destroyed.
  static std::string registryFile;
  registryFile = regPath;
  platform::ChooseRegistryFile(registryFile.c_str());
  platform::ChooseTemporaryDirectory(dir.c_str());
  std::atexit([] { ::unlink(registryFile.c_str()); });
}

// zscan diagnose: the report goes to -o (standard output without one).
int Diagnose(host::Session* session, const Options& o) {
  std::string error;
  // The report's destination is opened before the scanner is used, so a bad path fails before the
  // checks have run.
  const std::string name = o.outputGiven ? o.output : "-";
  if (IsStandardOutput(name) && ::isatty(1)) Fail("standard output is a terminal: give -o REPORT.html");
  auto sink = IsStandardOutput(name) ? host::StdoutSink() : host::OpenFileSink(name, &error);
  if (!sink) Fail(error);
  diagnose::Settings settings;
  settings.dumpDirectory = o.debugDumpDir;
  // The report names the trace (--trace or ZELTO_TRACE) the session records.
  const host::TraceSettings trace = TraceSettingsOf(o);
  // Diagnose does not go through OpenSession, because diagnose::Run is given the session and the
  // address, so the trace has to be set here.
  session->SetTrace(trace);
  settings.traceFile = trace.path;
  diagnose::Diagnosis d;
  if (!diagnose::Run(session, DeviceAddressOf(o), settings, &d, &error)) {
    // A busy scanner is reported as 3, as in OpenSession; for other failures the library's last
    // code decides.
    throw Failure{error, session->busy() ? kExitDeviceBusy : LibraryExitStatus()};
  }
  diagnose::Analyse(&d);
  const std::string html = diagnose::RenderHtml(d);
  // A failed Finish fills error, while a failed Write leaves it empty, in which case the sink is
  // asked for its own message.
  if (!sink->Write(html.data(), html.size()) || !sink->Finish(&error)) Fail(error.empty() ? sink->Error() : error);
  // Findings are a result and not a failure: they are listed on standard error, which keeps them
  // out of a report on standard output, and the exit status stays 0.
  if (d.findings.empty()) std::fprintf(stderr, "zscan: no findings\n");
  for (const diagnose::Finding& f : d.findings) std::fprintf(stderr, "zscan: finding: %s\n", f.title.c_str());
  return 0;
}

// Lets callers use a capture directly as an argument; an unreadable file ends the command with
// status 1.
trace::Capture ReadCaptureOrFail(const std::string& path) {
  trace::Capture capture;
  std::string error;
  if (!trace::ReadCapture(path, &capture, &error)) Fail(error);
  return capture;
}

// zscan trace show|diff: reads captures, never touches a scanner.
int RunTraceCommand(const std::vector<std::string>& c, bool everyTransfer) {
  const char* usage = "usage: zscan trace show [--all] FILE | zscan trace diff [--all] A B";
  if (c.size() < 2) Fail(usage);
  std::vector<std::string> files;
  // --all is taken by the option parser wherever it stands.
  const bool all = everyTransfer;
  // The first two words are "trace" and the subcommand, so the files start at index 2. Their
  // number is checked along with the subcommand below.
  for (size_t i = 2; i < c.size(); ++i) files.push_back(c[i]);
  if (c[1] == "show" && files.size() == 1) {
    trace::ShowOptions options;
    options.everyTransfer = all;
    const std::string report = trace::ShowCapture(ReadCaptureOrFail(files[0]), files[0], options);
    // Written by length and not as a format string, so percent signs in the report are output as
    // they are.
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
  }
  if (c[1] == "diff" && files.size() == 2) {
    trace::DiffOptions options;
    options.all = all;
    bool differ = false;
    const std::string report = trace::DiffCaptures(ReadCaptureOrFail(files[0]), files[0],
                                                   ReadCaptureOrFail(files[1]), files[1], options, &differ);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return differ ? 1 : 0;  // as diff(1)
  }
  // Reached for an unknown subcommand and also for a wrong number of files.
  Fail(usage);
}

// Runs one of the commands other than scan and trace. The branches check the number of words
// before opening the session, so a mistyped command line does not disturb the scanner. Errors
// leave by exception, and a normal return is 0. The session is left open for the caller, which may
// still look at its replay.
int RunCommand(host::Session* session, const Options& o) {
  const std::vector<std::string>& c = o.command;
  const std::string& verb = c[0];
  // Counts the verb itself: "lamp on" needs 2.
  auto need = [&](size_t n, const char* usage) {
    if (c.size() != n) Fail(std::string("usage: zscan ") + usage);
  };
  if (verb == "diagnose") {
    need(1, "diagnose [-o REPORT.html]");
    return Diagnose(session, o);
  }
  if (verb == "calibrate") {
    need(1, "calibrate");
    OpenSession(session, o);
    std::string error;
    if (!session->Calibrate(&error)) DeviceFail(error);
    std::printf("calibrated\n");
  } else if (verb == "lamp") {
    need(2, "lamp on|off|status");
    OpenSession(session, o);
    if (c[1] == "on") Check(LD_LampOn(), "lamp on");
    else if (c[1] == "off") Check(LD_LampOff(), "lamp off");
    else if (c[1] == "status") {
      uint32_t lit = 0;
      Check(LD_GetLampStatus(&lit), "lamp status");
      std::printf("lamp %s\n", lit ? "on" : "off");
    } else Fail("usage: zscan lamp on|off|status");
  } else if (verb == "selftest") {
    need(1, "selftest");
    OpenSession(session, o);
    // The test can fail in two ways. The status code is read straight after it: a nonzero code
    // means the library reported an error, while a failed test with code 0 means that the test ran
    // and found bad memory.
    const int32_t passed = LD_DiagnosticTest();
    uint32_t code = 0;
    LD_GetScannerStatus(&code);
    if (!passed) DeviceFail(code != 0 ? "self-test failed: " + host::LastLibraryError()
                                : std::string("self-test failed: controller memory fault"));
    std::printf("self-test passed\n");
  } else if (verb == "ability") {
    need(1, "ability");
    OpenSession(session, o);
    ScannerAbility a{};
    Check(LD_GetScannerAbility(&a), "reading the ability record");
    std::printf("product: %s\nmodel: %s\nversion: %s\ndate: %s\n", a.productText, a.modelText,
                a.versionText, a.dateText);
    std::printf("optical resolution: %u x %u\nresolutions:", a.opticalResolutionX, a.opticalResolutionY);
    // The same zero-terminated list as in ShowAllOptions, possibly null.
    for (const uint16_t* r = a.resolutionList; r != nullptr && *r != 0; ++r) std::printf(" %u", *r);
    std::printf("\nscan area: %u x %u (1/300 inch)\n", a.maxWidth, a.maxHeight);
  } else if (verb == "buttons") {
    need(1, "buttons");
    OpenSession(session, o);
    uint32_t number = 0, updown = 0;
    Check(LD_GetNumBtnStatus(&number), "reading the number buttons");
    Check(LD_GetLCDUpDnBtnStatus(&updown), "reading the up/down buttons");
    static const char* const kUpDown[] = {"none", "up", "down", "both"};
    // The low bit stands for up and the next for down, so 3 reads "both". The mask keeps the index
    // within the four entries whatever else is set.
    std::printf("number button: %u\nup/down button: %s\n", number, kUpDown[updown & 3]);
  } else if (verb == "display") {
    if (c.size() > 2) Fail("usage: zscan display [N]");
    OpenSession(session, o);
    uint8_t n = 0;
    if (c.size() == 2) {
      // The range check makes the narrowing to one byte lossless. The second argument of the
      // library call selects setting with 1 and reading with 0, and the same variable serves for
      // both.
      n = static_cast<uint8_t>(ParseUnsigned(c[1].c_str(), "display", 0, 99));
      Check(LD_LCDPanelCtrl(&n, 1), "setting the display");
    } else {
      Check(LD_LCDPanelCtrl(&n, 0), "reading the display");
      std::printf("%u\n", n);
    }
  } else if (verb == "led") {
    need(3, "led 1|2 on|off");
    // Number and state are both checked before the session is opened.
    const unsigned led = ParseUnsigned(c[1].c_str(), "led", 1, 2);
    if (c[2] != "on" && c[2] != "off") Fail("usage: zscan led 1|2 on|off");
    OpenSession(session, o);
    Check(LD_LEDControl(led, c[2] == "on" ? 1 : 0), "switching the LED");
  } else if (verb == "nvram") {
    if (c.size() < 2) Fail("usage: zscan nvram read OFFSET COUNT | nvram write OFFSET HEX");
    if (c[1] == "read") {
      need(4, "nvram read OFFSET COUNT");
      const unsigned offset = ParseUnsigned(c[2].c_str(), "OFFSET", 0, 59);
      uint32_t count = ParseUnsigned(c[3].c_str(), "COUNT", 1, 60);
      // Each value may be valid alone and still reach past the end: offset 50 with 10 bytes just
      // fits, with 11 it is refused. The ranges above keep the sum at 119 or less, so it cannot
      // wrap.
      if (offset + count > 60) Fail("the NVRAM holds 60 bytes: OFFSET + COUNT must not pass 60");
      OpenSession(session, o);
      std::vector<uint8_t> data(count);
      // count goes in as the number wanted and is passed by address, and the loop below prints as
      // many bytes as it says after the call.
      Check(ReadNVRAM(data.data(), offset, &count), "reading NVRAM");
      for (uint32_t i = 0; i < count; ++i) std::printf("%02x", data[i]);
      std::printf("\n");
    } else if (c[1] == "write") {
      need(4, "nvram write OFFSET HEX");
      const unsigned offset = ParseUnsigned(c[2].c_str(), "OFFSET", 0, 59);
      const std::string& hex = c[3];
      // Checked in full before the conversion, since stoul would throw its own exception on a pair
      // without digits and quietly stop at a bad second one. An odd number of digits would leave
      // half a byte.
      if (hex.empty() || hex.size() % 2 != 0 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        Fail("HEX must be an even number of hexadecimal digits");
      }
      std::vector<uint8_t> data;
      // Each pair of digits is one byte, high digit first: "0aff" stores 0a at OFFSET and ff after
      // it.
      for (size_t i = 0; i < hex.size(); i += 2) {
        data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
      uint32_t count = static_cast<uint32_t>(data.size());
      if (offset + count > 60) Fail("the NVRAM holds 60 bytes: OFFSET + bytes must not pass 60");
      OpenSession(session, o);
      Check(WriteNVRAM(data.data(), offset, &count), "writing NVRAM");
    } else {
      Fail("usage: zscan nvram read OFFSET COUNT | nvram write OFFSET HEX");
    }
  } else {
    Fail("unknown command '" + verb + "' (see zscan --help)");
  }
  return 0;
}

// After a replay: its differences on standard error, and a failed exit when
// a lenient replay went on past any.
int ReplayVerdict(const host::Session& session, int status) {
  // Null when the session is not a replay, in which case the command's own status stands.
  const trace::Replay* replay = session.CurrentReplay();
  if (replay == nullptr || status != 0) return status;
  const std::vector<trace::Difference> differences = replay->Differences();
  // Requests that differ from the recording and recorded steps that were not used both get the
  // summary printed. Only real differences change the exit status to 9; a recording with steps
  // left over still counts as success.
  if (differences.empty() && replay->Remaining() == 0) return status;
  std::fputs(replay->Summary().c_str(), stderr);
  return differences.empty() ? status : kExitIoError;
}

}  // namespace

// Decides what to run. The order matters: -L wins over any command, trace works without a scanner,
// other commands leave before the scan request is checked, and -A and -n are handled after that
// check but before debug dumps and signal handlers are set up. The session lives here, so it is
// destroyed on every way out, exceptions included.
static int Main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  host::Session session;
  if (o.list) {
    // Problems are collected while looking for devices and printed after the list, on standard
    // error, so one bad source does not hide the scanners that were found and the list itself
    // stays easy to parse.
    std::vector<std::string> problems;
    const auto usbIds = host::UsbIdsFromEnvironment(&problems);
    for (const host::DeviceAddress& address : host::ListDevices({}, usbIds, &problems)) {
      // A daemon is one scanner behind three endpoints.
      const bool otherEndpoint =
          address.kind == host::DeviceKind::PrivateCode || address.kind == host::DeviceKind::Vxd;
      if (otherEndpoint && !o.listAll) continue;
      std::printf("device `%s' is a Gryphon %s\n", host::DeviceName(address).c_str(),
                  host::DeviceDescription(address.kind));
    }
    for (const std::string& problem : problems) std::fprintf(stderr, "zscan: %s\n", problem.c_str());
    return 0;
  }
  if (!o.command.empty() && o.command[0] == "trace") return RunTraceCommand(o.command, o.listAll);
  // The session is passed by reference, so ReplayVerdict sees the state it has after the command
  // has run.
  if (!o.command.empty() && o.command[0] != "scan") return ReplayVerdict(session, RunCommand(&session, o));
  if (o.command.size() > 1) Fail("usage: zscan [options] scan");

  // Check everything about the request before touching the scanner.
  {
    // The results are thrown away; only success counts here. Depending on the path taken, the scan
    // works from the geometry StartScan returns later.
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    if (!host::BuildScanParameters(o.request, &block, &g, &error)) Fail(error);
  }
  if (o.allOptions) return ShowAllOptions(&session, o);
  if (o.dontScan) {
    // Called for its checks alone: an unknown extension or an impossible batch is reported, but no
    // output file is created.
    PlanOutput(o);
    OpenSession(&session, o);
    session.Close();
    return 0;
  }
  // Comes before Scan because that opens the session, and the library's choices must be in place
  // by then.
  if (!o.debugDumpDir.empty()) SetUpDebugDumps(o.debugDumpDir);
  InstallSignalHandlers();
  // The handlers above are installed for scans only; the other commands keep the default action of
  // each signal.
  return ReplayVerdict(session, Scan(&session, o));
}

// Keeps the catch blocks apart from Main, so that its session and all encoders are already
// destroyed when a handler runs. By the time the message about a stopped scan is printed, the
// cleanup it speaks of has taken place.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "zscan: %s\n", failure.message.c_str());
    return failure.status;
  } catch (const Interrupted& interrupted) {
    std::fprintf(stderr, "zscan: stopped by %s: the scan in progress was cancelled and its file removed\n",
                 strsignal(interrupted.signal));
    return 128 + interrupted.signal;
  }
}
