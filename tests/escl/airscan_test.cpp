// The server through a client nobody here wrote: sane-airscan, with a
// static device and discovery off, driven by scanimage. Its pages are
// judged against the chart and against zscan's image of the same request.
#include <gtest/gtest.h>

#include <cinttypes>
#include <regex>

#include "e2e/e2e_support.h"
#include "tests/escl/escl_support.h"
#include "tests/escl/images.h"
#include "tools/hostlib/scan_session.h"
#include "support/run_command.h"

namespace escltest {
namespace {

struct Pnm {
  std::string magic;
  unsigned width = 0, height = 0;
  std::string data;
};

bool ParsePnm(const std::string& bytes, Pnm* out) {
  std::istringstream in(bytes);
  std::vector<std::string> fields;
  while (fields.size() < 4) {
    std::string t;
    in >> t;
    if (!in) return false;
    if (t[0] == '#') {
      std::getline(in, t);
      continue;
    }
    fields.push_back(t);
  }
  out->magic = fields[0];
  out->width = static_cast<unsigned>(std::stoul(fields[1]));
  out->height = static_cast<unsigned>(std::stoul(fields[2]));
  in.get();
  out->data = bytes.substr(static_cast<size_t>(in.tellg()));
  return true;
}

class AirscanTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    conf_ = dir_ + "/sane";
    fs::create_directory(conf_);
    std::ofstream(conf_ + "/dll.conf") << "airscan\n";
  }
  void StartAll(bool paced = false) {
    StartDaemon(paced);
    StartServer();
    std::ofstream(conf_ + "/airscan.conf") << "[devices]\n\"Zelto\" = http://127.0.0.1:" << port_
                                           << "/eSCL, eSCL\n[options]\ndiscovery = disable\n";
  }
  std::string Scanimage(const std::string& args) const {
    // Bounded, so that a client that never ends fails its test with the
    // server's log instead of holding the whole suite to its time limit.
    return "SANE_CONFIG_DIR=" + conf_ + " timeout -k 5 120 scanimage -d airscan:e0:Zelto " + args;
  }
  // Runs a command; its standard output.
  static int Run(const std::string& command, std::string* out) { return test::RunCommand(command, out); }
  // The region of the server's last job, 1/300 inch, from its log.
  bool LastJob(std::string* mode, unsigned* resolution, unsigned region[4], std::string* format) {
    const std::string log = ServerLog();
    const std::regex line("job [0-9a-f-]+: (\\w+) (\\d+) dpi region (\\d+)x(\\d+)\\+(\\d+)\\+(\\d+) (\\S+)");
    std::smatch m, last;
    for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, line); it = m.suffix().first) last = m;
    if (last.empty()) return false;
    *mode = last[1];
    *resolution = static_cast<unsigned>(std::stoul(last[2]));
    for (int i = 0; i < 4; ++i) region[i] = static_cast<unsigned>(std::stoul(last[3 + i]));
    *format = last[7];
    return true;
  }
  std::string conf_;
};

