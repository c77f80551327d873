// The calibration debug dumps: the "LogFile" switch, the two bitmaps parsed
// back, the search log's exact text, and paths that do not fit.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/library.h"
#include "calibration/reference_calibration.h"
#include "calibration/debug_dumps.h"
#include "calibration/reference_search.h"
#include "calibration_support.h"
#include "platform/test_seams.h"

namespace zelto::calibtest {
namespace {

namespace fs = std::filesystem;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  // Little-endian: bytes 26 43 18 00 give 0x00184326, which is 1590054. The top byte is widened to
  // unsigned first, because as an int a value of 0x80 or more would be shifted into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  // Binary mode keeps "\r\n" as it was written. A file that cannot be opened yields an empty
  // vector, so callers check the size before they index into it.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class DebugDumpTest : public CalibrationTest {
 protected:
  // Prepares the directory alone. Tests that need the scanner call Open() themselves, which leaves
  // the bitmap and log tests free to run without a device.
  void SetUp() override {
    tempDirectory_ = environment().root() + "/tmp";
    fs::create_directories(tempDirectory_);
  }
  void Switch(const std::string& value) {
    // The value is pasted between the quotes without escaping, so it must not contain a quote or a
    // backslash.
    environment().WriteRegistryFile(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\n"
        "\"LogFile\"=\"" + value + "\"\n");
  }
  // The dump names start with a backslash as their separator. Adding 1 skips it, so "\xPos.txt"
  // becomes "/xPos.txt" below the temporary directory.
  std::string File(const char* name) const { return tempDirectory_ + "/" + (name + 1); }
  bool Exists(const char* name) const { return fs::exists(File(name)); }

  std::string tempDirectory_;
};

TEST_F(DebugDumpTest, TheSwitchIsYesInAnyCase) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"YES", true},  {"yes", true}, {"yEs", true},     {"No", false},
               {"YES ", false}, {"", false},   {"1", false},      {"YESYES", false}};
  // The trailing blank and the doubled word show that the whole value has to match, not just its
  // first three letters.
  for (const auto& c : cases) {
    Switch(c.value);
    EXPECT_EQ(DebugSwitchOn(), c.on) << '"' << c.value << '"';
  }
  // A value far longer than the buffer is cut at its limit, never overflows.
  Switch("YES" + std::string(300, 'x'));
  // The value is 303 characters long and starts with YES. Cutting it must not leave a bare YES
  // that would turn the switch on.
  EXPECT_FALSE(DebugSwitchOn());
  // Two different ways of having no setting, the key without its value and then no registry file
  // at all. Both have to read as off.
  environment().WriteImageKeyWithoutValue();
  EXPECT_FALSE(DebugSwitchOn());
  environment().RemoveRegistryFile();
  EXPECT_FALSE(DebugSwitchOn());
}

