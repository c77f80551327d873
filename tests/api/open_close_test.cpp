// Opening and closing the scanner over every access method: nested counts,
// the registry's image mode, the controller variant probe and the close
// sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/library.h"
#include "api/export_patterns.h"
#include "chip/register_helpers.h"
#include "scan/data_block.h"
#include "support/sim_fixture.h"
#include "transport/channel.h"
#include "transport/transport.h"

namespace zelto {
namespace {

using simtest::AccessKind;
using simtest::SimFixture;

class OpenCloseTest : public simtest::SimAccessTest {};

// Handle methods and the VxD keep separate open counts. The fixture has already opened the scanner
// once, so the open here raises the count in use to 2 while the other stays 0. Only the close that
// brings it back to 0 really closes the device.
TEST_P(OpenCloseTest, NestedOpensAreCounted) {
  const bool vxd = GetParam() == AccessKind::Vxd;
  EXPECT_EQ(g_library.driver.openState, vxd ? 1u : 2u);
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(vxd ? g_library.driver.vxdOpenCount : g_library.driver.handleOpenCount, 2u);
  EXPECT_EQ(vxd ? g_library.driver.handleOpenCount : g_library.driver.vxdOpenCount, 0u);
  EXPECT_TRUE(trace().CallsOf(sim::kOpControl, kResetIoctl).empty())
      << "a nested open sends no initialisation";

  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_TRUE(ScannerIsOpen());
  // The trace was not cleared after the nested open, so this shows that neither that open nor this
  // close made a driver call.
  EXPECT_EQ(trace().CallCount(), 0u) << "a nested close touches no device";

  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_FALSE(ScannerIsOpen());
  EXPECT_EQ(g_library.driver.handleOpenCount + g_library.driver.vxdOpenCount, 0u);
  EXPECT_EQ(SimFixture::Status(), 0u);

  // One close too many is refused with code 1 and must not push a count below zero.
  EXPECT_EQ(LD_CloseScanner(), 0);
  EXPECT_EQ(SimFixture::Status(), 1u);
}

// The close stops and idles the engine (run bit, start bits, register 3)
// and frees the scan's buffers before the channel goes.
TEST_P(OpenCloseTest, CloseStopsTheEngineAndFreesTheBuffers) {
  // Both buffers are allocated first, so the null checks after the close show that it freed
  // something.
  ASSERT_NE(AcquireWorkBuffer(g_library.scan.workBuffer), nullptr);
  ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, 100, 100, 0), 1u);
  // The close works out its writes from this shadow value. From 0xB8, clearing 0x08 gives 0xB0,
  // setting 0x80 changes nothing, clearing 0x20 gives 0x90 and clearing 0x10 gives 0x80.
  g_library.chip.shadow.reg2 = 0xB8;  // as a running scan leaves it
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(g_library.scan.workBuffer.memory, nullptr);
  EXPECT_EQ(g_library.scan.dataBlock.data, nullptr);

  std::vector<std::pair<uint8_t, uint8_t>> writes;
  // Keeps only registers 2 and 3, in order, so other registers written during the close do not
  // disturb the comparison.
  for (const auto& write : trace().RegisterWrites()) {
    if (write.first == 2 || write.first == 3) writes.push_back(write);
  }
  // Has to stop the test on a mismatch, since the checks below index all six entries.
  ASSERT_EQ(writes.size(), 6u) << trace().Dump();
  EXPECT_EQ(writes[0], std::make_pair(uint8_t{2}, uint8_t{0xB0}));  // run bit off
  EXPECT_EQ(writes[1], std::make_pair(uint8_t{2}, uint8_t{0xB0}));  // 0x80 set
  EXPECT_EQ(writes[2], std::make_pair(uint8_t{2}, uint8_t{0x90}));  // 0x20 clear
  EXPECT_EQ(writes[3], std::make_pair(uint8_t{2}, uint8_t{0x80}));  // 0x10 clear
  EXPECT_EQ(writes[4].first, 3);
  // The first write to register 3 must have bit 0x04 clear. The second must also have 0x10 set,
  // and the mask 0x14 leaves the remaining bits unchecked.
  EXPECT_EQ(writes[4].second & 0x04, 0);
  EXPECT_EQ(writes[5].first, 3);
  EXPECT_EQ(writes[5].second & 0x14, 0x10);
}

