// The OS version the library sees for each ZELTO_OS_VERSION name.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Sets each name in turn and compares the three version fields. Letter case does not matter, an
// unset or empty name gives the same record as win10, and an unknown name, even "win95" with a
// trailing space, gives zeros.
TEST(OsVersion, EachNameGivesItsVersionRecord) {
  struct Case {
    const char* name;
    platform::OsVersion expected;
  };
  const Case cases[] = {
      {"win95", {1, 4, 0}}, {"win98", {1, 4, 10}}, {"nt4", {2, 4, 0}},  {"nt40", {2, 4, 0}},
      {"win2k", {2, 5, 0}}, {"win10", {2, 6, 2}},  {nullptr, {2, 6, 2}}, {"", {2, 6, 2}},
      {"WIN98", {1, 4, 10}}, {"win3.1", {0, 0, 0}}, {"win95 ", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(unset)");
    ScopedEnv env("ZELTO_OS_VERSION", c.name);
    // Starts from values no case expects, so a field the call leaves unwritten fails the
    // comparison.
    platform::OsVersion version{99, 99, 99};
    platform::GetOsVersion(&version);
    EXPECT_EQ(version.platformId, c.expected.platformId);
    EXPECT_EQ(version.major, c.expected.major);
    EXPECT_EQ(version.minor, c.expected.minor);
  }
}

}  // namespace
