// What the daemon's image stream carries: the document it was given, and
// lines paced at the programmed line period. Read through the library's own
// calibration capture over the daemon's still-image socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if ZELTO_HAVE_PNG
#include <png.h>
#endif

#include "api/library.h"
#include "calibration/capture_scan.h"
#include "daemon.h"
#include "sim/optics.h"
#include "support/scan_builders.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace simdtest {
namespace {

using zelto::kCalibrationWidth;
using zelto::simtest::SimEnvironment;

struct Capture {
  std::vector<int16_t> channel[3];
  explicit Capture(uint32_t lines) {
    for (auto& c : channel) c.assign(size_t{kCalibrationWidth} * lines, -1);
  }
  // Captures `lines` colour lines from the carriage's home, as the front-end
  // calibration's gain capture does.
  uint16_t Run(uint32_t lines, uint16_t period = zelto::kDefaultLinePeriod) {
    return static_cast<uint16_t>(zelto::CaptureCalibrationScan(
        zelto::g_library.calibration, zelto::g_library.scan.workBuffer, channel[0].data(), channel[1].data(), channel[2].data(),
        kCalibrationWidth, lines, 1, period, 2, 1, 0));
  }
  int16_t At(int c, uint32_t line, uint32_t pixel) const {
    return channel[c][size_t{line} * kCalibrationWidth + pixel];
  }
};

// A daemon with the lamp on and the scanner open through the library.
class DaemonStreamTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    daemon_ = std::make_unique<Daemon>(environment_.deviceDirectory(), std::move(args));
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->ErrorOutput();
    handle_ = OpenStillImage();
    ASSERT_NE(handle_, platform::kInvalidHandle);
    ASSERT_EQ(LD_LampOn(), 1);
  }
  void TearDown() override {
    if (handle_ != platform::kInvalidHandle) CloseStillImage(handle_);
  }
  std::string Status() {
    Control control(environment_.deviceDirectory() + "/" + kControlName);
    return control.Command("status");
  }

  SimEnvironment environment_;
  std::unique_ptr<Daemon> daemon_;
  platform::Handle handle_ = platform::kInvalidHandle;
};

#if ZELTO_HAVE_PNG
// Writes an 8-bit RGB PNG of `width` x `height` pixels at 600 per inch whose
// left half is `left` and right half `right`.
bool WriteHalvesPng(const std::string& path, int width, int height, const uint8_t left[3],
                    const uint8_t right[3]) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 23622, 23622, PNG_RESOLUTION_METER);  // 600 per inch
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int x = 0; x < width; ++x) {
    const uint8_t* colour = x < width / 2 ? left : right;
    for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = colour[c];
  }
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}
#endif

TEST_F(DaemonStreamTest, AScanThroughTheExportsShowsThePngDocument) {
#if !ZELTO_HAVE_PNG
  GTEST_SKIP() << "built without PNG support";
#else
  // Left half dark red, right half white, 2000 x 1000 pixels at 600 per
  // inch. The chart is white margin all over the window scanned.
  const std::string png = environment_.root() + "/halves.png";
  const uint8_t dark[3] = {200, 10, 10};
  const uint8_t white[3] = {255, 255, 255};
  ASSERT_TRUE(WriteHalvesPng(png, 2000, 1000, dark, white));
  Start({"--document", png, "--noise", "off"});
  ASSERT_EQ(LD_DeviceInit(), 1);

  // Colour at 300 per inch, red first, over the document's whole width
  // (1000 units of 1/300 inch), 4 lines from 100 units down.
  constexpr uint32_t kWidth = 1000;
  ScanParameterBlock b =
      zelto::test::ScanRequest({.mode = ZELTO_MODE_COLOR, .resolution = 300, .bytesPerLine = 3 * kWidth,
                                .top = 100, .width = kWidth, .height = 4, .rgbOrder = 1});
  ASSERT_EQ(LD_SetScanParameter(&b), 1);
  std::vector<uint8_t> lines(4 * 3 * kWidth);
  ASSERT_EQ(LD_ReadScan(lines.data(), 4), 1);
  EXPECT_EQ(LD_StopScan(), 1);
  for (uint32_t line = 0; line < 4; ++line) {
    SCOPED_TRACE(line);
    const uint8_t* row = lines.data() + line * 3 * kWidth;
    const uint8_t* inDark = row + 3 * 250;
    const uint8_t* inWhite = row + 3 * 750;
    EXPECT_GT(inDark[0], 150);  // red passes on the dark half
    EXPECT_LT(inDark[1], 40);
    EXPECT_LT(inDark[2], 40);
    for (int c = 0; c < 3; ++c) EXPECT_GT(inWhite[c], 200) << c;
  }
#endif
}

// The daemon's status counts the lines a host took whole.
TEST_F(DaemonStreamTest, StatusCountsTheLinesServed) {
  Start({});
  Capture capture(30);
  ASSERT_EQ(capture.Run(30), 0);
  const std::string status = Status();
  EXPECT_NE(status.find("lamp=on engine=idle"), std::string::npos) << status;
  // The library reads each capture line whole; it may read a line ahead.
  unsigned lines = 0, total = 0;
  ASSERT_EQ(std::sscanf(status.c_str(), "ok lamp=on engine=idle lines=%u total-lines=%u", &lines, &total), 2)
      << status;
  EXPECT_GE(lines, 30u);
  EXPECT_LE(lines, 32u);
  EXPECT_EQ(total, lines);
}

// With --pace a line takes its line period (1 microsecond a unit) of real
// time, so a capture cannot finish sooner (unpaced it takes a fraction of
// that on this machine).
TEST_F(DaemonStreamTest, PacedLinesTakeTheLinePeriod) {
  Start({"--pace", "--noise", "off"});
  constexpr uint32_t kLines = 60;
  constexpr uint16_t kPeriod = 10816;  // 10.8 ms a line paced
  Capture capture(kLines);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(capture.Run(kLines, kPeriod), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(seconds, kLines * kPeriod * 1e-6) << seconds;
  // Paced lines are the same lines: the capture is whole (no sample left
  // unwritten).
  for (int c = 0; c < 3; ++c) EXPECT_GE(capture.At(c, kLines - 1, 2000), 0) << c;
}

}  // namespace
}  // namespace simdtest
