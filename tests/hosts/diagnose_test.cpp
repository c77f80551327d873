// zscan diagnose: each fault the simulated scanner can be given shows as its
// own finding and a healthy scanner shows none; the report is valid HTML
// (html5lib, strict) with its plots inline and nothing fetched from outside,
// and a headless Chromium, without a network, renders it into a screenshot
// kept as an artifact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "tools/hostlib/scan_session.h"
#include "tools/zscan/diagnose.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zscan-diagnose-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::string dir_;
  pid_t daemon_ = -1;
};

// The embedded scanner with each fault: exactly the finding it should give.
TEST_F(DiagnoseTest, EachSimulatedFaultYieldsItsFindingAndAHealthyScannerNone) {
  const struct {
    const char* fault;  // empty: healthy
    const char* finding;
  } cases[] = {
      {"", nullptr},
      {"weak-lamp", "Weak lamp"},
      {"strip-dust", "White level uneven across the bed: dust on the calibration strip or a weak lamp at pixel 12"},
      {"no-mark", "Reference mark not found"},
      {"dead-blue", "The front-end calibration failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    host::Session session;
    if (*c.fault != '\0') session.SetEmbeddedFaults({c.fault});
    diagnose::Diagnosis d;
    std::string error;
    ASSERT_TRUE(diagnose::Run(&session, host::DeviceAddress{}, diagnose::Settings{}, &d, &error)) << error;
    diagnose::Analyse(&d);
    std::string all;
    for (const auto& f : d.findings) all += f.title + " / " + f.detail + "\n";
    if (c.finding == nullptr) {
      EXPECT_TRUE(d.findings.empty()) << all;
      // What a healthy scanner's report rests on was all seen.
      EXPECT_EQ(d.frontEndSteps.size(), 3u);
      EXPECT_TRUE(d.haveDark && d.haveReference);
      EXPECT_TRUE(d.search.found);
      EXPECT_EQ(d.eepromAfter[0], d.search.beginLine);
      EXPECT_EQ(d.eepromAfter[1], d.search.beginPixel);
      continue;
    }
    ASSERT_EQ(d.findings.size(), 1u) << all;
    EXPECT_EQ(d.findings[0].title.rfind(c.finding, 0), 0u) << all;
  }
}

// The dust's span as found covers the dust the simulator put there
// (sensor pixels 1200..1449), give or take the edge of the running median.
TEST_F(DiagnoseTest, DustIsPlacedWhereItLies) {
  host::Session session;
  session.SetEmbeddedFaults({"strip-dust"});
  diagnose::Diagnosis d;
  std::string error;
  ASSERT_TRUE(diagnose::Run(&session, host::DeviceAddress{}, diagnose::Settings{}, &d, &error)) << error;
  diagnose::Analyse(&d);
  ASSERT_EQ(d.findings.size(), 1u);
  int first = 0, last = 0;
  const std::string& title = d.findings[0].title;
  ASSERT_EQ(std::sscanf(title.c_str() + title.find("at pixel "), "at pixel %d\xE2\x80\x93%d", &first, &last), 2) << title;
  EXPECT_NEAR(first, 1200, 4);
  EXPECT_NEAR(last, 1449, 4);
}

// The real command against a daemon with a fault, through the private codes
// (whose calls the report sees on the channel as it sees the still-image
// ones): the page is valid HTML with every plot, self-contained, and renders.
TEST_F(DiagnoseTest, ReportIsValidSelfContainedHtmlAndRenders) {
  const std::string devices = dir_ + "/devices";
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--fault", "strip-dust",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(devices + "/ZeltoIoctl"); ++i) ::usleep(10000);
  const std::string report = dir_ + "/report.html";
  std::string out;
  const std::string trace = dir_ + "/session.pcapng";
  ASSERT_EQ(test::RunCommand(std::string(ZSCAN_PATH) + " -d private-code:" + devices + " diagnose --trace " + trace +
                                 " -o " + report + " 2>" + dir_ + "/err.txt",
                             &out),
            0)
      << Slurp(dir_ + "/err.txt");
  EXPECT_NE(Slurp(dir_ + "/err.txt").find("finding: White level uneven"), std::string::npos);
  const std::string html = Slurp(report);
  // The session was recorded, and the report names its trace.
  EXPECT_GT(fs::file_size(trace), 0u);
  EXPECT_NE(html.find(trace), std::string::npos);

  // Valid HTML: html5lib's strict parser raises on the first parse error.
  const std::string checker = dir_ + "/check.py";
  std::ofstream(checker) << "import sys, html5lib\n"
                            "html5lib.HTMLParser(strict=True).parse(open(sys.argv[1], 'rb'))\n"
                            "print('valid')\n";
  ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + checker + " " + report + " 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "valid\n");

  // Every plot, each with its data drawn.
  for (const char* id : {"plot-frontend-offsets", "plot-frontend-gains", "plot-frontend-levels", "plot-white", "plot-dark",
                         "plot-histogram", "plot-mark-rows", "plot-mark-profile"}) {
    const size_t at = html.find(std::string("<figure id=\"") + id + "\"><svg");
    ASSERT_NE(at, std::string::npos) << id;
    const std::string figure = html.substr(at, html.find("</figure>", at) - at);
    EXPECT_TRUE(figure.find("<polyline class=\"series\"") != std::string::npos ||
                figure.find("<circle") != std::string::npos)
        << id;
  }
  EXPECT_NE(html.find("<img class=\"capture\" id=\"capture-image\" alt=\"calibration area capture\" src=\"data:image/png;base64,"),
            std::string::npos);
  // Nothing outside the file: no linked resource, no URL but the SVG namespace.
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
  std::string rest = html;
  rest = std::regex_replace(rest, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
  EXPECT_EQ(rest.find("http:"), std::string::npos);
  EXPECT_EQ(rest.find("https:"), std::string::npos);
  EXPECT_EQ(rest.find("src=\"data:image/png;base64,"), rest.find("src="));

  // A headless Chromium in a network namespace of its own renders it; the
  // screenshot is kept for a person to look at.
  if (::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  if (::system("unshare --net true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespace can be made here";
  const std::string artifacts = ZELTO_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const std::string shot = artifacts + "/diagnose-report.png";
  fs::remove(shot);
  fs::copy_file(report, artifacts + "/diagnose-report.html", fs::copy_options::overwrite_existing);
  const int status = test::RunCommand(
      "timeout 120 unshare --net chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-breakpad --disable-crash-reporter "
      "--user-data-dir=" + dir_ +
          "/chromium --window-size=1000,3600 --screenshot=" + shot + " file://" + report + " >" + dir_ +
          "/chromium.log 2>&1",
      &out);
  ASSERT_EQ(status, 0) << Slurp(dir_ + "/chromium.log");
  const std::string png = Slurp(shot);
  ASSERT_GT(png.size(), 10000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