// A class of its own, so that its test can be run for the handle methods alone while inheriting
// the same setup.
class OpenCloseHandleTest : public OpenCloseTest {};

TEST_P(OpenCloseHandleTest, TransportFailureInsideAnExportReachesTheCallerOnce) {
  // All control calls fail from here on. The second guarded call still succeeds, because its work
  // does not touch the device and the earlier failure has already been folded.
  faults().FailOp(sim::kOpControl);
  EXPECT_EQ(Guarded([] {
              WriteRegister(g_library.transport, 40, 1);
              return int32_t{1};
            }),
            0);
  EXPECT_EQ(SimFixture::Status(), 1u);
  EXPECT_EQ(Guarded([] { return int32_t{1}; }), 1) << "reported once";
  EXPECT_EQ(SimFixture::Status(), 0u);
}

// The auto-open pattern opens the device for its work and closes it again,
// leaving the counts alone; on an open scanner it just does the work.
TEST_P(OpenCloseTest, AutoOpenPassesThroughOpenAndBack) {
  // Undoes the open made by the fixture, so that the auto-open starts from a closed scanner.
  EXPECT_EQ(LD_CloseScanner(), 1);
  ASSERT_FALSE(ScannerIsOpen());
  int worked = 0;
  auto work = [&] {
    ++worked;
    // Checked inside the work, the only moment at which the temporary open can be observed.
    EXPECT_TRUE(ScannerIsOpen());
    WriteRegister(g_library.transport, 40, 0x31);
    return int32_t{1};
  };
  trace().Clear();
  EXPECT_EQ(AutoOpen(work), 1);
  EXPECT_EQ(worked, 1);
  EXPECT_FALSE(ScannerIsOpen());
  EXPECT_EQ(g_library.driver.handleOpenCount + g_library.driver.vxdOpenCount, 0u);
  // The value arrived in the simulated controller, so the temporary channel really carried the
  // write.
  EXPECT_EQ(scanner().controller().Stored(40), 0x31);
  // The channel's mutex has been given back too, so the device is released and not just marked
  // closed.
  EXPECT_EQ(g_library.transport.channel.channelMutex, platform::kNullHandle);

  EXPECT_EQ(LD_OpenScanner(), 1);
  trace().Clear();
  EXPECT_EQ(AutoOpen(work), 1);
  EXPECT_TRUE(ScannerIsOpen());
  // With the scanner already open, the work runs on the existing channel without a second
  // initialisation.
  EXPECT_TRUE(trace().CallsOf(sim::kOpControl, kResetIoctl).empty());
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(OpenCloseTest);
ZELTO_INSTANTIATE_OVER_HANDLE_METHODS(OpenCloseHandleTest);

// No fixture is started, so there is no channel to open. The work must then be skipped entirely,
// not run against a closed device.
TEST(OpenClose, AutoOpenWithoutAChannelSetsCodeOne) {
  simtest::SimEnvironment environment;
  environment.SetOsVersion("nt4");
  int worked = 0;
  EXPECT_EQ(AutoOpen([&] { return ++worked; }), 0);
  EXPECT_EQ(worked, 0);
  EXPECT_EQ(SimFixture::Status(), 1u);
}

// A successful open does not clear the last error code, so a caller that reads the status after it
// can still see a failure from before. Here that is the code 1 set by the guarded call on the
// closed scanner.
TEST(OpenClose, SuccessfulOpenKeepsAnEarlierCode) {
  SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::PrivateIoctl, options);
  EXPECT_EQ(Guarded([] { return int32_t{1}; }), 0);  // closed: code 1
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(SimFixture::Status(), 1u);
}

