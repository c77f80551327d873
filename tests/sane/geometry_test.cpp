// Placement of the image on the bed: a generated PNG document with a black
// square at a known place; in every mode at every native resolution, a
// resampled one and two zoomed ones, the square's top and left edges come
// out within one output pixel of where the request puts them.
#include <gtest/gtest.h>
#include <png.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/document.h"
#include "sim/optics.h"
#include "sim/simulated_scanner.h"
#include "tools/hostlib/scan_session.h"
#include "support/registration_cross.h"
#include "support/run_command.h"

#ifndef SCANIMAGE_PREFIX
#define SCANIMAGE_PREFIX ""
#endif

namespace {

// tl-y's smallest value as the backend's constraint holds it (fixed point,
// rounded up).
double SaneTopMm(double mm) { return std::ceil(mm * 65536.0) / 65536.0; }

constexpr int kDoc600 = 2400;      // a 4-inch square document
constexpr int kSquare600 = 1200;   // the black square's top left corner (2 inches)
constexpr double kSquareMm = kSquare600 * 25.4 / 600;

// White page with a black square from (kSquare600, kSquare600) to 3 inches.
std::string WriteSquarePng(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot create " + path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(f);
    return "libpng failed";
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kDoc600, kDoc600, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 23622, 23622, PNG_RESOLUTION_METER);  // 600 per inch
  png_write_info(png, info);
  std::vector<uint8_t> row(kDoc600);
  for (int y = 0; y < kDoc600; ++y) {
    for (int x = 0; x < kDoc600; ++x) {
      const bool ink = x >= kSquare600 && x < 1800 && y >= kSquare600 && y < 1800;
      row[static_cast<size_t>(x)] = ink ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return "";
}

// Darkness of a pixel, 0 white .. 255 black, whatever the format.
int Darkness(const host::ScanGeometry& g, const std::vector<uint8_t>& image, uint32_t x, uint32_t y) {
  const uint8_t* line = image.data() + size_t{y} * g.bytesPerLine;
  if (g.bitsPerSample == 1) return (line[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
  int sum = 0;
  for (unsigned c = 0; c < g.channels; ++c) sum += line[size_t{x} * g.channels + c];
  return 255 - sum / static_cast<int>(g.channels);
}

// The square's left and top edges lie within one pixel of (wantColumn,
// wantRow) in the image.
void ExpectEdgesAt(const host::ScanGeometry& g, const std::vector<uint8_t>& image, double wantColumn,
                   double wantRow) {
  // The first dark row, looked for well inside the square's width, and the
  // first dark column, well inside its height.
  const uint32_t probeX = static_cast<uint32_t>(wantColumn + 0.5 * (g.pixelsPerLine - wantColumn));
  const uint32_t probeY = static_cast<uint32_t>(wantRow + 0.5 * (g.lines - wantRow));
  ASSERT_LT(probeX, g.pixelsPerLine);
  ASSERT_LT(probeY, g.lines);
  uint32_t row = 0, column = 0;
  while (row < g.lines && Darkness(g, image, probeX, row) < 128) ++row;
  while (column < g.pixelsPerLine && Darkness(g, image, column, probeY) < 128) ++column;
  // The pixel that straddles an edge is grey: the first dark one lies at
  // the edge or the pixel after it.
  EXPECT_LE(std::fabs(row - wantRow), 1.0) << "top edge at row " << row << ", want " << wantRow;
  EXPECT_LE(std::fabs(column - wantColumn), 1.0)
      << "left edge at column " << column << ", want " << wantColumn;
}

TEST(Placement, SquareEdgesWithinOnePixelOfTheRequest) {
  const std::string png = "/tmp/zelto-squares-" + std::to_string(::getpid()) + ".png";
  ASSERT_EQ(WriteSquarePng(png), "");
  sim::Document document;
  ASSERT_TRUE(sim::Document::LoadPng(png, document));
  ::unlink(png.c_str());

  struct Request {
    double left, top;
  };
  // Tops and lefts on and off the library's 1/300 inch grid.
  const Request requests[] = {{47.0, 47.0}, {46.13, 45.91}};
  for (host::ScanModeKind mode :
       {host::ScanModeKind::Color, host::ScanModeKind::Gray, host::ScanModeKind::Lineart}) {
    host::Session session;
    std::string error;
    ASSERT_TRUE(session.Open({host::DeviceKind::Embedded, ""}, &error)) << error;
    {
      auto lock = session.Embedded()->Lock();
      session.Embedded()->controller().optics.SetDocument(document);
    }
    struct Resolution {
      unsigned r;
      bool zoom;
    };
    for (const Resolution& res : {Resolution{75, false}, Resolution{150, false}, Resolution{200, false},
                                  Resolution{300, false}, Resolution{600, false}, Resolution{1200, false},
                                  Resolution{250, true}, Resolution{600, true}}) {
      if (res.zoom && mode == host::ScanModeKind::Lineart) continue;  // zoom is colour and grey only
      const unsigned r = res.r;
      for (const Request& q : requests) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " at " + std::to_string(r) +
                     (res.zoom ? " zoomed" : "") + " from " + std::to_string(q.left) + ", " +
                     std::to_string(q.top));
        host::ScanRequest request;
        request.mode = mode;
        request.resolution = r;
        request.leftMm = q.left;
        request.topMm = q.top;
        request.widthMm = 8;
        request.heightMm = 8;
        request.compression = true;
        request.zoom = res.zoom;
        host::ScanGeometry g;
        ASSERT_TRUE(session.StartScan(request, &g, &error)) << error;
        std::vector<uint8_t> image(size_t{g.bytesPerLine} * g.lines);
        ASSERT_TRUE(session.ReadLines(image.data(), g.lines, &error)) << error;
        session.StopScan();
        host::ToStandardLines(g, true, image.data(), g.lines, image.data());

        ExpectEdgesAt(g, image, (kSquareMm - q.left) / 25.4 * r, (kSquareMm - q.top) / 25.4 * r);
      }
    }
  }
}

#ifdef SCANIMAGE_PATH
// The same through scanimage's -l and -t and a daemon scanning the PNG.
TEST(Placement, ScanimageAreaLandsOnTheSquare) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zelto-placement-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, devices = dir + "/devices", png = dir + "/squares.png";
  ASSERT_EQ(WriteSquarePng(png), "");
  fs::create_directory(devices);
  fs::permissions(devices, fs::perms::owner_all);
  std::ofstream(dir + "/dll.conf") << "zelto\n";
  std::ofstream(dir + "/zelto.conf") << "device-dir " << devices << "\nembedded off\n";
  ::setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", SANE_BACKEND_DIR, 1);
  ::setenv("ZELTO_DEVICE_DIR", devices.c_str(), 1);
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--document", png.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    std::string dir;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
    }
  } stop{daemon, dir};
  for (int i = 0; i < 500 && !fs::exists(devices + "/ZeltoSTI"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct Case {
    const char* mode;
    unsigned resolution, channels, bits;
  };
  for (const Case& c : {Case{"Color", 300, 3, 8}, Case{"Gray", 600, 1, 8}, Case{"Lineart", 1200, 1, 1}}) {
    SCOPED_TRACE(c.mode);
    const std::string command = std::string(SCANIMAGE_PREFIX) + SCANIMAGE_PATH + " -d zelto:still-image:" +
                                devices + " --format=pnm --mode " + c.mode + " --resolution " +
                                std::to_string(c.resolution) + " -l 46.13 -t 45.91 -x 8 -y 8";
    std::string bytes;
    ASSERT_EQ(test::RunCommand(command, &bytes), 0);
    // A binary PNM: magic, width, height[, maxval], one whitespace, data.
    std::istringstream in(bytes);
    auto token = [&] {
      std::string t;
      while (in >> t && t[0] == '#') std::getline(in, t);  // scanimage's comment line
      return t;
    };
    host::ScanGeometry g;
    const std::string magic = token();
    g.pixelsPerLine = static_cast<uint32_t>(std::stoul(token()));
    g.lines = static_cast<uint32_t>(std::stoul(token()));
    if (magic != "P4") token();
    in.get();
    g.channels = c.channels;
    g.bitsPerSample = c.bits;
    g.bytesPerLine = c.bits == 1 ? (g.pixelsPerLine + 7) / 8 : g.pixelsPerLine * c.channels;
    const size_t start = static_cast<size_t>(in.tellg());
    std::vector<uint8_t> image(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    ASSERT_EQ(image.size(), size_t{g.bytesPerLine} * g.lines);
    ExpectEdgesAt(g, image, (kSquareMm - 46.13) / 25.4 * c.resolution,
                  (kSquareMm - 45.91) / 25.4 * c.resolution);
  }
}

// SANE keeps the reachable range in tl-y's constraint: a whole-page scan
// from the top of that range (scanimage clamps -t 0 to it) places the
// chart's registration cross within one pixel of where the chart has it,
// in every mode at 75, 300 and 600 per inch.
TEST(Placement, ScanimageWholePageCrossLandsOnTheChart) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zelto-placement-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, devices = dir + "/devices";
  fs::create_directory(devices);
  fs::permissions(devices, fs::perms::owner_all);
  std::ofstream(dir + "/dll.conf") << "zelto\n";
  std::ofstream(dir + "/zelto.conf") << "device-dir " << devices << "\nembedded off\n";
  ::setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", SANE_BACKEND_DIR, 1);
  ::setenv("ZELTO_DEVICE_DIR", devices.c_str(), 1);
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--noise", "off",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    std::string dir;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
    }
  } stop{daemon, dir};
  for (int i = 0; i < 500 && !fs::exists(devices + "/ZeltoSTI"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double topMm = SaneTopMm(host::ReachableTopMm());
  for (const char* mode : {"Color", "Gray", "Lineart"}) {
    for (unsigned r : {75u, 300u, 600u}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(r));
      const std::string command = std::string(SCANIMAGE_PREFIX) + SCANIMAGE_PATH + " -d zelto:still-image:" +
                                  devices + " --format=pnm --mode " + mode + " --resolution " +
                                  std::to_string(r) + " -l 0 -t 0 -x 60 -y 45 2>/dev/null";
      std::string bytes;
      ASSERT_EQ(test::RunCommand(command, &bytes), 0);
      test::PnmImage image;
      ASSERT_TRUE(test::ParsePnmImage(bytes, &image));
      const test::CrossCentre cross = test::FindCross(image, 0, topMm, r);
      EXPECT_NEAR(cross.x, sim::ChartGeometry::kCrossX * r / 600.0, 1.0);
      EXPECT_NEAR(cross.y, sim::ChartGeometry::kCrossY * r / 600.0 - topMm / 25.4 * r, 1.0);
    }
  }
}
#endif

}  // namespace

