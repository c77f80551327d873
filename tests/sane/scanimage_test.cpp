// The SANE backend as people use it: the real scanimage, through SANE's dll
// backend, with a private configuration directory.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_control.h"
#include "e2e/e2e_support.h"
#include "tools/hostlib/scan_session.h"
#include "support/run_command.h"

#ifndef SCANIMAGE_PREFIX
#define SCANIMAGE_PREFIX ""
#endif

namespace {

namespace fs = std::filesystem;

struct Pnm {
  std::string magic;
  unsigned width = 0, height = 0, maxval = 0;
  std::vector<uint8_t> data;
};

bool ParsePnm(const std::string& bytes, Pnm* out) {
  std::istringstream in(bytes);
  auto token = [&](std::string* t) {
    for (;;) {
      in >> *t;
      if (!in) return false;
      if ((*t)[0] != '#') return true;
      std::string rest;
      std::getline(in, rest);
    }
  };
  std::string t;
  if (!token(&out->magic)) return false;
  if (!token(&t)) return false;
  out->width = std::stoul(t);
  if (!token(&t)) return false;
  out->height = std::stoul(t);
  out->maxval = 1;
  if (out->magic != "P4") {
    if (!token(&t)) return false;
    out->maxval = std::stoul(t);
  }
  in.get();
  const auto start = static_cast<size_t>(in.tellg());
  out->data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return true;
}

class ScanimageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-sane-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/devices");
    std::ofstream(dir_ + "/dll.conf") << "zelto\n";
    std::ofstream(dir_ + "/zelto.conf") << "device-dir " << dir_ << "/devices\n";
    ::setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", SANE_BACKEND_DIR, 1);
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
    ::unsetenv("ZELTO_OS_VERSION");
  }
  void TearDown() override {
    StopDaemon();
    fs::remove_all(dir_);
  }

  // Runs scanimage with `args`; returns its exit status, standard output in
  // `out`, standard error in `err`.
  int Run(const std::string& args, std::string* out, std::string* err = nullptr) {
    const std::string errFile = dir_ + "/stderr.txt";
    const std::string command =
        std::string(SCANIMAGE_PREFIX) + SCANIMAGE_PATH + " " + args + " 2>" + errFile;
    const int status = test::RunCommand(command, out);
    if (err != nullptr) {
      std::ifstream e(errFile);
      std::stringstream s;
      s << e.rdbuf();
      *err = s.str();
    }
    return status;
  }

  // Starts `program args` (through the sanitizer prefix) with standard
  // output and error into files; returns its pid.
  pid_t Spawn(const std::string& program, const std::string& args, const std::string& out,
              const std::string& err) {
    const std::string command = "exec env " + std::string(SCANIMAGE_PREFIX) + program + " " + args +
                                " >" + out + " 2>" + err;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
  }
  // One command on the daemon's control socket; its reply line.
  std::string Control(const std::string& command) {
    return test::DaemonControl(dir_ + "/devices/zelto-simd.control", command);
  }

  void StartDaemon(bool paced = false, bool quiet = false) {
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const std::string devices = dir_ + "/devices";
      if (quiet && paced) {
        ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--noise", "off",
                "--pace", static_cast<char*>(nullptr));
      } else if (quiet) {
        ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--noise", "off",
                static_cast<char*>(nullptr));
      } else if (paced) {
        ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--pace",
                static_cast<char*>(nullptr));
      } else {
        ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(dir_ + "/devices/ZeltoSTI"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(dir_ + "/devices/ZeltoSTI"));
  }
  void StopDaemon() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }

  std::string dir_;
  pid_t daemon_ = -1;
};