// A transport failure while opening opens and counts the scanner all the
// same; the fold makes the open report it.
TEST(OpenClose, TransportFailureDuringTheProbeStillOpens) {
  SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::PrivateIoctl, options);
  // Only register reads fail, so the channel itself opens and the trouble starts when the variant
  // probe reads back its value.
  fixture.faults().FailControlCode(kReadRegisterIoctl);
  EXPECT_EQ(LD_OpenScanner(), 0);
  EXPECT_EQ(SimFixture::Status(), 1u);
  // Although the open returned 0, the scanner is open and counted once, so it still takes one
  // close to release it.
  EXPECT_EQ(g_library.driver.openState, 2u);
  EXPECT_EQ(g_library.driver.handleOpenCount, 1u);
  EXPECT_EQ(g_library.chip.controllerVariant, 2u) << "a failed read back is not 28";
}

// ---------------------------------------------------------------------------
// The image mode from the registry.

constexpr const char* kImageKey =
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\n";

// One registry content and the mode expected after opening. The previous mode is chosen so that a
// mode set to 0 can be told from a mode left alone.
struct RegistryCase {
  const char* name;
  std::string file;  // registry file contents; empty: no file
  uint32_t previousMode;
  uint32_t expectedMode;
};

// Builds a registry file holding the image key with this one value. The text goes between the
// quotes as it is, so it must not contain quotes or backslashes.
std::string ImageModeFile(const std::string& value) {
  return "Windows Registry Editor Version 5.00\n\n" + std::string(kImageKey) +
         "\"ImageMode\"=\"" + value + "\"\n";
}

class ImageModeTest : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(ImageModeTest, QualityModeFollowsTheRegistry) {
  const RegistryCase& c = GetParam();
  SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  // The scanner stays closed while the registry file is put in place, because the mode is read by
  // the open itself.
  fixture.Start(AccessKind::PrivateIoctl, options);
  if (c.file.empty()) {
    fixture.environment().RemoveRegistryFile();
  } else {
    fixture.environment().WriteRegistryFile(c.file);
  }
  // Planted after the start and just before the open, so that whatever differs afterwards was done
  // by this open.
  g_library.calibration.qualityMode = c.previousMode;
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.calibration.qualityMode, c.expectedMode);
}

// The comparison ignores case but needs the whole word: "qUaLiTy" gives 1, while "Qualityx" and
// "Qualit" give 0. If the key exists without the value, the mode drops from 1 to 0, but if the key
// or the file is missing, it keeps its earlier setting.
INSTANTIATE_TEST_SUITE_P(
    Values, ImageModeTest,
    ::testing::Values(
        RegistryCase{"Quality", ImageModeFile("Quality"), 0, 1},
        RegistryCase{"Upper", ImageModeFile("QUALITY"), 0, 1},
        RegistryCase{"Mixed", ImageModeFile("qUaLiTy"), 0, 1},
        RegistryCase{"Normal", ImageModeFile("Normal"), 1, 0},
        RegistryCase{"Prefix", ImageModeFile("Qualityx"), 1, 0},
        RegistryCase{"Short", ImageModeFile("Qualit"), 1, 0},
        RegistryCase{"Empty", ImageModeFile(""), 1, 0},
        // Longer than the query may fill: never taken as Quality, never
        // read past the buffer.
        RegistryCase{"Long", ImageModeFile("Quality" + std::string(150, 'y')), 1, 0},
        RegistryCase{"ValueAbsent",
                     "Windows Registry Editor Version 5.00\n\n" + std::string(kImageKey) +
                         "\"LogFile\"=\"YES\"\n",
                     1, 0},
        // The key absent keeps the mode of the previous open.
        RegistryCase{"KeyAbsentKeepsOne",
                     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n"
                     "\"ImageMode\"=\"Normal\"\n",
                     1, 1},
        RegistryCase{"NoFileKeepsOne", "", 1, 1}, RegistryCase{"NoFileKeepsZero", "", 0, 0}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.name); });

