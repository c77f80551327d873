// zscan: scan with a Gryphon scanner from the command line, in the manner of
// scanimage, and drive the scanner's other jobs (calibration, lamp,
// self-test, panel, NVRAM).

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/hostlib/scan_session.h"
#include "tools/zscan/image_writer.h"
#include "zeltold.h"

namespace {

struct Options {
  std::string device = "embedded";
  bool list = false;
  host::ScanRequest request;
  bool redFirst = true;
  std::string output;
  bool formatGiven = false;
  zscan::ImageFormat format = zscan::ImageFormat::Png;
  bool progress = false;
  bool batch = false;
  std::string batchPattern;
  unsigned batchCount = 1;
  std::string debugDumpDir;
  std::vector<std::string> command;
};

// Thrown for any failure; main prints it as one line. Unwinding lets the
// image writers remove their temporary files and the session close.
struct Failure {
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

void Usage() {
  std::printf(
      "Usage: zscan [options] [command]\n"
      "Scans a page into an image file, or runs one of the scanner's other jobs.\n\n"
      "Options:\n"
      "  -d, --device NAME     embedded (default: the built-in simulated scanner),\n"
      "                        still-image[:DIR], private-code[:DIR] or vxd[:DIR] (a zelto-simd daemon),\n"
      "                        usb:BUS:ADDR or usb:VVVV:PPPP (a USB scanner; -L lists those whose ids\n"
      "                        are in ZELTO_USB_IDS=0xVVVV:0xPPPP,...)\n"
      "  -L, --list-devices    list the scanners\n"
      "      --mode MODE       Color, Gray or Lineart (default Color)\n"
      "      --resolution N    10 to 1200 pixels per inch (default 300)\n"
      "  -l, -t MM             left and top edge of the scan area, millimetres\n"
      "  -x, -y MM             width and height of the scan area, millimetres\n"
      "      --depth 8|16      bits per sample (default 8)\n"
      "      --compression     ask the scanner for compressed image data\n"
      "      --zoom            interpolate from a slightly higher scan resolution\n"
      "      --rgb-order ORDER rgb (default) or bgr: the order the library delivers\n"
      "      --format FORMAT   png, tiff or pnm (default: from the file name, else png)\n"
      "  -o, --output FILE     the image file (default: standard output is refused; give a name)\n"
      "  -p, --progress        show a progress bar on standard error\n"
      "      --batch[=PATTERN] scan several pages into PATTERN (default page%%d.png)\n"
      "      --batch-count N   pages in a batch (default 1)\n"
      "      --debug-dumps DIR write the calibration debug files into DIR\n"
      "  -h, --help            this text\n\n"
      "Commands:\n"
      "  scan                  (default) scan a page\n"
      "  calibrate             run the front-end calibration\n"
      "  lamp on|off|status    switch the lamp or ask whether it is lit\n"
      "  selftest              test the controller's memory\n"
      "  ability               print the scanner's ability record\n"
      "  buttons               print the front panel's button states\n"
      "  display [N]           show N (0-99) on the panel display, or print it\n"
      "  led 1|2 on|off        switch a panel LED\n"
      "  nvram read OFFSET COUNT        print NVRAM bytes in hex\n"
      "  nvram write OFFSET HEXBYTES    store bytes into NVRAM\n");
}

unsigned ParseUnsigned(const char* text, const char* option, unsigned low, unsigned high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Fail(std::string(option) + " must be a whole number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not '" + text + "'");
  }
  return static_cast<unsigned>(value);
}

double ParseMm(const char* text, const char* option) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= 0) || value > 1000) {
    Fail(std::string(option) + " must be a length in millimetres, not '" + text + "'");
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  enum {
    kMode = 1000, kResolution, kDepth, kCompression, kZoom, kRgbOrder, kFormat, kBatch,
    kBatchCount, kDebugDumps
  };
  static const option longOptions[] = {
      {"device", required_argument, nullptr, 'd'},
      {"list-devices", no_argument, nullptr, 'L'},
      {"mode", required_argument, nullptr, kMode},
      {"resolution", required_argument, nullptr, kResolution},
      {"depth", required_argument, nullptr, kDepth},
      {"compression", no_argument, nullptr, kCompression},
      {"zoom", no_argument, nullptr, kZoom},
      {"rgb-order", required_argument, nullptr, kRgbOrder},
      {"format", required_argument, nullptr, kFormat},
      {"output", required_argument, nullptr, 'o'},
      {"progress", no_argument, nullptr, 'p'},
      {"batch", optional_argument, nullptr, kBatch},
      {"batch-count", required_argument, nullptr, kBatchCount},
      {"debug-dumps", required_argument, nullptr, kDebugDumps},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options o;
  bool widthGiven = false, heightGiven = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "d:Ll:t:x:y:o:ph", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o.device = optarg; break;
      case 'L': o.list = true; break;
      case 'l': o.request.leftMm = ParseMm(optarg, "-l"); break;
      case 't': o.request.topMm = ParseMm(optarg, "-t"); break;
      case 'x': o.request.widthMm = ParseMm(optarg, "-x"); widthGiven = true; break;
      case 'y': o.request.heightMm = ParseMm(optarg, "-y"); heightGiven = true; break;
      case 'o': o.output = optarg; break;
      case 'p': o.progress = true; break;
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
        o.request.depth = ParseUnsigned(optarg, "--depth", 8, 16);
        if (o.request.depth != 8 && o.request.depth != 16) Fail("--depth must be 8 or 16");
        break;
      }
      case kCompression: o.request.compression = true; break;
      case kZoom: o.request.zoom = true; break;
      case kRgbOrder:
        if (strcasecmp(optarg, "rgb") == 0) o.redFirst = true;
        else if (strcasecmp(optarg, "bgr") == 0) o.redFirst = false;
        else Fail(std::string("--rgb-order must be rgb or bgr, not '") + optarg + "'");
        break;
      case kFormat:
        if (!zscan::ParseImageFormat(optarg, &o.format)) {
          Fail(std::string("--format must be png, tiff or pnm, not '") + optarg + "'");
        }
        o.formatGiven = true;
        break;
      case kBatch:
        o.batch = true;
        o.batchPattern = optarg != nullptr ? optarg : "";
        break;
      case kBatchCount: o.batchCount = ParseUnsigned(optarg, "--batch-count", 1, 10000); break;
      case kDebugDumps: o.debugDumpDir = optarg; break;
      case '?':
      default: {
        const std::string bad = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
        Fail("unknown or incomplete option '" + bad + "' (see zscan --help)");
      }
    }
  }
  for (int i = optind; i < argc; ++i) o.command.push_back(argv[i]);
  if (!widthGiven) o.request.widthMm = host::kBedWidthMm - o.request.leftMm;
  if (!heightGiven) o.request.heightMm = host::kBedHeightMm - o.request.topMm;
  o.request.redFirst = o.redFirst;
  return o;
}

