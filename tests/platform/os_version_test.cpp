// The OS version the library sees for each ZELTO_OS_VERSION name, and the
// host choices that override the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host_choices.h"
#include "platform/platform.h"
#include "platform/posix/device_directory.h"
#include "temp_dir.h"

namespace {

TEST(OsVersion, EachNameGivesItsVersionRecord) {
  struct Case {
    const char* name;
    platform::OsVersion expected;
  };
  // Each record reads platform id, major, minor, so "win98" is platform 1, version 4.10. An unset
  // or empty variable gives the same 6.2 record as "win10", while an unknown name gives all zeros.
  // Case is ignored but a trailing space is not, so "win95 " counts as unknown.
  const Case cases[] = {
      {"win95", {1, 4, 0}}, {"win98", {1, 4, 10}}, {"nt4", {2, 4, 0}},  {"nt40", {2, 4, 0}},
      {"win2k", {2, 5, 0}}, {"win10", {2, 6, 2}},  {nullptr, {2, 6, 2}}, {"", {2, 6, 2}},
      {"WIN98", {1, 4, 10}}, {"win3.1", {0, 0, 0}}, {"win95 ", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(unset)");
    // Lives for one pass of the loop: a null name unsets the variable, and the old value is back
    // before the next case.
    ScopedEnv env("ZELTO_OS_VERSION", c.name);
    // No case expects 99, so a field the call leaves unwritten fails, even where zeros are
    // expected.
    platform::OsVersion version{99, 99, 99};
    platform::GetOsVersion(&version);
    EXPECT_EQ(version.platformId, c.expected.platformId);
    EXPECT_EQ(version.major, c.expected.major);
    EXPECT_EQ(version.minor, c.expected.minor);
  }
}

}  // namespace

namespace {

// A host's choices override the environment without changing it, and
// clearing them gives the environment's rule back.
TEST(HostChoices, OverrideTheEnvironmentWithoutTouchingIt) {
  // These values must differ from the choices made below, or the checks could not tell which
  // source won.
  ScopedEnv os("ZELTO_OS_VERSION", "win98");
  ScopedEnv dir("ZELTO_DEVICE_DIR", "/tmp/zelto-user-choice");
  ScopedEnv tmp("TMPDIR", "/tmp/zelto-user-tmp");

  platform::OsVersion win2k{};
  ASSERT_TRUE(platform::ParseOsVersionName("Win2K", &win2k));
  platform::ChooseOsVersion(&win2k);
  platform::ChooseDeviceDirectory("/tmp/zelto-host-choice");
  platform::ChooseTemporaryDirectory("/tmp/zelto-host-tmp");

  platform::OsVersion version{};
  platform::GetOsVersion(&version);
  EXPECT_EQ(version.platformId, 2u);
  EXPECT_EQ(version.major, 5u);
  EXPECT_EQ(platform::posix::DeviceDirectory(), "/tmp/zelto-host-choice");
  char path[256];
  ASSERT_GT(platform::GetTempDirectoryPath(path, sizeof path), 0u);
  // The temporary directory comes back with a trailing separator that neither source was given.
  EXPECT_STREQ(path, "/tmp/zelto-host-tmp/");
  EXPECT_STREQ(std::getenv("ZELTO_OS_VERSION"), "win98");
  EXPECT_STREQ(std::getenv("ZELTO_DEVICE_DIR"), "/tmp/zelto-user-choice");

  platform::ClearHostChoices();
  // The record still holds 2, 5, 0 from the choice, so reading 1 and 10 shows it was filled again
  // from "win98".
  platform::GetOsVersion(&version);
  EXPECT_EQ(version.platformId, 1u);
  EXPECT_EQ(version.minor, 10u);
  EXPECT_EQ(platform::posix::DeviceDirectory(), "/tmp/zelto-user-choice");
  ASSERT_GT(platform::GetTempDirectoryPath(path, sizeof path), 0u);
  EXPECT_STREQ(path, "/tmp/zelto-user-tmp/");
}

TEST(HostChoices, NamesParseInAnyCaseAndNothingElse) {
  platform::OsVersion version{7, 7, 7};
  for (const char* name : {"NT4", "nt40", "Win95", "WIN10"}) {
    EXPECT_TRUE(platform::ParseOsVersionName(name, &version)) << name;
  }
  // The empty string is refused here, although an empty ZELTO_OS_VERSION selects the default
  // version.
  for (const char* name : {"", "win", "win10 ", "nt5"}) {
    EXPECT_FALSE(platform::ParseOsVersionName(name, &version)) << name;
  }
  EXPECT_FALSE(platform::ParseOsVersionName(nullptr, &version));
}

}  // namespace
