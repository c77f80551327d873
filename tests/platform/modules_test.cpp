// The system directory query and loading a module the way the library names it.
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

TEST(SystemDirectory, SizeRulesOfTheQuery) {
  ScopedEnv env("ZELTO_SYSTEM_DIR", "/opt/zelto/lib/");
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  // Too small: the size needed with the terminator, nothing written.
  EXPECT_EQ(platform::GetSystemDirectoryPath(buffer, 14), 15u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(platform::GetSystemDirectoryPath(nullptr, 0), 15u);
  // Just fits: its length, without the trailing separator.
  EXPECT_EQ(platform::GetSystemDirectoryPath(buffer, 15), 14u);
  EXPECT_STREQ(buffer, "/opt/zelto/lib");
  ScopedEnv unset("ZELTO_SYSTEM_DIR", nullptr);
  EXPECT_EQ(platform::GetSystemDirectoryPath(buffer, sizeof buffer), 14u);
  EXPECT_STREQ(buffer, "/usr/lib/zelto");
}

class SystemModules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(ZELTO_TEST_MODULE_PATH, dir_.path() + "/ZeltoGma.so");
  }
  // The path as the library builds it: the system directory, then the name.
  std::string LibraryPath(const char* name) {
    char directory[260];
    EXPECT_GT(platform::GetSystemDirectoryPath(directory, sizeof directory), 0u);
    return std::string(directory) + name;
  }
  TempDir dir_;
  ScopedEnv env_{"ZELTO_SYSTEM_DIR", dir_.path().c_str()};
};

TEST_F(SystemModules, LoadsTheSoForADllPathAndFindsItsEntry) {
  for (const char* name : {"\\ZeltoGma.dll", "\\ZeltoGma.DLL", "\\\\ZeltoGma.dll"}) {
    SCOPED_TRACE(name);
    platform::Module module = platform::LoadModule(LibraryPath(name).c_str());
    ASSERT_NE(module, 0u);
    using Entry = int32_t (*)(uint8_t*, int32_t);
    auto entry = reinterpret_cast<Entry>(platform::FindEntryPoint(module, "GetGammaData"));
    ASSERT_NE(entry, nullptr);
    uint8_t table[3] = {};
    EXPECT_EQ(entry(table, 3), 3);
    EXPECT_EQ(table[2], 253);
    EXPECT_EQ(platform::FindEntryPoint(module, "NoSuchEntry"), nullptr);
    EXPECT_EQ(platform::LastError(), platform::kErrorProcNotFound);
    platform::FreeModule(module);
  }
}

TEST_F(SystemModules, MissingOrRelativeModulesAreNotLoaded) {
  EXPECT_EQ(platform::LoadModule(LibraryPath("\\Absent.dll").c_str()), 0u);
  EXPECT_EQ(platform::LastError(), platform::kErrorModNotFound);
  // A bare name would send dlopen down the library search path.
  EXPECT_EQ(platform::LoadModule("libc.so.6"), 0u);
  EXPECT_EQ(platform::LoadModule(nullptr), 0u);
  EXPECT_EQ(platform::FindEntryPoint(0, "GetGammaData"), nullptr);
  platform::FreeModule(0);
}

}  // namespace