// The mode is read again at every first open, and only then.
TEST(ImageMode, RefreshedAtEveryFirstOpen) {
  SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::StillImage, options);
  fixture.environment().WriteRegistryFile(ImageModeFile("quality"));
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.calibration.qualityMode, 1u);
  // Changed while the scanner is open, so the nested open that follows would pick up the new mode
  // if it read the registry.
  fixture.environment().WriteRegistryFile(ImageModeFile("Normal"));
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.calibration.qualityMode, 1u) << "a nested open reads nothing";
  // Two closes are needed to bring the count from 2 to 0, so that the next open is a first open
  // again.
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.calibration.qualityMode, 0u);
  // Removing the file while the scanner is open has no effect on the mode. The next first open
  // reads the file written below.
  fixture.environment().RemoveRegistryFile();
  EXPECT_EQ(LD_CloseScanner(), 1);
  fixture.environment().WriteRegistryFile(ImageModeFile("QUALITY"));
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.calibration.qualityMode, 1u);
}

// ---------------------------------------------------------------------------
// The controller variant probe.

struct VariantCase {
  // The access method and the controller variant the simulated scanner is built with, which is
  // also the result the probe must reach.
  AccessKind kind;
  int variant;
};

class VariantProbeTest : public ::testing::TestWithParam<VariantCase> {};

// The probe writes 28 to register 7 and reads it back. Getting 28 means variant 1 and anything
// else means variant 2. The register is then put back, so that opening leaves no trace in the
// chip.
TEST_P(VariantProbeTest, ProbeDecidesTheVariantAndRestoresRegisterSeven) {
  const VariantCase c = GetParam();
  SimFixture fixture;
  simtest::SimFixtureOptions options;
  options.openScanner = false;
  options.scanner.variant = c.variant;
  fixture.Start(c.kind, options);
  // Gives register 7 a value other than the probe's 28, so a missing restore is noticed.
  fixture.scanner().controller().WriteRegister(7, 0x13);
  // Read back instead of assumed, because what the register returns may not be exactly what was
  // stored.
  const uint8_t before = fixture.scanner().controller().ReadRegister(7);
  // Drops everything recorded so far, so the list below holds only what the open itself writes.
  fixture.trace().Clear();

  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(g_library.chip.controllerVariant, static_cast<uint32_t>(c.variant));
  EXPECT_EQ(fixture.scanner().controller().ReadRegister(7), before);

  std::vector<uint8_t> writesToSeven;
  for (const auto& write : fixture.trace().RegisterWrites()) {
    if (write.first == 7) writesToSeven.push_back(write.second);
  }
  // Exactly two writes in this order: the probe value, then the value found before.
  EXPECT_EQ(writesToSeven, (std::vector<uint8_t>{28, before}));
  EXPECT_EQ(fixture.trace().ViolationCount(), 0u) << fixture.trace().Dump();
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantProbeTest,
                         ::testing::Values(VariantCase{AccessKind::StillImage, 1},
                                           VariantCase{AccessKind::StillImage, 2},
                                           VariantCase{AccessKind::PrivateIoctl, 1},
                                           VariantCase{AccessKind::PrivateIoctl, 2},
                                           VariantCase{AccessKind::Vxd, 1},
                                           VariantCase{AccessKind::Vxd, 2}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                           // Each access method appears twice, so the variant is added to make the
                           // test names unique, as the test framework requires.
                           return std::string(simtest::AccessKindName(info.param.kind)) +
                                  "_variant" + std::to_string(info.param.variant);
                         });

}  // namespace
}  // namespace zelto
