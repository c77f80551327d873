// zscan as a person runs it: bad input refused by name before the scanner is
// touched, no partial file after a failure or a signal, every format read
// back with its library, standard output into a reader, batches, and
// scanimage's exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/image_readers.h"
#include "support/daemon_control.h"
#include "support/run_command.h"

namespace {

// Lines of zscan's standard error, but for the note that an area from the
// bed's top edge starts with white rows (an area from -t 0 has them).
long MessageLines(const std::string& err) {
  long lines = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines += line.find("reachable top") == std::string::npos;
  return lines;
}

namespace fs = std::filesystem;
using namespace test_images;

// A child process with its standard streams on pipes or files.
struct Child {
  pid_t pid = -1;
  int input = -1;   // write end of its standard input, when asked for
  int errors = -1;  // read end of its standard error, when asked for

  int Wait() {
    if (input >= 0) ::close(input);
    input = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (errors >= 0) ::close(errors);
    errors = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Child Spawn(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile,
            bool pipeInput = false, bool pipeErrors = false) {
  int in[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipeInput) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  }
  if (pipeErrors) {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  }
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    if (pipeInput) ::dup2(in[0], 0);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    if (pipeErrors) {
      ::dup2(err[1], 2);
    } else {
      const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pipeInput) {
    ::close(in[0]);
    child.input = in[1];
  }
  if (pipeErrors) {
    ::close(err[1]);
    child.errors = err[0];
  }
  return child;
}

// Reads the child's standard error until `text` appears (or it closes).
bool WaitForText(int fd, const std::string& text, std::string* seen) {
  char buf[512];
  while (seen->find(text) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

class ZscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zscan-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    devices_ = dir_ + "/devices";
    ::setenv("ZELTO_DEVICE_DIR", devices_.c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
  }
  void TearDown() override {
    StopDaemon();
    fs::remove_all(dir_);
  }

  // Runs zscan in the test's directory through the shell (so a test may
  // pipe its output), capturing standard output and standard error.
  int Run(const std::string& args, std::string* out, std::string* err) {
    const std::string errFile = dir_ + "/err.txt";
    const int status =
        test::RunCommand("cd " + dir_ + " && " + std::string(ZSCAN_PATH) + " " + args + " 2>" + errFile, out);
    *err = Slurp(errFile);
    return status;
  }

  void StartDaemon(bool pace, const std::vector<std::string>& extra = {}) {
    daemon_ = ::fork();
    if (daemon_ == 0) {
      std::vector<const char*> argv = {ZELTO_SIMD_PATH, "--device-dir", devices_.c_str()};
      if (pace) argv.push_back("--pace");
      for (const std::string& a : extra) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      ::execv(ZELTO_SIMD_PATH, const_cast<char**>(argv.data()));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(devices_ + "/ZeltoSTI"); ++i) ::usleep(10000);
    ASSERT_TRUE(fs::exists(devices_ + "/ZeltoSTI"));
  }
  void StopDaemon() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  // One line from the daemon's control socket.
  std::string Control(const std::string& command) {
    return test::DaemonControl(devices_ + "/zelto-simd.control", command);
  }
  // Files in the test directory whose names contain `part`.
  std::vector<std::string> FilesLike(const std::string& part) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(part) != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string devices_;
  pid_t daemon_ = -1;
};

// A small area, quick to scan.
const char kSmall[] = "-l 10 -t 60 -x 25.4 -y 12.7";  // across the chart's grey patches

TEST_F(ZscanTest, BadOptionsAreRefusedByNameWithOneLineBeforeTheScanner) {
  struct Case {
    const char* args;
    const char* named;
  };
  const Case cases[] = {
      {"--resolution 5000 -o x.png", "--resolution"},
      {"--resolution abc -o x.png", "--resolution"},
      {"--mode Sepia -o x.png", "--mode"},
      {"--depth 12 -o x.png", "--depth"},
      {"--format gif -o x.png", "--format"},
      {"-l 300 -o x.png", "-l"},
      {"-x 0x10 -o x.png", "0x10"},
      {"-y 1e2 -o x.png", "1e2"},
      {"--png-level 10 -o x.png", "--png-level"},
      {"--jpeg-quality 0 -o x.jpg", "--jpeg-quality"},
      {"--batch-increment 0", "--batch-increment"},
      {"-o x.gif", "x.gif"},
      {"-o page.jpeg2000", "page.jpeg2000"},
      {"--batch=pages.bmp --batch-count 2", "pages.bmp"},
      {"--batch=- --format png --batch-count 2", "pdf or tiff"},
      {"--bogus -o x.png", "--bogus"},
      {"--rgb-order bgr -o x.png", "--rgb-order"},  // files are always RGB: no such option
      {"nvram read 50 20", "60"},
      {"frobnicate", "frobnicate"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    // The device does not exist: refusing before it is touched means the
    // error names the option, not the missing scanner.
    EXPECT_EQ(Run(std::string("-d still-image:") + dir_ + "/nowhere " + c.args, &out, &err), 1) << c.args;
    EXPECT_NE(err.find(c.named), std::string::npos) << c.args << ": " << err;
    EXPECT_EQ(err.find("no scanner"), std::string::npos) << c.args << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_TRUE(FilesLike("x.").empty());
}

TEST_F(ZscanTest, FileAndDeviceFailuresLeaveNothingAndExitAsScanimage) {
  std::string out, err;
  // An unwritable output fails first, as a file error.
  EXPECT_EQ(Run("-d still-image:" + dir_ + "/nowhere -o " + dir_ + "/missing/page.png", &out, &err), 1);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_EQ(err.find("no scanner"), std::string::npos) << err;
  // A scanner that is not there is an I/O error (SANE_STATUS_IO_ERROR).
  EXPECT_EQ(Run("-d still-image:" + dir_ + "/nowhere -o page.png", &out, &err), 9);
  EXPECT_NE(err.find("no scanner at"), std::string::npos) << err;
  EXPECT_TRUE(FilesLike("page.png").empty());
}

TEST_F(ZscanTest, DaemonKilledMidScanLeavesNoFile) {
  StartDaemon(true);
  std::thread killer([this] {
    ::usleep(1500 * 1000);
    ::kill(daemon_, SIGKILL);
  });
  std::string out, err;
  const int status = Run("-d still-image:" + devices_ + " --mode Gray --resolution 300 -o page.png", &out, &err);
  killer.join();
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
  EXPECT_EQ(status, 9);
  EXPECT_NE(err.find("failed"), std::string::npos) << err;
  EXPECT_EQ(MessageLines(err), 1) << err;
  EXPECT_TRUE(FilesLike("page.png").empty());
}

TEST_F(ZscanTest, SignalsMidPageStopTheScanAndRemoveTheFile) {
  StartDaemon(false);
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    // A page of several seconds even unpaced: 1200 per inch.
    Child zscan = Spawn({ZSCAN_PATH, "-d", "zelto:still-image:" + devices_, "--mode", "Gray", "--resolution", "1200",
                         "--format", "pnm", "-o", dir_ + "/page.pnm"},
                        "/dev/null", dir_ + "/err.txt");
    // Mid-page: image data has reached the temporary file.
    bool midPage = false;
    for (int i = 0; i < 1000 && !midPage; ++i) {
      for (const std::string& name : FilesLike("page.pnm.partial")) midPage = fs::file_size(dir_ + "/" + name) > 0;
      if (!midPage) ::usleep(10000);
    }
    ASSERT_TRUE(midPage);
    EXPECT_NE(Control("status").find("engine=running"), std::string::npos);
    ::kill(zscan.pid, c.signal);
    EXPECT_EQ(zscan.Wait(), c.status) << Slurp(dir_ + "/err.txt");
    EXPECT_TRUE(FilesLike("page.pnm").empty()) << "the temporary file is removed";
    const std::string err = Slurp(dir_ + "/err.txt");
    EXPECT_EQ(MessageLines(err), 1) << err;
    // The scan was stopped and the scanner closed: the engine is idle and
    // the next scan goes through at once.
    EXPECT_NE(Control("status").find("engine=idle"), std::string::npos) << Control("status");
  }
  std::string out, err;
  EXPECT_EQ(Run("-d still-image:" + devices_ + " --resolution 25 " + kSmall + " -o after.png", &out, &err), 0) << err;
}

TEST_F(ZscanTest, ASecondHostIsToldTheScannerIsBusy) {
  StartDaemon(false);
  Child first = Spawn({ZSCAN_PATH, "-d", "still-image:" + devices_, "--mode", "Gray", "--resolution", "1200",
                       "--format", "pnm", "-o", dir_ + "/first.pnm"},
                      "/dev/null", dir_ + "/first-err.txt");
  bool scanning = false;
  for (int i = 0; i < 1000 && !scanning; ++i) {
    for (const std::string& name : FilesLike("first.pnm.partial")) scanning = fs::file_size(dir_ + "/" + name) > 0;
    if (!scanning) ::usleep(10000);
  }
  ASSERT_TRUE(scanning);
  std::string out, err;
  EXPECT_EQ(Run("-d still-image:" + devices_ + " --resolution 25 -o second.png", &out, &err), 3) << err;
  EXPECT_NE(err.find("busy"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ + "/second.png"));
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(first.Wait(), 130);
}

TEST_F(ZscanTest, EveryFormatReadsBackWithItsLibrary) {
  struct Case {
    const char* options;
    const char* name;
    unsigned width, channels, bits;
    bool (*read)(const std::string&, Decoded*);
  };
  const Case cases[] = {
      {"--mode Color", "c.png", 100, 3, 8, ReadPng},
      {"--mode Gray --depth 16 --png-level 1", "g16.png", 100, 1, 16, ReadPng},
      {"--mode Color --jpeg-quality 90", "c.jpg", 100, 3, 8, ReadJpeg},
      {"--mode Gray", "g.jpeg", 100, 1, 8, ReadJpeg},
      {"--mode Color --no-compression", "c.tif", 100, 3, 8, [](const std::string& p, Decoded* d) { return ReadTiff(p, 0, d); }},
      // Line art keeps every pixel (100, not a multiple of 8).
      {"--mode Lineart", "l.tiff", 100, 1, 1, [](const std::string& p, Decoded* d) { return ReadTiff(p, 0, d); }},
      {"--mode Lineart", "l.pbm", 100, 1, 1, ReadPnm},
      {"--mode Gray --format pnm", "g.anything", 100, 1, 8, ReadPnm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    ASSERT_EQ(Run(std::string("-d zelto:embedded --resolution 100 ") + kSmall + " " + c.options + " -o " + c.name, &out,
                  &err),
              0)
        << err;
    Decoded d;
    ASSERT_TRUE(c.read(dir_ + "/" + c.name, &d));
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, 50u);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.bits, c.bits);
    EXPECT_NEAR(d.resolution, 100, 0.05);
    // The test chart is not blank: the page holds more than one value.
    EXPECT_NE(std::count(d.rows.begin(), d.rows.end(), d.rows[0]), static_cast<long>(d.rows.size()));
    if (c.read == ReadPng) {
      int status = 0;
      const std::string report = RunCommand("pngcheck -q " + dir_ + "/" + c.name, &status);
      EXPECT_EQ(status, 0) << report;
    }
  }
  // PDF: one page of the scan's size in points, which qpdf accepts and
  // poppler renders at the scan's pixel size.
  std::string out, err;
  ASSERT_EQ(Run(std::string("--resolution 100 ") + kSmall + " -o page.pdf", &out, &err), 0) << err;
  int status = 0;
  EXPECT_NE(RunCommand("qpdf --check " + dir_ + "/page.pdf", &status).find("No syntax or stream encoding errors"),
            std::string::npos);
  EXPECT_EQ(status, 0);
  const std::string info = RunCommand("pdfinfo " + dir_ + "/page.pdf", &status);
  EXPECT_NE(info.find(" 72 x 36 pts"), std::string::npos) << info;
  RunCommand("pdftoppm -r 100 " + dir_ + "/page.pdf " + dir_ + "/render", &status);
  EXPECT_EQ(Slurp(dir_ + "/render-1.ppm").rfind("P6\n100 50\n", 0), 0u);
}

TEST_F(ZscanTest, StandardOutputCarriesTheImageAndNothingElse) {
  // No -o and -o - both write to standard output, PNM by default; the
  // progress bar stays on standard error.
  for (const char* output : {"", "-o -"}) {
    SCOPED_TRACE(output);
    std::string out, err;
    ASSERT_EQ(Run(std::string("-p --mode Gray --resolution 100 ") + kSmall + " " + output, &out, &err), 0) << err;
    Decoded d;
    ASSERT_TRUE(ParsePnm(out, &d)) << out.substr(0, 40);
    EXPECT_EQ(d.width, 100u);
    EXPECT_EQ(d.rows.size(), 100u * 50u);
    EXPECT_NE(err.find("Progress"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "/-"));
  }
  // Piped into a real reader: a PDF into pdftoppm reading its standard
  // input; and a PNG from the pipe through libpng.
  std::string out, err;
  ASSERT_EQ(Run(std::string("--resolution 100 ") + kSmall + " --format pdf | pdftoppm -r 100 - " + dir_ + "/piped",
                &out, &err),
            0)
      << err;
  EXPECT_EQ(Slurp(dir_ + "/piped-1.ppm").rfind("P6\n100 50\n", 0), 0u);
  ASSERT_EQ(Run(std::string("--resolution 100 ") + kSmall + " --format png -o -", &out, &err), 0) << err;
  std::ofstream(dir_ + "/piped.png", std::ios::binary) << out;
  Decoded png;
  ASSERT_TRUE(ReadPng(dir_ + "/piped.png", &png));
  EXPECT_EQ(png.width, 100u);
  EXPECT_EQ(png.height, 50u);
}

TEST_F(ZscanTest, BatchNamesNumbersAndOneDocumentBatches) {
  std::string out, err;
  const std::string small = std::string("--resolution 50 ") + kSmall;
  // --batch-count alone turns batch mode on; no %d puts the number before
  // the extension.
  ASSERT_EQ(Run(small + " --batch-count 2 --batch=scan.png", &out, &err), 0) << err;
  EXPECT_EQ(FilesLike("scan"), (std::vector<std::string>{"scan-1.png", "scan-2.png"}));
  // Start, increment, a padded number, and the names printed.
  ASSERT_EQ(Run(small + " --mode Gray --batch=p%03d.pnm --batch-count 3 --batch-start 5 --batch-increment 2 --batch-print",
                &out, &err),
            0)
      << err;
  EXPECT_EQ(FilesLike("p0"), (std::vector<std::string>{"p005.pnm", "p007.pnm", "p009.pnm"}));
  EXPECT_EQ(out, "p005.pnm\np007.pnm\np009.pnm\n");
  // A .pdf output holds the whole batch.
  ASSERT_EQ(Run(small + " --batch-count 3 -o doc.pdf", &out, &err), 0) << err;
  int status = 0;
  EXPECT_NE(RunCommand("qpdf --check " + dir_ + "/doc.pdf", &status).find("No syntax or stream encoding errors"),
            std::string::npos);
  const std::string info = RunCommand("pdfinfo " + dir_ + "/doc.pdf", &status);
  const auto pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  EXPECT_EQ(std::stoi(info.substr(pages + 6)), 3) << info;
  // So does a .tif, line art as CCITT group 4.
  ASSERT_EQ(Run(small + " --mode Lineart --batch=art.tif --batch-count 2", &out, &err), 0) << err;
  for (int page = 0; page < 2; ++page) {
    Decoded d;
    uint16_t compression = 0;
    ASSERT_TRUE(ReadTiff(dir_ + "/art.tif", page, &d, &compression)) << page;
    EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(d.width, 50u);  // line art of any width
  }
  EXPECT_EQ(FilesLike("art"), std::vector<std::string>{"art.tif"});
  // A multi-page TIFF on standard output: a shell's write-only "> file"
  // (built in memory) and a read-write "1<> file" (written in place).
  for (const char* redirect : {">", "1<>"}) {
    SCOPED_TRACE(redirect);
    ASSERT_EQ(Run(small + " --batch-count 2 --format tiff -o - " + redirect + " out.tif", &out, &err), 0) << err;
    Decoded second;
    EXPECT_TRUE(ReadTiff(dir_ + "/out.tif", 1, &second));
    EXPECT_EQ(second.width, 50u);
    fs::remove(dir_ + "/out.tif");
  }
}

TEST_F(ZscanTest, BatchPromptWaitsForEnterOrAPanelButton) {
  StartDaemon(false);
  // timeout(1) ends a zscan that would wait for ever.
  Child zscan = Spawn({"/usr/bin/timeout", "30", ZSCAN_PATH, "-d", "still-image:" + devices_, "--resolution", "25", "-x", "20", "-y", "20",
                       "--batch-prompt", "--batch=" + dir_ + "/prompt%d.png"},
                      dir_ + "/out.txt", "", true, true);
  std::string seen;
  ASSERT_TRUE(WaitForText(zscan.errors, "Place document no. 1", &seen)) << seen;
  ::usleep(300 * 1000);
  EXPECT_FALSE(fs::exists(dir_ + "/prompt1.png")) << "nothing is scanned before the answer";
  ASSERT_EQ(::write(zscan.input, "\n", 1), 1);
  ASSERT_TRUE(WaitForText(zscan.errors, "Place document no. 2", &seen)) << seen;
  EXPECT_EQ(Control("press 2"), "ok");
  ASSERT_TRUE(WaitForText(zscan.errors, "Place document no. 3", &seen)) << seen;
  ::close(zscan.input);  // Ctrl+D ends the batch
  zscan.input = -1;
  std::string rest;
  WaitForText(zscan.errors, "\n\n\n", &rest);  // drain to the end
  EXPECT_EQ(zscan.Wait(), 0) << seen << rest;
  EXPECT_EQ(FilesLike("prompt"), (std::vector<std::string>{"prompt1.png", "prompt2.png"}));
}

// One sample per pixel (grey, the green of colour, 0/255 for line art).
std::vector<int> Samples(const Decoded& d) {
  std::vector<int> out;
  const size_t rowBytes = d.rows.size() / std::max<uint32_t>(d.height, 1);
  for (uint32_t y = 0; y < d.height; ++y) {
    for (uint32_t x = 0; x < d.width; ++x) {
      const uint8_t* row = d.rows.data() + y * rowBytes;
      if (d.bits == 1) {
        out.push_back((row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
      } else {
        out.push_back(row[size_t{x} * d.channels + (d.channels == 3 ? 1 : 0)]);
      }
    }
  }
  return out;
}

TEST_F(ZscanTest, ScanAreaEdgesLandOnTheRequestWithinOnePixel) {
  // The chart's black edge block has its left edge at 2550 and its top edge
  // at 5300 (600 per inch) from the bed's corner. A window starting 8 mm
  // before each edge must show it 8 mm in, within one output pixel, in
  // every mode and resolution.
  const double edgeLeftMm = 2550 * 25.4 / 600, edgeTopMm = 5300 * 25.4 / 600;
  const double leftMm = edgeLeftMm - 8, topMm = edgeTopMm - 8;
  struct Case {
    const char* mode;
    unsigned resolution;
  };
  const Case cases[] = {{"Color", 75},  {"Color", 300},  {"Color", 600},    {"Gray", 100},
                        {"Gray", 150},  {"Gray", 1200},  {"Lineart", 200},  {"Lineart", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.resolution);
    char area[128];
    std::snprintf(area, sizeof area, " -l %.3f -t %.3f -x 16 -y 16", leftMm, topMm);
    std::string out, err;
    ASSERT_EQ(Run(std::string("--format pnm --mode ") + c.mode + " --resolution " + std::to_string(c.resolution) + area,
                  &out, &err),
              0)
        << err;
    Decoded d;
    ASSERT_TRUE(ParsePnm(out, &d));
    const std::vector<int> v = Samples(d);
    const double perMm = c.resolution / 25.4;
    const double expected = 8 * perMm;  // in output pixels from the window's edge
    // The edge's position: the white before it summed as a fraction of
    // white, averaged over rows (columns) well inside the block.
    auto white = [&](uint32_t x, uint32_t y) { return v[y * d.width + x]; };
    const int paper = white(1, 1), ink = white(d.width - 2, d.height - 2);
    ASSERT_GT(paper - ink, 100);
    auto fraction = [&](int s) { return std::clamp((s - ink) / double(paper - ink), 0.0, 1.0); };
    const uint32_t reach = static_cast<uint32_t>(12 * perMm);  // 4 mm past the edge
    double left = 0, top = 0;
    const uint32_t from = static_cast<uint32_t>(10 * perMm), to = static_cast<uint32_t>(14 * perMm);
    for (uint32_t k = from; k < to; ++k) {
      for (uint32_t i = 0; i < reach; ++i) {
        left += fraction(white(i, k));
        top += fraction(white(k, i));
      }
    }
    left /= to - from;
    top /= to - from;
    EXPECT_NEAR(left, expected, 1.0) << "left edge";
    EXPECT_NEAR(top, expected, 1.0) << "top edge";
  }
}

TEST_F(ZscanTest, ConventionsOfScanimage) {
  std::string out, err;
  ASSERT_EQ(Run("-V", &out, &err), 0);
  EXPECT_EQ(out.rfind("zscan (ZeltoLD) ", 0), 0u) << out;
  ASSERT_EQ(Run("--help", &out, &err), 0);
  EXPECT_NE(out.find("--batch-prompt"), std::string::npos);
  EXPECT_NE(out.find("Exit status"), std::string::npos);
  // -A lists the options with their ranges and the values given.
  ASSERT_EQ(Run("-d zelto:embedded --resolution 150 -A", &out, &err), 0) << err;
  EXPECT_NE(out.find("All options specific to device `zelto:embedded'"), std::string::npos) << out;
  EXPECT_NE(out.find("--mode Color|Gray|Lineart [Color]"), std::string::npos) << out;
  EXPECT_NE(out.find("--resolution 10..1200dpi [150]"), std::string::npos) << out;
  EXPECT_NE(out.find("-x 0..215.9mm"), std::string::npos) << out;
  EXPECT_NE(out.find("--compression|--no-compression [yes]"), std::string::npos) << out;
  // No image onto a terminal (script(1) gives zscan one).
  if (fs::exists("/usr/bin/script")) {
    int status = 0;
    const std::string said = RunCommand("script -qec '" + std::string(ZSCAN_PATH) + " --resolution 25 -x 10 -y 10' /dev/null", &status);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("standard output is a terminal"), std::string::npos) << said;
  }
  // -n opens the scanner and scans nothing.
  ASSERT_EQ(Run("-n -o never.png", &out, &err), 0) << err;
  EXPECT_FALSE(fs::exists(dir_ + "/never.png"));
}

TEST_F(ZscanTest, ScannerJobsAsCommands) {
  std::string out, err;
  ASSERT_EQ(Run("ability", &out, &err), 0) << err;
  EXPECT_NE(out.find("product: Gryphon Scanner"), std::string::npos) << out;
  EXPECT_NE(out.find("resolutions: 25 50 75 100 150 175 300 600 1200"), std::string::npos) << out;
  ASSERT_EQ(Run("selftest", &out, &err), 0) << err;
  EXPECT_EQ(out, "self-test passed\n");
  ASSERT_EQ(Run("lamp status", &out, &err), 0) << err;
  EXPECT_EQ(out, "lamp off\n");
  ASSERT_EQ(Run("nvram read 0 4", &out, &err), 0) << err;
  EXPECT_EQ(out, "ffffffff\n");  // a new scanner's EEPROM
  ASSERT_EQ(Run("calibrate", &out, &err), 0) << err;
}

// ZELTO_OS_VERSION names any system in any case; on one where the library
// takes no lent handle the host steers it to one that does, and an unknown
// name is refused before the scanner is touched.
TEST_F(ZscanTest, OsVersionNamesWorkInAnyCase) {
  std::string out, err;
  for (const char* name : {"nt4", "NT4", "nt40", "Win95", "WIN98", "win2k"}) {
    SCOPED_TRACE(name);
    ::setenv("ZELTO_OS_VERSION", name, 1);
    EXPECT_EQ(Run("selftest", &out, &err), 0) << err;
    EXPECT_EQ(out, "self-test passed\n");
  }
  ::setenv("ZELTO_OS_VERSION", "win3.1", 1);
  EXPECT_NE(Run("selftest", &out, &err), 0);
  EXPECT_NE(err.find("not a Windows version"), std::string::npos) << err;
  ::unsetenv("ZELTO_OS_VERSION");
}

}  // namespace

// A daemon is one scanner: -L names it once, by its still-image endpoint, as
// scanimage -L lists a scanner once; --all adds the other two endpoints.
TEST_F(ZscanTest, ListNamesADaemonOnceAndEveryEndpointWithAll) {
  StartDaemon(false);
  std::string out, err;
  ASSERT_EQ(Run("-L", &out, &err), 0) << err;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(out, "`still-image"), 1u) << out;
  EXPECT_EQ(count(out, "`private-code"), 0u) << out;
  EXPECT_EQ(count(out, "`vxd"), 0u) << out;
  EXPECT_EQ(count(out, "`embedded'"), 1u) << out;
  ASSERT_EQ(Run("-L --all", &out, &err), 0) << err;
  EXPECT_EQ(count(out, "`still-image"), 1u) << out;
  EXPECT_EQ(count(out, "`private-code"), 1u) << out;
  EXPECT_EQ(count(out, "`vxd"), 1u) << out;
}

// A private bulk read whose driver hands back half the buffer is a failed
// read on both methods that use one: zscan fails and leaves no file, rather
// than exiting 0 with every byte after that read wrong.
TEST_F(ZscanTest, BulkReadFilledShortFailsTheScan) {
  // Read 170 falls in the page: the calibration's captures take 160.
  for (const char* method : {"private-code", "vxd"}) {
    SCOPED_TRACE(method);
    StartDaemon(false, {"--fault", "short-bulk-read:170"});
    std::string out, err;
    const int status = Run(std::string("-d ") + method + ":" + devices_ + " --resolution 150 -o short.png", &out, &err);
    EXPECT_NE(status, 0) << err;
    EXPECT_NE(err.find("reading image data from the scanner failed"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir_ + "/short.png"));
    StopDaemon();
    // The same scan with every write-back whole is a page.
    StartDaemon(false);
    ASSERT_EQ(Run(std::string("-d ") + method + ":" + devices_ + " --resolution 150 -o whole.png", &out, &err), 0) << err;
    EXPECT_TRUE(fs::exists(dir_ + "/whole.png"));
    StopDaemon();
    fs::remove(dir_ + "/whole.png");
  }
}

// The lamp goes off when a host's session that lit it ends; zscan lamp on is
// the user's wish and stays.
TEST_F(ZscanTest, LampGoesOffWhenTheSessionEndsUnlessSwitchedOnByHand) {
  StartDaemon(false);
  const std::string device = "-d still-image:" + devices_;
  std::string out, err;
  ASSERT_EQ(Run(device + " " + kSmall + " -o page.png", &out, &err), 0) << err;
  EXPECT_NE(Control("status").find("lamp=off"), std::string::npos) << Control("status");
  ASSERT_EQ(Run(device + " calibrate", &out, &err), 0) << err;
  EXPECT_NE(Control("status").find("lamp=off"), std::string::npos) << Control("status");
  ASSERT_EQ(Run(device + " lamp on", &out, &err), 0) << err;
  EXPECT_NE(Control("status").find("lamp=on"), std::string::npos) << Control("status");
  ASSERT_EQ(Run(device + " lamp status", &out, &err), 0) << err;
  EXPECT_EQ(out, "lamp on\n");
  ASSERT_EQ(Run(device + " lamp off", &out, &err), 0) << err;
  EXPECT_NE(Control("status").find("lamp=off"), std::string::npos) << Control("status");
}

// A writer killed with SIGKILL leaves NAME.partial-XXXXXX; the next write of
// NAME removes it, and only it: a live writer's file (its lock held), other
// names and files of other patterns stay.
TEST_F(ZscanTest, DeadWritersLeftoversGoAtTheNextWriteOfTheSameFile) {
  auto make = [&](const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "partial";
  };
  make("page.png.partial-Ab3dE9");   // a dead writer's
  make("page.png.partial-short");    // not the pattern: five letters
  make("page.png.partial-Ab3dE9x");  // not the pattern: seven
  make("other.png.partial-Zz9Yy8");  // another file's
  make("page.png.partial-Live01");   // a live writer's: locked below
  const int live = ::open((dir_ + "/page.png.partial-Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  fs::create_symlink(dir_ + "/other.png.partial-Zz9Yy8", dir_ + "/page.png.partial-Link01");

  std::string out, err;
  ASSERT_EQ(Run(std::string(kSmall) + " -o page.png", &out, &err), 0) << err;
  EXPECT_EQ(FilesLike(".partial-"),
            (std::vector<std::string>{"other.png.partial-Zz9Yy8", "page.png.partial-Ab3dE9x", "page.png.partial-Link01",
                                      "page.png.partial-Live01", "page.png.partial-short"}));
  ::close(live);

  // A real kill: the writer's file stays until the next write of the name.
  Child child = Spawn({ZSCAN_PATH, "--resolution", "600", "-o", dir_ + "/big.png"}, dir_ + "/out.txt", dir_ + "/err.txt");
  for (int i = 0; i < 500 && FilesLike("big.png.partial-").empty(); ++i) ::usleep(10000);
  ASSERT_EQ(FilesLike("big.png.partial-").size(), 1u);
  ::kill(child.pid, SIGKILL);
  child.Wait();
  ASSERT_EQ(FilesLike("big.png.partial-").size(), 1u);
  ASSERT_EQ(Run(std::string(kSmall) + " -o big.png", &out, &err), 0) << err;
  EXPECT_TRUE(FilesLike("big.png.partial-").empty());
  EXPECT_TRUE(fs::exists(dir_ + "/big.png"));
}

// A daemon killed while it saved its EEPROM leaves FILE.XXXXXX; the next
// daemon's first save removes it, a live saver's stays.
TEST_F(ZscanTest, KilledDaemonsEepromLeftoverGoesAtTheNextSave) {
  const std::string eeprom = dir_ + "/scanner.eeprom";
  std::ofstream(eeprom + ".Qw3rT7") << "partial";
  std::ofstream(eeprom + ".Live02") << "partial";
  std::ofstream(eeprom + ".tmp") << "not ours";
  const int live = ::open((eeprom + ".Live02").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  StartDaemon(false, {"--eeprom", eeprom});
  std::string out, err;
  // A scan's reference calibration stores the mark's position.
  ASSERT_EQ(Run("-d still-image:" + devices_ + " " + kSmall + " -o page.png", &out, &err), 0) << err;
  StopDaemon();
  ::close(live);
  EXPECT_TRUE(fs::exists(eeprom));
  EXPECT_EQ(FilesLike("scanner.eeprom."),
            (std::vector<std::string>{"scanner.eeprom.Live02", "scanner.eeprom.tmp"}));
}