TEST_F(DebugDumpTest, ColourBitmapParsesBack) {
  Capture capture(kReferenceLines);
  for (int c = 0; c < 3; ++c) {
    for (uint32_t l = 0; l < kReferenceLines; ++l) {
      for (uint32_t x = 0; x < kShadingPixels; ++x) {
        capture.channel[c][l * kShadingPixels + x] = static_cast<int16_t>((l * 40 + x + c * 1000) % 4096);
      }
    }
  }
  WriteColourBitmap(capture.red(), capture.green(), capture.blue());
  const std::vector<uint8_t> file = ReadFile(File(kColourBitmapName));
  // 54 header bytes plus 100 rows of 5300 * 3 = 15900 bytes. 15900 is a multiple of 4, so the rows
  // carry no padding.
  ASSERT_EQ(file.size(), 1590054u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  const struct {
    size_t at;
    uint32_t value;
  } fields32[] = {{2, 1590054}, {6, 0},  {10, 54}, {14, 40}, {18, 5300}, {22, 100}, {30, 0},
                  {34, 1590000}, {38, 0}, {42, 0}, {46, 0}, {50, 0}};
  for (const auto& f : fields32) EXPECT_EQ(U32(file, f.at), f.value) << f.at;
  EXPECT_EQ(U16(file, 26), 1);
  EXPECT_EQ(U16(file, 28), 24);
  // Bottom row first: the file's first row is capture line 99.
  for (uint32_t row : {0u, 1u, 99u}) {
    const uint32_t line = 99 - row;
    for (uint32_t x : {0u, 1u, 5299u}) {
      const size_t at = 54 + row * 15900 + 3 * x;
      // Pixels are stored blue, green, red, the reverse of the capture's channel order. Dividing
      // by 16 brings 12 bits down to 8, so 4095 becomes 255.
      EXPECT_EQ(file[at], capture.At(2, line, x) / 16) << row << " " << x;
      EXPECT_EQ(file[at + 1], capture.At(1, line, x) / 16);
      EXPECT_EQ(file[at + 2], capture.At(0, line, x) / 16);
    }
  }
}

TEST_F(DebugDumpTest, GreyBitmapParsesBack) {
  Capture capture(kReferenceLines);
  for (int c = 0; c < 3; ++c) {
    for (uint32_t l = 0; l < kReferenceLines; ++l) {
      for (uint32_t x = 0; x < kShadingPixels; ++x) {
        // Each channel rises along the row at its own slope, so mixing up channels or lines
        // changes the expected luminance.
        capture.channel[c][l * kShadingPixels + x] = static_cast<int16_t>((l * 33 + x * (c + 1)) % 4096);
      }
    }
  }
  WriteGreyBitmap(capture.red(), capture.green(), capture.blue());
  const std::vector<uint8_t> file = ReadFile(File(kGreyBitmapName));
  // 1078 bytes of headers and palette (54 + 256 * 4) plus 98 rows of 5300 bytes. Two of the 100
  // capture lines are lost because green is taken one line and blue two lines after red.
  ASSERT_EQ(file.size(), 520478u);
  const struct {
    size_t at;
    uint32_t value;
  } fields32[] = {{2, 520478}, {10, 1078}, {14, 40}, {18, 5300}, {22, 98}, {30, 0}, {34, 519400}};
  for (const auto& f : fields32) EXPECT_EQ(U32(file, f.at), f.value) << f.at;
  EXPECT_EQ(U16(file, 28), 8);
  // The palette has to be a plain grey ramp, so that a pixel byte is its own brightness.
  for (uint32_t i : {0u, 1u, 128u, 255u}) {
    EXPECT_EQ(file[54 + 4 * i], i);
    EXPECT_EQ(file[54 + 4 * i + 1], i);
    EXPECT_EQ(file[54 + 4 * i + 2], i);
    EXPECT_EQ(file[54 + 4 * i + 3], 0);
  }
  // The file's first row is the colour-aligned row 97: red line 97, green 98, blue 99.
  for (uint32_t row : {0u, 97u}) {
    const uint32_t k = 97 - row;
    for (uint32_t x : {0u, 2650u, 5299u}) {
      const uint8_t expected = Luminance(capture.At(0, k, x), capture.At(1, k + 1, x), capture.At(2, k + 2, x));
      EXPECT_EQ(file[1078 + row * 5300 + x], expected) << row << " " << x;
    }
  }
}

TEST_F(DebugDumpTest, SearchLogOfAFoundMark) {
  // Ten rows agree on 5120 and one stray row says 5180. The remaining rows stay 0, which stands
  // for no position and gets no histogram entry.
  uint16_t positions[kSearchRows] = {};
  for (uint32_t k = 10; k < 20; ++k) positions[k] = 5120;
  positions[30] = 5180;
  MarkSearch search{};
  SettleMarkSearch(positions, &search);
  ASSERT_TRUE(MarkFound(search));
  {
    // The inner block ends the log's lifetime before the file is read back below.
    SearchLog log;
    log.Create();
    log.Rows(search);
    log.Histogram(search);
    log.Result(search, search.beginLine, search.beginPixel);
  }
  std::string expected = "Result of Search : \r\n";
  for (uint32_t k = 0; k < kSearchRows; ++k) {
    expected += "xPos[" + std::to_string(k) + "]=" + std::to_string(positions[k]) + "\r\n";
  }
  expected += "\r\nPosition Histogram :\r\n";
  // The text is compared byte for byte, spelling included. Here the index in brackets numbers the
  // distinct positions, whereas in the row lists it is the search row.
  expected += "xPos[0]=5120,Cuont=10\r\nxPos[1]=5180,Cuont=1\r\n";
  expected += "\r\nPosition Mean Value : 5120\r\n";
  expected += "\r\nValid Lines : \r\n";
  // Row 30 is missing from this list because its 5180 is too far from the settled 5120.
  for (uint32_t k = 10; k < 20; ++k) expected += "xPos[" + std::to_string(k) + "]=5120\r\n";
  // The log ends directly after the pixel number, without a line break.
  expected += "\r\nBegin Line : 136\r\nBegin Pixel : 5120";
  EXPECT_EQ(ReadText(File(kSearchLogName)), expected);
}

TEST_F(DebugDumpTest, ACalibrationWithTheSwitchOnWritesAllThree) {
  Switch("Yes");
  Open({.variant = 2});
  ASSERT_EQ(LD_DeviceInit(), 1);
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  const std::vector<uint8_t> colour = ReadFile(File(kColourBitmapName));
  const std::vector<uint8_t> grey = ReadFile(File(kGreyBitmapName));
  ASSERT_EQ(colour.size(), 1590054u);
  ASSERT_EQ(grey.size(), 520478u);
  // The mark at the far end of the rows is dark in the grey picture, the strip light.
  const uint32_t markRow = 97 - 44;  // capture row 44 holds the mark
  // Pixel 5200 lies inside the mark, which begins at 5160, and pixel 2000 lies on the white strip.
  // Capture row 44 is file row 53, because the picture is stored bottom row first.
  EXPECT_LE(grey[1078 + markRow * 5300 + 5200], 20);
  EXPECT_GT(grey[1078 + markRow * 5300 + 2000], 150);
  const std::string log = ReadText(File(kSearchLogName));
  // rfind with start position 0 can match at the beginning alone, so this is a prefix test.
  EXPECT_EQ(log.rfind("Result of Search : \r\n", 0), 0u);
  EXPECT_NE(log.find("xPos[40]=5160\r\n"), std::string::npos);
  EXPECT_NE(log.find("\r\nPosition Mean Value : 5160\r\n"), std::string::npos);
  const std::string tail = "\r\nBegin Line : 256\r\nBegin Pixel : 5160";
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_F(DebugDumpTest, ANotFoundMarkEndsTheLogAfterTheMode) {
  Switch("YES");
  sim::OpticsConfig optics;
  optics.markPresent = false;
  Open({.variant = 2, .optics = optics});
  ASSERT_EQ(LD_DeviceInit(), 1);
  {
    auto lock = scanner().Lock();
    // Done after LD_DeviceInit and under the scanner's lock, so the calibration meets 0xFFFF as
    // the stored begin line in addition to the absent mark.
    scanner().controller().eeprom.SetWord(kEepromBeginLineWord, 0xFFFF);
  }
  EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::NoReferenceLine);
  std::string expected = "Result of Search : \r\n";
  // With no mark each row logs 0, the histogram stays empty and the mode is 0. The valid lines and
  // the begin position are then left out.
  for (uint32_t k = 0; k < kSearchRows; ++k) expected += "xPos[" + std::to_string(k) + "]=0\r\n";
  expected += "\r\nPosition Histogram :\r\n\r\nPosition Mean Value : 0\r\n";
  EXPECT_EQ(ReadText(File(kSearchLogName)), expected);
}

TEST_F(DebugDumpTest, SwitchedOffOrAFailedCaptureWritesNothing) {
  Open({.variant = 2});
  ASSERT_EQ(LD_DeviceInit(), 1);
  Switch("No");
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  EXPECT_TRUE(fs::is_empty(tempDirectory_));

  // Changing the switch needs no new Open(), as the setting is looked up again when a calibration
  // runs.
  Switch("YES");
  // With register 32 held at 0 the capture's line read fails. The fast clock lets the wait run out
  // without real delay.
  faults().StickRegister(32, 0);
  simtest::FastClock clock(1000);
  EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::ReadFailed);
  // The first calibration had the switch off and the second failed in its capture, so a file found
  // here could come from either.
  EXPECT_TRUE(fs::is_empty(tempDirectory_));
}