// The first dark row and column minus where the square's edges lie, in
// output pixels, for an 8 mm scan from (left, top).
struct EdgeError {
  double top, left;
};
static EdgeError MeasureEdges(host::Session& session, host::ScanModeKind mode, unsigned r, double left, double top) {
  host::ScanRequest request;
  request.mode = mode;
  request.resolution = r;
  request.leftMm = left;
  request.topMm = top;
  request.widthMm = 8;
  request.heightMm = 8;
  request.compression = true;
  host::ScanGeometry g;
  std::string error;
  EXPECT_TRUE(session.StartScan(request, &g, &error)) << error;
  std::vector<uint8_t> image(size_t{g.bytesPerLine} * g.lines);
  EXPECT_TRUE(session.ReadLines(image.data(), g.lines, &error)) << error;
  session.StopScan();
  host::ToStandardLines(g, true, image.data(), g.lines, image.data());
  const double wantRow = (kSquareMm - top) / 25.4 * r, wantColumn = (kSquareMm - left) / 25.4 * r;
  const uint32_t probeX = static_cast<uint32_t>(wantColumn + 0.5 * (g.pixelsPerLine - wantColumn));
  const uint32_t probeY = static_cast<uint32_t>(wantRow + 0.5 * (g.lines - wantRow));
  uint32_t row = 0, column = 0;
  while (row < g.lines && Darkness(g, image, probeX, row) < 128) ++row;
  while (column < g.pixelsPerLine && Darkness(g, image, column, probeY) < 128) ++column;
  return {row - wantRow, column - wantColumn};
}