TEST_F(AirscanTest, ListsTheServer) {
  StartAll();
  std::string out;
  ASSERT_EQ(Run("SANE_CONFIG_DIR=" + conf_ + " scanimage -L 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("`airscan:e0:Zelto'"), std::string::npos) << out;
  ASSERT_EQ(Run(Scanimage("-A 2>/dev/null"), &out), 0);
  EXPECT_NE(out.find("--resolution 25|50|75|100|150|175|300|600|1200dpi"), std::string::npos) << out;
  EXPECT_NE(out.find("-x 0..215.9mm"), std::string::npos) << out;
  EXPECT_NE(out.find("-y 0..297.18mm"), std::string::npos) << out;
}

// Colour and grey at 150 and 300 per inch, cropped and whole-bed: the page
// airscan hands scanimage is the chart as the scanner renders it, and the
// very bytes zscan writes for the same request. (airscan asks for PNG
// here, so the comparison is lossless; this airscan offers no line-art
// mode, so line art is covered by the HTTP tests.)
TEST_F(AirscanTest, PagesMatchTheChartAndZscan) {
  StartAll();
  StartLocalDaemon();
  struct Case {
    const char* mode;
    host::ScanModeKind kind;
    unsigned resolution;
    const char* region;  // scanimage's geometry options (mm), "" for the whole bed
  };
  for (const Case& c : {Case{"Color", host::ScanModeKind::Color, 150, "-l 30 -t 20 -x 60 -y 40"},
                        Case{"Color", host::ScanModeKind::Color, 300, "-l 10 -t 50 -x 40 -y 25"},
                        Case{"Gray", host::ScanModeKind::Gray, 150, ""},
                        Case{"Gray", host::ScanModeKind::Gray, 300, "-l 30 -t 20 -x 60 -y 40"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.resolution) + " " + c.region);
    std::string out;
    ASSERT_EQ(Run(Scanimage(std::string("--format=pnm --mode ") + c.mode + " --resolution " +
                            std::to_string(c.resolution) + " " + c.region + " 2>/dev/null"),
                  &out),
              0);
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(out, &pnm));
    EXPECT_EQ(pnm.magic, c.kind == host::ScanModeKind::Color ? "P6" : "P5");

    std::string mode, format;
    unsigned resolution = 0, region[4];
    ASSERT_TRUE(LastJob(&mode, &resolution, region, &format));
    EXPECT_EQ(mode, c.kind == host::ScanModeKind::Color ? "RGB24" : "Grayscale8");
    EXPECT_EQ(resolution, c.resolution);
    EXPECT_EQ(format, "image/png");
    if (*c.region == '\0') {
      EXPECT_EQ(region[0], 2550u);
      EXPECT_EQ(region[1], 3510u);
    }

    host::ScanRequest request;
    request.mode = c.kind;
    request.resolution = resolution;
    request.widthMm = region[0] * 25.4 / 300;
    request.heightMm = region[1] * 25.4 / 300;
    request.leftMm = region[2] * 25.4 / 300;
    request.topMm = region[3] * 25.4 / 300;
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    ASSERT_TRUE(host::BuildScanParameters(request, &block, &g, &error)) << error;
    ASSERT_EQ(pnm.width, g.pixelsPerLine);
    ASSERT_EQ(pnm.height, g.lines);
    ASSERT_EQ(pnm.data.size(), size_t{g.bytesPerLine} * g.lines);

    // The rows above the scanner's reachable top are white; the rest is
    // the library's image.
    const size_t padBytes = size_t{g.bytesPerLine} * g.padLines;
    EXPECT_GE(pnm.data.find_first_not_of('\xff'), padBytes);
    zelto::e2e::Image got;
    got.mode = block.ScanMode;
    got.pixels = pnm.width;
    got.lines = pnm.height - g.padLines;
    got.bytes.assign(pnm.data.begin() + static_cast<std::ptrdiff_t>(padBytes), pnm.data.end());
    const zelto::e2e::Image want = zelto::e2e::Rendering(block).Expected(got.lines);
    EXPECT_LE(zelto::e2e::MeanAbsoluteError(got, want), 2.0);

    char geometry[160];
    std::snprintf(geometry, sizeof geometry, "-l %.17g -t %.17g -x %.17g -y %.17g", request.leftMm, request.topMm,
                  request.widthMm, request.heightMm);
    const std::string file = dir_ + "/zscan.pnm";
    ASSERT_EQ(Run(std::string(ZSCAN_PATH) + " -d still-image:" + LocalDevices() + " --mode " + c.mode +
                      " --resolution " + std::to_string(resolution) + " " + geometry + " --format pnm -o " + file,
                  &out),
              0);
    Pnm local;
    ASSERT_TRUE(ParsePnm(ReadFile(file), &local));
    EXPECT_EQ(local.width, pnm.width);
    EXPECT_EQ(local.height, pnm.height);
    EXPECT_TRUE(local.data == pnm.data) << "airscan's page differs from zscan's";
  }
}

// scanimage interrupted in the middle of a page: airscan cancels the job,
// the scanner stops, and the next scan works.
TEST_F(AirscanTest, CancelMidPage) {
  StartAll(/*paced=*/true);
  const std::string outFile = dir_ + "/cancelled.pnm";
  const pid_t scanimage = ::fork();
  if (scanimage == 0) {
    ::setenv("SANE_CONFIG_DIR", conf_.c_str(), 1);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execlp("scanimage", "scanimage", "-d", "airscan:e0:Zelto", "--mode", "Gray", "--resolution", "300",
             "--format=pnm", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the page is under way, then interrupt as a user would.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::this_thread::sleep_for(50ms);
    started = SimLines() > 100;
  }
  EXPECT_TRUE(started) << ServerLog();
  ::kill(scanimage, SIGINT);
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(scanimage, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(scanimage, &status, WNOHANG) == 0) {
    ::kill(scanimage, SIGKILL);
    ::waitpid(scanimage, &status, 0);
    ADD_FAILURE() << "scanimage did not end after SIGINT";
  }
  EXPECT_TRUE(ScannerStops());
  const std::string jobs =
      WaitForStatus([](const std::string& s) { return s.find("<pwg:State>Idle</pwg:State>") != std::string::npos; });
  EXPECT_NE(jobs.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << jobs;
  EXPECT_TRUE(jobs.find(">Canceled<") != std::string::npos || jobs.find(">Aborted<") != std::string::npos) << jobs;
  EXPECT_EQ(jobs.find(">Completed<"), std::string::npos) << jobs;

  // The next scan, asked for over HTTP: the server's recovery is what this
  // checks. (Through airscan 0.99.27 the same scan, its page delivered and
  // its job deleted, now and then never ends under load: sane_close waits on
  // a condition while airscan's event loop sits idle, after scanimage's
  // end-of-page cancel met the job as it ended.)
  Settings next;
  next.colorMode = "Grayscale8";
  next.resolution = 75;
  next.width = next.height = 236;  // 20 mm
  const std::string job = Post(next);
  ASSERT_FALSE(job.empty()) << ServerLog();
  const Response page = Request(port_, "GET", job + "/NextDocument");
  ASSERT_EQ(page.status, 200) << ServerLog();
  Decoded image;
  ASSERT_TRUE(DecodePng(page.body, &image));
  EXPECT_EQ(image.width, 59u);
  EXPECT_EQ(image.channels, 1u);
}

}  // namespace
}  // namespace escltest