// One device per scanner: the daemon's still-image endpoint, its directory
// in the model; the other endpoints only when zelto.conf asks; unknown
// keywords warned about, once.
TEST_F(ScanimageTest, ListsOneDevicePerScannerUnlessAskedForAll) {
  std::string out, err;
  ASSERT_EQ(Run("-L", &out), 0);
  EXPECT_NE(out.find("`zelto:embedded'"), std::string::npos) << out;
  StartDaemon();
  ASSERT_EQ(Run("-L", &out), 0);
  const std::string devices = dir_ + "/devices";
  EXPECT_NE(out.find("`zelto:still-image:" + devices + "' is a Gryphon simulated scanner daemon, "
                     "still-image access at " + devices),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("private-code"), std::string::npos) << out;
  EXPECT_EQ(out.find("vxd"), std::string::npos) << out;

  std::ofstream(dir_ + "/zelto.conf") << "device-dir " << devices << "\nendpoints all\n"
                                      << "embedded off\nfrobnicate 3\n";
  ASSERT_EQ(Run("-L", &out, &err), 0);
  EXPECT_EQ(out.find("zelto:embedded"), std::string::npos) << out;
  for (const char* kind : {"still-image", "private-code", "vxd"}) {
    EXPECT_NE(out.find(std::string("zelto:") + kind + ":" + devices), std::string::npos) << out;
  }
  const auto warning = err.find("unknown keyword 'frobnicate'");
  EXPECT_NE(warning, std::string::npos) << err;
  EXPECT_EQ(err.find("unknown keyword 'frobnicate'", warning + 1), std::string::npos)
      << "warned twice: " << err;
}

TEST_F(ScanimageTest, OptionsCarryTheWellKnownNamesAndConstraints) {
  std::string out;
  ASSERT_EQ(Run("-d zelto:embedded -A", &out), 0);
  for (const char* expected :
       {"--mode Color|Gray|Lineart", "--source Flatbed [Flatbed]", "--resolution 10..1200dpi",
        "--depth 8|16", "--preview", "-l 0..215.9mm", "-t 1.6", "..297.18mm", "-x 0..215.9mm",
        "--compression[=(yes|no)] [yes] [advanced]", "--button-1", "--button-up"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // Line art has no depth to choose.
  ASSERT_EQ(Run("-d zelto:embedded --mode Lineart -A", &out), 0);
  EXPECT_NE(out.find("--depth 8|16bit [inactive]"), std::string::npos) << out;
}

// SANE's conventions for values a backend changes: a clamped coordinate
// comes back as the value used (scanimage reports the rounding), and a mode
// in another case is taken in its listed spelling.
TEST_F(ScanimageTest, ClampedAndRespelledValuesComeBackAsUsed) {
  std::string out, err;
  ASSERT_EQ(Run("-d zelto:embedded --mode Gray --resolution 50 -l -5 -x 10 -y 10 --format=pnm", &out, &err), 0) << err;
  EXPECT_NE(err.find("rounded value of tl-x from -5 to 0"), std::string::npos) << err;
  for (const char* mode : {"gray", "GRAY", "lineart", "color"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Run(std::string("-d zelto:embedded --mode ") + mode + " --source flatbed --resolution 50 -x 10 -y 10 --format=pnm",
                  &out, &err),
              0)
        << err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(out, &pnm));
    EXPECT_EQ(pnm.magic, mode[0] == 'g' || mode[0] == 'G' ? "P5" : mode[0] == 'l' ? "P4" : "P6");
  }
  EXPECT_NE(Run("-d zelto:embedded --mode grey -x 10 -y 10 --format=pnm", &out, &err), 0);
}

// A scanner this user may not use (the daemon of another user, whose
// directory is closed to this one) is "Access to resource has been
// denied", not a device fault. The other user is a throw-away system user.
TEST_F(ScanimageTest, AnotherUsersDaemonIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
  const std::string user = "zelto-t" + std::to_string(::getpid() % 100000);
  std::string out;
  if (test::RunCommand("useradd --system --no-create-home --shell /usr/sbin/nologin " + user + " 2>&1", &out) != 0) {
    GTEST_SKIP() << "useradd failed: " << out;
  }
  struct Remove {
    std::string user;
    ~Remove() {
      std::string ignored;
      test::RunCommand("userdel " + user + " 2>&1", &ignored);
    }
  } remove{user};
  StartDaemon();  // root's daemon, in a directory only root may enter
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ + "/devices", fs::perms::owner_all);
  std::string err;
  const int status = Run("-d zelto:still-image:" + dir_ + "/devices -A", &out, &err);
  ASSERT_EQ(status, 0) << "root itself may: " << err;
  const std::string command = "runuser -u " + user + " -- env SANE_CONFIG_DIR=" + dir_ + " LD_LIBRARY_PATH=" +
                              SANE_BACKEND_DIR + " " + SCANIMAGE_PREFIX + SCANIMAGE_PATH + " -d zelto:still-image:" +
                              dir_ + "/devices -A 2>&1";
  EXPECT_NE(test::RunCommand(command, &out), 0);
  EXPECT_NE(out.find("Access to resource has been denied"), std::string::npos) << out;
}