void OpenSession(host::Session* session, const Options& o) {
  host::DeviceAddress address;
  std::string error;
  if (!host::ParseDeviceName(o.device, &address, &error)) Fail(error);
  if (!session->Open(address, &error)) Fail(error);
}

void Check(int32_t result, const char* what) {
  if (!result) Fail(std::string(what) + " failed: " + host::LastLibraryError());
}

void ShowProgress(uint32_t done, uint32_t total) {
  const int width = 40;
  const int filled = total == 0 ? width : static_cast<int>(uint64_t{done} * width / total);
  std::fprintf(stderr, "\rProgress: [%.*s%*s] %5.1f%%", filled,
               "########################################", width - filled, "",
               total == 0 ? 100.0 : 100.0 * done / total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string PageName(const std::string& pattern, unsigned page) {
  const auto at = pattern.find("%d");
  if (at == std::string::npos) return pattern + "-" + std::to_string(page);
  return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
}

// Creates the page's file under its temporary name, so an unwritable
// destination fails before the scanner is touched.
std::unique_ptr<zscan::ImageWriter> CreatePageWriter(const Options& o, const std::string& path,
                                                     zscan::ImageFormat format) {
  std::string error;
  host::ScanGeometry g;
  ScanParameterBlock block;
  if (!host::BuildScanParameters(o.request, &block, &g, &error)) Fail(error);
  zscan::ImageInfo info;
  info.width = g.pixelsPerLine;
  info.height = g.lines;
  info.channels = g.channels;
  info.bitsPerSample = g.bitsPerSample;
  info.resolution = o.request.resolution;
  auto writer = zscan::CreateImageWriter(path, format, info, &error);
  if (!writer) Fail(error);
  return writer;
}

void ScanPage(host::Session* session, const Options& o, const std::string& path,
              std::unique_ptr<zscan::ImageWriter> writer) {
  std::string error;
  host::ScanGeometry g;
  if (!session->StartScan(o.request, &g, &error)) {
    writer->Abandon();
    Fail(error);
  }
  const uint32_t chunk = std::max<uint32_t>(1, (4u << 20) / std::max<uint32_t>(1, g.bytesPerLine));
  std::vector<uint8_t> lines(size_t{g.bytesPerLine} * std::min(chunk, g.lines));
  uint32_t done = 0;
  while (done < g.lines) {
    const uint32_t n = std::min(chunk, g.lines - done);
    if (!session->ReadLines(lines.data(), n, &error)) {
      writer->Abandon();
      if (o.progress) std::fputc('\n', stderr);
      Fail(error);
    }
    host::ToStandardLines(g, o.redFirst, lines.data(), n, lines.data());
    for (uint32_t i = 0; i < n; ++i) {
      if (!writer->WriteRow(lines.data() + size_t{i} * g.bytesPerLine)) {
        writer->Abandon();
        session->StopScan();
        Fail("cannot write " + path);
      }
    }
    done += n;
    if (o.progress) ShowProgress(done, g.lines);
  }
  session->StopScan();
  if (!writer->Finish(&error)) Fail(error);
}

void SetUpDebugDumps(const std::string& dir) {
  // The library writes its calibration dumps into the temporary directory
  // when the registry's LogFile value says YES.
  char regPath[] = "/tmp/zscan-reg-XXXXXX";
  const int fd = ::mkstemp(regPath);
  if (fd < 0) Fail("cannot create a registry file for the debug dumps");
  const char text[] =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\n"
      "\"LogFile\"=\"YES\"\n";
  const bool written = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  ::close(fd);
  if (!written) Fail("cannot write the registry file for the debug dumps");
  ::setenv("ZELTO_REGISTRY", regPath, 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  std::atexit([] {
    if (const char* p = std::getenv("ZELTO_REGISTRY")) ::unlink(p);
  });
}

int RunCommand(host::Session* session, const Options& o) {
  const std::vector<std::string>& c = o.command;
  const std::string& verb = c[0];
  auto need = [&](size_t n, const char* usage) {
    if (c.size() != n) Fail(std::string("usage: zscan ") + usage);
  };
  if (verb == "calibrate") {
    need(1, "calibrate");
    OpenSession(session, o);
    std::string error;
    if (!session->Calibrate(&error)) Fail(error);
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
    const int32_t passed = LD_DiagnosticTest();
    uint32_t code = 0;
    LD_GetScannerStatus(&code);
    if (!passed) Fail(code != 0 ? "self-test failed: " + host::LastLibraryError()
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
    for (const uint16_t* r = a.resolutionList; r != nullptr && *r != 0; ++r) std::printf(" %u", *r);
    std::printf("\nscan area: %u x %u (1/300 inch)\n", a.maxWidth, a.maxHeight);
  } else if (verb == "buttons") {
    need(1, "buttons");
    OpenSession(session, o);
    uint32_t number = 0, updown = 0;
    Check(LD_GetNumBtnStatus(&number), "reading the number buttons");
    Check(LD_GetLCDUpDnBtnStatus(&updown), "reading the up/down buttons");
    static const char* const kUpDown[] = {"none", "up", "down", "both"};
    std::printf("number button: %u\nup/down button: %s\n", number, kUpDown[updown & 3]);
  } else if (verb == "display") {
    if (c.size() > 2) Fail("usage: zscan display [N]");
    OpenSession(session, o);
    uint8_t n = 0;
    if (c.size() == 2) {
      n = static_cast<uint8_t>(ParseUnsigned(c[1].c_str(), "display", 0, 99));
      Check(LD_LCDPanelCtrl(&n, 1), "setting the display");
    } else {
      Check(LD_LCDPanelCtrl(&n, 0), "reading the display");
      std::printf("%u\n", n);
    }
  } else if (verb == "led") {
    need(3, "led 1|2 on|off");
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
      if (offset + count > 60) Fail("the NVRAM holds 60 bytes: OFFSET + COUNT must not pass 60");
      OpenSession(session, o);
      std::vector<uint8_t> data(count);
      Check(ReadNVRAM(data.data(), offset, &count), "reading NVRAM");
      for (uint32_t i = 0; i < count; ++i) std::printf("%02x", data[i]);
      std::printf("\n");
    } else if (c[1] == "write") {
      need(4, "nvram write OFFSET HEX");
      const unsigned offset = ParseUnsigned(c[2].c_str(), "OFFSET", 0, 59);
      const std::string& hex = c[3];
      if (hex.empty() || hex.size() % 2 != 0 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        Fail("HEX must be an even number of hexadecimal digits");
      }
      std::vector<uint8_t> data;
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

}  // namespace

static int Main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  host::Session session;
  if (o.list) {
    std::vector<std::string> problems;
    const auto usbIds = host::UsbIdsFromEnvironment(&problems);
    for (const host::DeviceAddress& address : host::ListDevices({}, usbIds, &problems)) {
      std::printf("device `%s' is a Gryphon %s\n", host::DeviceName(address).c_str(),
                  host::DeviceDescription(address.kind));
    }
    for (const std::string& problem : problems) std::fprintf(stderr, "zscan: %s\n", problem.c_str());
    return 0;
  }
  if (!o.command.empty() && o.command[0] != "scan") return RunCommand(&session, o);
  if (o.command.size() > 1) Fail("usage: zscan [options] scan");

  // Check everything about the request before touching the scanner.
  {
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    if (!host::BuildScanParameters(o.request, &block, &g, &error)) Fail(error);
  }
  if (!o.debugDumpDir.empty()) SetUpDebugDumps(o.debugDumpDir);

  std::vector<std::string> paths;
  zscan::ImageFormat format = o.format;
  if (o.batch) {
    std::string pattern = o.batchPattern.empty() ? "page%d.png" : o.batchPattern;
    if (!o.formatGiven && !zscan::FormatFromFileName(pattern, &format)) format = zscan::ImageFormat::Png;
    for (unsigned i = 1; i <= o.batchCount; ++i) paths.push_back(PageName(pattern, i));
  } else {
    if (o.output.empty()) Fail("give the image file with -o FILE");
    if (!o.formatGiven && !zscan::FormatFromFileName(o.output, &format)) format = zscan::ImageFormat::Png;
    paths.push_back(o.output);
  }
  auto firstWriter = CreatePageWriter(o, paths.front(), format);
  OpenSession(&session, o);
  for (const std::string& path : paths) {
    auto writer = firstWriter ? std::move(firstWriter) : CreatePageWriter(o, path, format);
    ScanPage(&session, o, path, std::move(writer));
    if (o.batch) std::fprintf(stderr, "scanned %s\n", path.c_str());
  }
  session.Close();
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "zscan: %s\n", failure.message.c_str());
    return 1;
  }
}
