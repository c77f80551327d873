// zscan as a person runs it: bad input refused by name before the scanner is
// touched, no partial file after a failure, files that read back.
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

class ZscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zscan-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(const std::string& args, std::string* out, std::string* err) {
    const std::string errFile = dir_ + "/err.txt";
    FILE* p = ::popen((std::string(ZSCAN_PATH) + " " + args + " 2>" + errFile).c_str(), "r");
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = ::pclose(p);
    std::ifstream e(errFile);
    std::stringstream s;
    s << e.rdbuf();
    *err = s.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(ZscanTest, BadOptionsAreRefusedByNameWithOneLine) {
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
      {"--bogus -o x.png", "--bogus"},
      {"--rgb-order grb -o x.png", "--rgb-order"},
      {"nvram read 50 20", "60"},
      {"frobnicate", "frobnicate"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_NE(Run(std::string("-d embedded ") + c.args, &out, &err), 0) << c.args;
    EXPECT_NE(err.find(c.named), std::string::npos) << c.args << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_TRUE(fs::is_empty(dir_) || !fs::exists(dir_ + "/x.png"));
}

TEST_F(ZscanTest, UnwritableOutputFailsBeforeScanningAndLeavesNothing) {
  std::string out, err;
  // The device does not exist either: the output is checked first, so the
  // error names the file, not the missing scanner.
  EXPECT_NE(Run("-d still-image:" + dir_ + "/nowhere --resolution 50 -o " + dir_ + "/missing/page.png",
                &out, &err),
            0);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_EQ(err.find("no scanner"), std::string::npos) << "must fail before the scanner: " << err;
}

TEST_F(ZscanTest, DaemonThatIsNotThereIsAClearErrorAndNoFile) {
  std::string out, err;
  const std::string file = dir_ + "/page.png";
  EXPECT_NE(Run("-d still-image:" + dir_ + "/nowhere --resolution 50 -o " + file, &out, &err), 0);
  EXPECT_NE(err.find("no scanner at"), std::string::npos) << err;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("page.png"), std::string::npos) << entry.path();
  }
}

TEST_F(ZscanTest, DaemonKilledMidScanLeavesNoFile) {
  const std::string devices = dir_ + "/devices";
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--pace",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 300 && !fs::exists(devices + "/ZeltoSTI"); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(devices + "/ZeltoSTI"));
  std::thread killer([daemon] {
    ::usleep(1500 * 1000);
    ::kill(daemon, SIGKILL);
  });
  std::string out, err;
  const std::string file = dir_ + "/page.png";
  const int status = Run("-d still-image:" + devices + " --mode Gray --resolution 300 -o " + file, &out, &err);
  killer.join();
  ::waitpid(daemon, nullptr, 0);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("failed"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("page.png"), std::string::npos) << entry.path();
  }
}

TEST_F(ZscanTest, ScansAPngWithItsResolution) {
  std::string out, err;
  const std::string file = dir_ + "/crop.png";
  ASSERT_EQ(Run("--mode Gray --resolution 100 -l 5 -t 5 -x 25.4 -y 12.7 -o " + file, &out, &err), 0)
      << err;
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, info);
  EXPECT_EQ(png_get_image_width(png, info), 100u);
  EXPECT_EQ(png_get_image_height(png, info), 50u);
  EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(png_get_x_pixels_per_meter(png, info), 3937u);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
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

}  // namespace
