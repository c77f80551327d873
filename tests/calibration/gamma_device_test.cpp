// The gamma and shading download against the simulated scanner: the image
// that lands in controller memory, the memory select of each variant, the
// optional gamma library in the system directory, and allocation failures.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/library.h"
#include "calibration/gamma_shading.h"
#include "calibration_support.h"
#include "platform/test_seams.h"

namespace zelto::calibtest {
namespace {

namespace fs = std::filesystem;

// Downloads the correction image with LoadGammaAndShading and compares the bytes in the simulated
// controller's memory, and the traced events, with what they should be. SetUp points
// ZELTO_SYSTEM_DIR at a fresh directory and fills the shading tables in g_library; a test then
// opens the device, installs a gamma library if it wants one, and loads. A successful load also
// clamps the white at channel 1, pixel 42 in the shared table, so ExpectedImage has to run before
// the load or after that entry is put back to 50.
class GammaTest : public CalibrationTest {
 protected:
  void SetUp() override {
    systemDirectory_ = environment().root() + "/system";
    fs::create_directories(systemDirectory_);
    UseSystemDirectory(systemDirectory_);
    // Tables as a reference calibration leaves them: a varying white and one
    // pixel whose white is not above its dark.
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t x = 0; x < kShadingPixels; ++x) {
        // Whites run from 3000 to 3899 against darks of 90, 100 and 110, so each pixel starts with
        // white well above dark; only the entry set after the loops breaks that.
        g_library.calibration.shading.whiteRef[c][x] = 3000 + (x * 7 + c * 100) % 900;
        g_library.calibration.shading.darkRef[c][x] = 90 + c * 10;
      }
    }
    g_library.calibration.shading.whiteRef[1][42] = 50;
  }
  void UseSystemDirectory(const std::string& directory) {
    ASSERT_EQ(setenv("ZELTO_SYSTEM_DIR", directory.c_str(), 1), 0);
  }
  void Install(const char* module, const std::string& directory) {
    fs::copy_file(module, directory + "/ZeltoGma.so", fs::copy_options::overwrite_existing);
  }
  // The bytes are copied out while the scanner is locked, so the result stays valid after the lock
  // is gone.
  std::vector<uint8_t> Memory(uint32_t address, size_t length) {
    auto lock = scanner().Lock();
    return scanner().controller().memory.Bytes(address, length);
  }
  // The image the download must send for these curves and the tables as
  // they are now.
  std::vector<uint8_t> ExpectedImage(const uint16_t* red, const uint16_t* green,
                                     const uint16_t* blue) {
    // Composing may change the tables it is given, so it works on a copy and g_library stays as it
    // was. Being static, the large copy stays off the stack and is overwritten by each call.
    static ShadingTables copy;
    copy = g_library.calibration.shading;
    const uint16_t* curves[3] = {red, green, blue};
    std::vector<uint8_t> image(kCorrectionImageBytes);
    ComposeCorrectionImage(curves, &copy, image.data());
    return image;
  }
  uint16_t CurveWord(const std::vector<uint8_t>& image, uint32_t channel, uint32_t index) {
    // The curves lie one after another at the start of the image, two bytes per entry with the low
    // byte first. Entry 4095 of channel 0 is bytes 8190 and 8191.
    const uint32_t at = channel * kGammaCurveBytes + 2 * index;
    return static_cast<uint16_t>(image[at] | (image[at + 1] << 8));
  }
  std::vector<sim::ControllerEvent> MemoryWrites() {
    return trace().EventsOf(sim::ControllerEventKind::MemoryWrite);
  }

  std::string systemDirectory_;
};

TEST_F(GammaTest, BuiltInCurvesAndShadingWordsLandAtTheCorrectionMemoryOnVariant1) {
  Open({.variant = 1});
  const std::vector<uint8_t> expected = ExpectedImage(
      kBuiltInRedGreenCurve.data(), kBuiltInRedGreenCurve.data(), kBuiltInBlueCurve.data());
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  const std::vector<uint8_t> image = Memory(0x2000, kCorrectionImageBytes);
  EXPECT_TRUE(image == expected);
  // The last curve entry is 4095, sent shifted left by four: 0xFFF0, so F0 comes before FF.
  EXPECT_EQ(image[8190], 0xF0);
  EXPECT_EQ(image[8191], 0xFF);
  // Red and green share one built-in curve while blue has its own, so the first two 8192-byte
  // blocks match and the third differs.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 8192, image.begin() + 8192));
  EXPECT_FALSE(std::equal(image.begin(), image.begin() + 8192, image.begin() + 16384));
  EXPECT_EQ(g_library.calibration.shading.whiteRef[1][42], kClampedWhite);

  // Memory select 255, 31, 0, then one bulk write of the whole image.
  const auto writes = MemoryWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0x2000u);
  EXPECT_EQ(writes[0].length, kCorrectionImageBytes);
  std::vector<std::pair<uint8_t, uint8_t>> selects;
  for (const auto& e : trace().EventsOf(sim::ControllerEventKind::RegisterWrite)) {
    if (e.reg >= 33 && e.reg <= 35) selects.push_back({e.reg, e.value});
  }
  EXPECT_EQ(selects, (std::vector<std::pair<uint8_t, uint8_t>>{{33, 255}, {34, 31}, {35, 0}}));
}

TEST_F(GammaTest, Variant2SelectsNoMemory) {
  Open({.variant = 2});
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  for (const auto& e : trace().EventsOf(sim::ControllerEventKind::RegisterWrite)) {
    // This loop would also pass with no register writes at all; the count of memory writes below
    // proves that the download took place.
    EXPECT_EQ(e.reg, 2) << "only the memory-transfer bit around the write";
  }
  ASSERT_EQ(MemoryWrites().size(), 1u);
  EXPECT_EQ(MemoryWrites()[0].length, kCorrectionImageBytes);
}