TEST_F(ScanimageTest, RefusesOutOfRangeValuesByName) {
  std::string out, err;
  EXPECT_NE(Run("-d zelto:embedded --resolution 5000 --format=pnm", &out, &err), 0);
  EXPECT_NE(err.find("resolution"), std::string::npos) << err;
  EXPECT_TRUE(out.empty());
}

// The image scanimage writes equals what the library delivers to a host that
// drives it directly, and has exactly the height and width the request implies.
TEST_F(ScanimageTest, ScanEqualsTheLibrarysOwnLines) {
  struct Case {
    const char* mode;
    host::ScanModeKind kind;
    unsigned resolution;
  };
  for (const Case& c : {Case{"Color", host::ScanModeKind::Color, 100},
                        Case{"Gray", host::ScanModeKind::Gray, 150},
                        Case{"Lineart", host::ScanModeKind::Lineart, 200}}) {
    SCOPED_TRACE(c.mode);
    std::string out;
    ASSERT_EQ(Run(std::string("-d zelto:embedded --format=pnm --mode ") + c.mode +
                      " --resolution " + std::to_string(c.resolution) + " -l 10 -t 20 -x 30 -y 15",
                  &out),
              0);
    Pnm image;
    ASSERT_TRUE(ParsePnm(out, &image));

    host::ScanRequest request;
    request.mode = c.kind;
    request.resolution = c.resolution;
    request.leftMm = 10;
    request.topMm = 20;
    request.widthMm = 30;
    request.heightMm = 15;
    host::Session session;
    std::string error;
    ASSERT_TRUE(session.Open({host::DeviceKind::Embedded, ""}, &error)) << error;
    host::ScanGeometry g;
    ASSERT_TRUE(session.StartScan(request, &g, &error)) << error;
    std::vector<uint8_t> lines(size_t{g.bytesPerLine} * g.lines);
    ASSERT_TRUE(session.ReadLines(lines.data(), g.lines, &error)) << error;
    session.StopScan();
    host::ToStandardLines(g, true, lines.data(), g.lines, lines.data());

    EXPECT_EQ(image.width, g.pixelsPerLine);
    EXPECT_EQ(image.height, g.lines);
    EXPECT_EQ(image.data.size(), lines.size());
    EXPECT_TRUE(image.data == lines) << "scanimage's image differs from the library's lines";
  }
}

TEST_F(ScanimageTest, BatchScansSeveralPagesWithoutReopening) {
  std::string out;
  const std::string pattern = dir_ + "/page%d.pnm";
  ASSERT_EQ(Run("-d zelto:embedded --mode Gray --resolution 50 -x 20 -y 20 --batch=" + pattern +
                    " --batch-count=3",
                &out),
            0);
  std::string first;
  for (int i = 1; i <= 3; ++i) {
    std::ifstream page(dir_ + "/page" + std::to_string(i) + ".pnm", std::ios::binary);
    ASSERT_TRUE(page) << i;
    std::stringstream s;
    s << page.rdbuf();
    Pnm image;
    ASSERT_TRUE(ParsePnm(s.str(), &image));
    EXPECT_EQ(image.height, 39u);  // 20 mm at 50 dpi: 236 units of 1/300 inch
    if (i == 1) first = s.str();
  }
}