// Sixteen tops and lefts a sixteenth of two pixels apart: at every phase
// against the scanner's 1/300 inch grid the first dark row and column lie
// within half a pixel of the edges (plus what the grid's step leaves at 150
// per inch, where a line is two steps), and on average on them.
TEST(Placement, EdgesWithinHalfAPixelAtEveryOffset) {
  const std::string png = "/tmp/zelto-squares-" + std::to_string(::getpid()) + ".png";
  ASSERT_EQ(WriteSquarePng(png), "");
  sim::Document document;
  ASSERT_TRUE(sim::Document::LoadPng(png, document));
  ::unlink(png.c_str());
  host::Session session;
  std::string error;
  ASSERT_TRUE(session.Open({host::DeviceKind::Embedded, ""}, &error)) << error;
  {
    auto lock = session.Embedded()->Lock();
    session.Embedded()->controller().optics.SetDocument(document);
  }
  for (host::ScanModeKind mode : {host::ScanModeKind::Color, host::ScanModeKind::Gray}) {
    for (unsigned r : {75u, 150u, 300u, 600u}) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " at " + std::to_string(r));
      const int steps = 16;
      double sumTop = 0;
      for (int i = 0; i < steps; ++i) {
        const double offset = 25.4 / r * i / 8;
        const EdgeError e = MeasureEdges(session, mode, r, 44.0 + offset, 44.0 + offset);
        EXPECT_LE(std::fabs(e.top), 0.56) << "top edge at offset " << offset << " mm";
        EXPECT_LE(std::fabs(e.left), 0.5) << "left edge at offset " << offset << " mm";
        sumTop += e.top;
      }
      EXPECT_LE(std::fabs(sumTop / steps), 0.15) << "the top edge sits off on average";
    }
  }
}