TEST_F(GammaTest, AGammaLibraryInTheSystemDirectorySuppliesTheCurves) {
  Install(ZELTO_TEST_GAMMA_LIBRARY, systemDirectory_);
  Open({.variant = 1});
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  const std::vector<uint8_t> image = Memory(0x2000, kCorrectionImageBytes);
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t i : {0u, 1u, 2000u, 4095u}) {
      // The library numbers channels from 1, so index c here gives its shift of c * 7. For c = 2
      // and i = 2000 that is 2095 + 14 = 2109; for c = 1 and i = 1 the sum 4101 is capped at 4095.
      const uint32_t value = std::min<uint32_t>(4095, 4095 - i + c * 7);
      EXPECT_EQ(CurveWord(image, c, i), value << 4) << c << " " << i;
    }
  }
  std::vector<uint16_t> curves[3];
  for (uint32_t c = 0; c < 3; ++c) {
    curves[c].resize(kGammaEntries);
    // The curves are taken from the image itself, so the comparison below mainly tests the shading
    // words, and that the low four bits of each curve word are zero.
    for (uint32_t i = 0; i < kGammaEntries; ++i) curves[c][i] = static_cast<uint16_t>(CurveWord(image, c, i) >> 4);
  }
  // The load has clamped this entry; restoring it lets the composition start from the same tables
  // as the download did.
  g_library.calibration.shading.whiteRef[1][42] = 50;
  EXPECT_TRUE(image == ExpectedImage(curves[0].data(), curves[1].data(), curves[2].data()));
}

TEST_F(GammaTest, ALibraryThatWritesNothingSendsZeroCurves) {
  Install(ZELTO_TEST_SILENT_LIBRARY, systemDirectory_);
  Open({.variant = 1});
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  const std::vector<uint8_t> image = Memory(0x2000, kCorrectionImageBytes);
  // Once the entry point exists its output is used as it stands: the built-in curves do not step
  // in, and the untouched buffer must read as zeros.
  EXPECT_TRUE(std::all_of(image.begin(), image.begin() + kShadingImageOffset,
                          [](uint8_t b) { return b == 0; }));
}

TEST_F(GammaTest, WithoutTheEntryPointOrOutsideTheSystemDirectoryTheBuiltInCurvesServe) {
  // The device is opened once for all the loads below. Each load looks the library up again, so a
  // changed directory takes effect without reopening.
  Open({.variant = 1});
  // A library without the entry point.
  Install(ZELTO_TEST_NO_ENTRY_LIBRARY, systemDirectory_);
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  // Entry 256 tells the sources apart: the built-in curve holds 257 there, the test library 4095 -
  // 256 = 3839.
  EXPECT_EQ(CurveWord(Memory(0x2000, kCorrectionImageBytes), 0, 256), 257 << 4);

  // A real gamma library whose full path would not fit the 260-byte path
  // buffer: it is not loaded, whatever lies there.
  std::string deep = environment().root();
  // Appended in place: GCC 12 at -O2 and above takes the temporary of
  // "/" + std::string(...) for an overlapping copy (-Wrestrict).
  while (deep.size() < 246) {
    // Short components keep each directory name within file system limits. A pass adds the run and
    // a slash, so the path can end at 247 characters, and the resize below trims it to 246.
    const size_t run = std::min<size_t>(40, 246 - deep.size());
    deep += '/';
    deep.append(run, 'd');
  }
  deep.resize(246);
  fs::create_directories(deep);
  Install(ZELTO_TEST_GAMMA_LIBRARY, deep);
  UseSystemDirectory(deep);
  // The limit is counted with the .dll name, although the installed file ends in .so: 246 + 13 + 1
  // = 260.
  ASSERT_EQ(strlen(deep.c_str()) + strlen("\\ZeltoGma.dll") + 1, 260u);  // just fits
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  EXPECT_EQ(CurveWord(Memory(0x2000, kCorrectionImageBytes), 0, 0), 4095 << 4) << "loaded when it fits";

  // One more character makes 261. Counted with the shorter .so name it would still fit, so this
  // case also pins which name is measured.
  std::string deeper = deep + "d";
  fs::create_directories(deeper);
  Install(ZELTO_TEST_GAMMA_LIBRARY, deeper);
  UseSystemDirectory(deeper);
  ASSERT_EQ(LoadGammaAndShading(g_library.calibration), 1u);
  EXPECT_EQ(CurveWord(Memory(0x2000, kCorrectionImageBytes), 0, 256), 257 << 4) << "built-in";
}

TEST_F(GammaTest, NoMemorySendsNothingAndLeavesTheTables) {
  Open({.variant = 1});
  const int64_t live = platform::test::LiveAllocations();
  // Each of the first four allocations fails in turn, and whatever was obtained before the failure
  // must be released again.
  for (uint32_t n = 1; n <= 4; ++n) {
    platform::test::FailAllocationAt(n);
    EXPECT_EQ(LoadGammaAndShading(g_library.calibration), 0u) << n;
    platform::test::FailAllocationAt(0);
    EXPECT_EQ(platform::test::LiveAllocations(), live);
  }
  EXPECT_TRUE(MemoryWrites().empty());
  // Still 50, not the clamped white: a load that runs out of memory gives up before it touches the
  // tables.
  EXPECT_EQ(g_library.calibration.shading.whiteRef[1][42], 50u);
}

}  // namespace
}  // namespace zelto::calibtest