TEST_F(DebugDumpTest, ANameThatWouldNotFitThePathBufferIsSkipped) {
  // 243 characters plus the separator: "\xPos.txt" fits the 256-byte buffer
  // (254 bytes with its terminator), the two bitmap names do not (258).
  std::string deep = tempDirectory_;
  // Appended in place: GCC 12 at -O2 and above takes the temporary of
  // "/" + std::string(...) for an overlapping copy (-Wrestrict).
  while (deep.size() < 243) {
    // One character is set aside for the slash. With 50 characters to go, the first pass adds '/'
    // and 40 letters, the second '/' and 8. Short components also stay within the file system's
    // limit on a single name.
    const size_t run = std::min<size_t>(40, 243 - deep.size() - 1);
    deep += '/';
    deep.append(run, 't');
  }
  ASSERT_EQ(deep.size(), 243u);
  fs::create_directories(deep);
  // DumpPath follows TMPDIR as it stands at the call, so this redirects the dumps of the
  // calibration below.
  ASSERT_EQ(setenv("TMPDIR", deep.c_str(), 1), 0);
  char path[kDumpPathBuffer];
  ASSERT_TRUE(DumpPath(kSearchLogName, path));
  EXPECT_FALSE(DumpPath(kColourBitmapName, path));

  Switch("YES");
  Open({.variant = 2});
  ASSERT_EQ(LD_DeviceInit(), 1);
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  std::vector<std::string> written;
  // Searches from the top directory down, so a bitmap written under a shortened path inside this
  // tree would show up as well.
  for (const auto& entry : fs::recursive_directory_iterator(tempDirectory_)) {
    if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{"xPos.txt"});

  // A temporary directory that does not fit at all: no file.
  std::string deeper = deep + "/" + std::string(20, 'u');
  fs::create_directories(deeper);
  ASSERT_EQ(setenv("TMPDIR", deeper.c_str(), 1), 0);
  EXPECT_FALSE(DumpPath(kSearchLogName, path));
  // The calibration still reports Done: a dump that cannot be written does not change its result.
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  EXPECT_TRUE(fs::is_empty(deeper));
}