TEST_F(ScanimageTest, ScansFromTheDaemonAndSurvivesItsDisappearance) {
  StartDaemon();
  std::string out, err;
  const std::string device = "-d zelto:still-image:" + dir_ + "/devices";
  ASSERT_EQ(Run(device + " --mode Gray --resolution 75 -x 20 -y 20 --format=pnm", &out, &err), 0) << err;
  Pnm image;
  ASSERT_TRUE(ParsePnm(out, &image));
  EXPECT_EQ(image.width, 59u);
  StopDaemon();
  EXPECT_NE(Run(device + " --mode Gray --resolution 75 -x 20 -y 20 --format=pnm", &out, &err), 0);
}

// scanimage's colour and grey images judged against the chart itself, as
// the scanner should render it (a noise-free daemon).
TEST_F(ScanimageTest, ImagesMatchTheChart) {
  StartDaemon(/*paced=*/false, /*quiet=*/true);
  struct Case {
    const char* mode;
    host::ScanModeKind kind;
    unsigned resolution;
  };
  for (const Case& c : {Case{"Color", host::ScanModeKind::Color, 150},
                        Case{"Gray", host::ScanModeKind::Gray, 300}}) {
    SCOPED_TRACE(c.mode);
    host::ScanRequest request;
    request.mode = c.kind;
    request.resolution = c.resolution;
    request.leftMm = 30;
    request.topMm = 20;
    request.widthMm = 60;
    request.heightMm = 40;
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    ASSERT_TRUE(host::BuildScanParameters(request, &block, &g, &error)) << error;

    std::string out, err;
    ASSERT_EQ(Run("-d zelto:still-image:" + dir_ + "/devices --format=pnm --mode " + c.mode +
                      " --resolution " + std::to_string(c.resolution) + " -l 30 -t 20 -x 60 -y 40",
                  &out, &err),
              0)
        << err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(out, &pnm));
    zelto::e2e::Image got;
    got.mode = block.ScanMode;
    got.pixels = pnm.width;
    got.lines = pnm.height;
    got.bytes = pnm.data;
    ASSERT_EQ(got.bytes.size(), size_t{got.BytesPerLine()} * got.lines);
    const zelto::e2e::Image want = zelto::e2e::Rendering(block).Expected(got.lines);
    EXPECT_LE(zelto::e2e::MeanAbsoluteError(got, want), 2.0);
  }
}

// A daemon killed in the middle of a page: scanimage reports an I/O error
// and ends instead of hanging or crashing.
TEST_F(ScanimageTest, DaemonKilledMidScanIsAnIoError) {
  StartDaemon(/*paced=*/true);
  std::thread killer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (daemon_ > 0) ::kill(daemon_, SIGKILL);
  });
  std::string out, err;
  const auto start = std::chrono::steady_clock::now();
  const int status = Run("-d zelto:still-image:" + dir_ +
                             "/devices --mode Gray --resolution 300 -y 200 --format=pnm",
                         &out, &err);
  killer.join();
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("Error during device I/O"), std::string::npos) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// scanimage's own backend test (reads of every size, cancel and restart) in
// every mode, 16-bit included.
TEST_F(ScanimageTest, BackendTestPassesInEveryMode) {
  for (const char* mode : {"--mode Color", "--mode Gray", "--mode Lineart", "--mode Color --depth 16",
                           "--mode Gray --depth 16 --compression=no"}) {
    SCOPED_TRACE(mode);
    std::string out, err;
    EXPECT_EQ(Run(std::string("-d zelto:embedded -T --resolution 150 -y 40 ") + mode, &out, &err), 0) << err;
    EXPECT_EQ(err.find("FAIL"), std::string::npos) << err;
    EXPECT_NE(err.find("PASS"), std::string::npos) << err;
  }
}