TEST_F(DebugDumpTest, ABitmapWithoutMemoryIsSkippedAndTheOtherFilesAreStillWritten) {
  Switch("YES");
  Open({.variant = 2});
  ASSERT_EQ(LD_DeviceInit(), 1);
  // The run's allocations in order: three capture arrays, the capture's work
  // buffer, the colour bitmap's row, the grey bitmap's image.
  platform::test::ResetAllocationCount();
  // A run without failures first confirms the order described above by its total of six, since the
  // cases below pick allocations by position.
  ASSERT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done);
  ASSERT_EQ(platform::test::AllocationCount(), 6u);
  const struct {
    // Position of the allocation to fail, counted from 1 after arming: 5 is the colour bitmap's
    // row, 6 the grey bitmap's image.
    uint32_t failing;
    bool colour;
    bool grey;
  } cases[] = {{5, false, true}, {6, true, false}};
  for (const auto& c : cases) {
    // Files from the run before would make Exists() true for a bitmap that was skipped this time.
    // Removing a file that is not there is no error.
    for (const char* name : {kColourBitmapName, kGreyBitmapName, kSearchLogName}) fs::remove(File(name));
    const int64_t live = platform::test::LiveAllocations();
    platform::test::FailAllocationAt(c.failing);
    EXPECT_EQ(CalibrateReference(g_library.calibration, g_library.scan.workBuffer), StartResult::Done) << c.failing;
    // Zero disarms the failure, so that later allocations succeed again.
    platform::test::FailAllocationAt(0);
    // The skipped bitmap must not leave a block behind.
    EXPECT_EQ(platform::test::LiveAllocations(), live) << c.failing;
    EXPECT_EQ(Exists(kColourBitmapName), c.colour) << c.failing;
    EXPECT_EQ(Exists(kGreyBitmapName), c.grey) << c.failing;
    EXPECT_TRUE(Exists(kSearchLogName)) << c.failing;
    if (c.colour) {
      // The full size shows that the surviving bitmap was written completely and not just created.
      EXPECT_EQ(fs::file_size(File(kColourBitmapName)), 1590054u);
    }
    if (c.grey) {
      EXPECT_EQ(fs::file_size(File(kGreyBitmapName)), 520478u);
    }
    EXPECT_NE(ReadText(File(kSearchLogName)).find("Begin Pixel : 5160"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelto::calibtest