// Ctrl-C in the middle of a page: scanimage's SIGINT handler calls
// sane_cancel, the read in progress ends with "Operation was canceled", the
// program exits on its own (no crash), and the next scan works.
TEST_F(ScanimageTest, InterruptMidPageCancelsAndTheNextScanWorks) {
  for (const char* resolution : {"600", "1200"}) {
    SCOPED_TRACE(resolution);
    const std::string out = dir_ + "/page.pnm", err = dir_ + "/interrupt.txt";
    fs::remove(out);
    const pid_t pid = Spawn(SCANIMAGE_PATH, std::string("-d zelto:embedded --resolution ") + resolution,
                            out, err);
    // Mid-page: once the image has started to arrive.
    for (int i = 0; i < 400 && (!fs::exists(out) || fs::file_size(out) < 65536); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string messages = Slurp(err);
    EXPECT_TRUE(WIFEXITED(status)) << "scanimage died of signal " << WTERMSIG(status) << "\n" << messages;
    EXPECT_NE(messages.find("Operation was cancel"), std::string::npos) << messages;
  }
  std::string image;
  ASSERT_EQ(Run("-d zelto:embedded --mode Gray --resolution 50 -x 20 -y 20 --format=pnm", &image), 0);
  Pnm pnm;
  ASSERT_TRUE(ParsePnm(image, &pnm));
  EXPECT_EQ(pnm.height, 39u);
}

// Option errors in scanimage: a width past the bed's edge is clamped (and
// scanimage says so), an empty area is "Invalid argument" with no image.
TEST_F(ScanimageTest, GeometryIsClampedAndAnEmptyAreaRefused) {
  std::string out, err;
  ASSERT_EQ(Run("-d zelto:embedded --mode Gray --resolution 50 -l 200 -t 20 -x 50 -y 10 --format=pnm", &out, &err), 0)
      << err;
  Pnm pnm;
  ASSERT_TRUE(ParsePnm(out, &pnm));
  EXPECT_EQ(pnm.width, 31u);  // 200 mm to the bed's edge at 215.9 mm
  EXPECT_NE(err.find("br-x"), std::string::npos) << err;
  EXPECT_EQ(err.find(" -x "), std::string::npos) << err;

  EXPECT_NE(Run("-d zelto:embedded -x 0 --format=pnm", &out, &err), 0);
  EXPECT_NE(err.find("Invalid argument"), std::string::npos) << err;
  EXPECT_EQ(err.find("device I/O"), std::string::npos) << err;
  EXPECT_TRUE(out.empty());
}

// A sensor poller in another process (scanimage -A reads every sensor)
// beside a scan of the same scanner: the poller is told the device is busy
// while the scan holds it, the scan's page is the one a scan alone gets, and
// a scan that finds the poller holding the scanner is told it is busy.
TEST_F(ScanimageTest, SensorReadsBesideAScanNeverDisturbIt) {
  StartDaemon(/*paced=*/true, /*quiet=*/true);
  const std::string device = "-d zelto:still-image:" + dir_ + "/devices";
  const std::string scan = device + " --mode Gray --resolution 150 -l 20 -t 20 -x 60 -y 60 --format=pnm";
  std::string solo, err;
  ASSERT_EQ(Run(scan, &solo, &err), 0) << err;
  int scanned = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t scanner = Spawn(SCANIMAGE_PATH, scan, dir_ + "/page.pnm", dir_ + "/scan.err");
    // The first round gives the scan a head start (it then holds the
    // scanner while the poller tries); the others race from the start.
    if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int polls = 0, busy = 0, status = 0;
    while (::waitpid(scanner, &status, WNOHANG) == 0) {
      std::string out, pollErr;
      const int code = Run(device + " -A", &out, &pollErr);
      ++polls;
      if (code != 0) {
        EXPECT_NE(pollErr.find("Device busy"), std::string::npos) << pollErr;
        ++busy;
      }
    }
    const std::string scanErr = Slurp(dir_ + "/scan.err");
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) {
      ++scanned;
      EXPECT_TRUE(Slurp(dir_ + "/page.pnm") == solo) << "the page differs from a scan alone";
      EXPECT_GT(busy, 0) << polls << " polls";
    } else {
      EXPECT_NE(scanErr.find("Device busy"), std::string::npos) << scanErr;
    }
  }
  EXPECT_GT(scanned, 0);
}

#ifdef SCANBD_PATH
// The real scanbd polling the scanner's sensors runs each button's action
// once for one quick press of each of the five buttons.
TEST_F(ScanimageTest, ScanbdRunsOneActionPerPress) {
  StartDaemon();
  std::ofstream(dir_ + "/zelto.conf") << "device-dir " << dir_ << "/devices\nembedded off\n";
  const std::string log = dir_ + "/actions.txt";
  std::ofstream(dir_ + "/action.sh") << "#!/bin/sh\necho \"$SCANBD_ACTION\" >> " << log << "\n";
  fs::permissions(dir_ + "/action.sh", fs::perms::owner_all);
  const char* buttons[] = {"1", "2", "3", "up", "down"};
  std::ofstream conf(dir_ + "/scanbd.conf");
  conf << "global {\n  debug = true\n  debug-level = 7\n  user = " << ::getpwuid(::getuid())->pw_name
       << "\n  group = " << ::getgrgid(::getgid())->gr_name << "\n  saned = \"/bin/false\"\n"
       << "  scriptdir = " << dir_ << "\n  timeout = 100\n  pidfile = \"" << dir_ << "/scanbd.pid\"\n"
       << "  environment {\n    device = \"SCANBD_DEVICE\"\n    action = \"SCANBD_ACTION\"\n  }\n"
       << "  multiple_actions = true\n";
  for (const char* b : buttons) {
    conf << "  action press-" << b << " {\n    filter = \"^button-" << b << "$\"\n"
         << "    numerical-trigger {\n      from-value = 0\n      to-value = 1\n    }\n"
         << "    desc = \"button " << b << "\"\n    script = \"action.sh\"\n  }\n";
  }
  conf << "}\n";
  conf.close();
  const pid_t scanbd = Spawn(SCANBD_PATH, "-f -c " + dir_ + "/scanbd.conf", dir_ + "/scanbd.out",
                             dir_ + "/scanbd.err");
  // scanbd polls once it has listed and opened the device.
  auto output = [&] { return Slurp(dir_ + "/scanbd.out") + Slurp(dir_ + "/scanbd.err"); };
  for (int i = 0; i < 100 && output().find("polling device") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 50 && Slurp(log).find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  for (const char* b : buttons) {
    ASSERT_EQ(Control(std::string("press ") + b), "ok");
    // Let the action run (scanbd closes the device around it).
    waitFor(std::string("press-") + b + "\n");
  }
  // Up and down pressed together: one read of the panel reports both, and
  // scanbd reopens the device between the two actions.
  // (Once scanbd has seen the down button released after its action, so
  // that the press is a change it acts on.)
  for (int i = 0; i < 50; ++i) {
    const std::string text = output();
    const auto last = text.rfind("SCANBD_ACTION=press-down");
    if (last != std::string::npos && text.find("button-down number", last) != std::string::npos &&
        text.find("value: 0", text.find("button-down number", last)) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Control("press both"), "ok");
  waitFor("press-up\npress-down\npress-up\npress-down\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  ::kill(scanbd, SIGTERM);
  ::waitpid(scanbd, nullptr, 0);
  const std::string actions = Slurp(log);
  EXPECT_EQ(actions.substr(0, actions.find("press-down\n") + 11), "press-1\npress-2\npress-3\npress-up\npress-down\n")
      << output().substr(0, 4000);
  // The both press ran both actions, in either order.
  const std::string both = actions.substr(std::min(actions.size(), actions.find("press-down\n") + 11));
  EXPECT_TRUE(both == "press-up\npress-down\n" || both == "press-down\npress-up\n") << actions << output().substr(0, 4000);
}
#endif

}  // namespace
