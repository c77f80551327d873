// The temporary directory and output files, which never follow a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Exercises the temporary directory query and the create, write and close calls for output files
// on a real file system. The first test sets TMPDIR directly; the others share a fixture that
// points it at their own directory, so a path built from the query's answer must land there.
// Refusals show in the returned handle, in places also in the last error, and files that must
// survive are read back through this helper, in binary so that line ends compare exactly.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TempDirectory, TrailingSeparatorAndSizeRules) {
  char buffer[64];
  {
    ScopedEnv env("TMPDIR", "/var/tmp");
    std::memset(buffer, '#', sizeof buffer);
    // Nine bytes hold "/var/tmp/" but not its terminator, so the result is the size needed, 10,
    // and the mark stays. With 10 bytes the call succeeds and returns the length without the
    // terminator, 9.
    EXPECT_EQ(platform::GetTempDirectoryPath(buffer, 9), 10u);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(platform::GetTempDirectoryPath(buffer, 10), 9u);
    EXPECT_STREQ(buffer, "/var/tmp/");
  }
  {
    ScopedEnv env("TMPDIR", "/scratch/");
    // A separator already at the end is not doubled: nine characters in, nine out.
    EXPECT_EQ(platform::GetTempDirectoryPath(buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "/scratch/");
  }
  // Without the cast, nullptr and the string literal would give the list two different types and
  // it would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("TMPDIR", value);
    EXPECT_EQ(platform::GetTempDirectoryPath(buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "/tmp/");
  }
}

class OutputFiles : public ::testing::Test {
 protected:
  // The path the way the library builds it: temp path, then "\name".
  std::string LibraryPath(const char* name) {
    char temp[256];
    EXPECT_GT(platform::GetTempDirectoryPath(temp, sizeof temp), 0u);
    return std::string(temp) + name;
  }
  TempDir dir_;
  // Must stay below dir_: members are built in order of declaration, and this one reads the
  // directory's path.
  ScopedEnv env_{"TMPDIR", dir_.path().c_str()};
};

TEST_F(OutputFiles, BackslashNameLandsInTheTempDirectoryAndReplacesOldContent) {
  std::string target = dir_.path() + "/xPos.txt";
  { std::ofstream(target) << "an older and longer log that must go"; }
  // The temp path ends in "/" and the name starts with "\", so the call gets "/\xPos.txt" and must
  // still open target.
  platform::Handle file = platform::CreateOutputFile(LibraryPath("\\xPos.txt").c_str());
  ASSERT_NE(file, platform::kInvalidHandle);
  EXPECT_NE(fcntl(static_cast<int>(file), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(platform::WriteOutputFile(file, "xPos[0]=1\r\n", 11));
  EXPECT_TRUE(platform::CloseOutputFile(file));
  // The old text was longer than these 11 bytes, so without truncation its tail would follow them.
  EXPECT_EQ(Contents(target), "xPos[0]=1\r\n");
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // Write permission for group and others is left out of the comparison, so 0664 passes as well as
  // 0644.
  EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(OutputFiles, SymbolicLinkAtTheNameIsRefusedAndItsTargetUntouched) {
  std::string victim = dir_.path() + "/victim";
  { std::ofstream(victim) << "keep me"; }
  std::filesystem::create_symlink(victim, dir_.path() + "/ZELTOTSD.Bmp");
  EXPECT_EQ(platform::CreateOutputFile(LibraryPath("\\ZELTOTSD.Bmp").c_str()), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(Contents(victim), "keep me");
  // A dangling link must not create its target either.
  std::filesystem::create_symlink(dir_.path() + "/created", dir_.path() + "/ZELTOGRY.Bmp");
  EXPECT_EQ(platform::CreateOutputFile(LibraryPath("\\ZELTOGRY.Bmp").c_str()), platform::kInvalidHandle);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/created"));
}

TEST_F(OutputFiles, FifoOrDirectoryAtTheNameFailsWithoutBlocking) {
  // Opening a FIFO for writing normally waits for a reader. None exists here, so a plain blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir_.path() + "/xPos.txt").c_str(), 0600), 0);
  EXPECT_EQ(platform::CreateOutputFile(LibraryPath("\\xPos.txt").c_str()), platform::kInvalidHandle);
  std::filesystem::create_directory(dir_.path() + "/ZELTOGRY.Bmp");
  EXPECT_EQ(platform::CreateOutputFile(LibraryPath("\\ZELTOGRY.Bmp").c_str()), platform::kInvalidHandle);
  EXPECT_EQ(platform::CreateOutputFile(LibraryPath("\\missing\\x.txt").c_str()), platform::kInvalidHandle);
  EXPECT_EQ(platform::CreateOutputFile(nullptr), platform::kInvalidHandle);
  EXPECT_FALSE(platform::WriteOutputFile(platform::kInvalidHandle, "x", 1));
  EXPECT_FALSE(platform::CloseOutputFile(platform::kInvalidHandle));
}

TEST_F(OutputFiles, FileOfAnotherUserAtTheNameIsRefusedAndLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  // As another user plants it in a shared temporary directory: writable by
  // all, so root (and the owner) could otherwise write into it.
  const std::string planted = dir_.path() + "/xPos.txt";
  { std::ofstream(planted) << "theirs"; }
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::CreateOutputFile(LibraryPath("\\xPos.txt").c_str()), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(Contents(planted), "theirs");
  struct stat info {};
  ASSERT_EQ(stat(planted.c_str(), &info), 0);
  // Still the planted owner, so the file was not swapped for a new one under the same name.
  EXPECT_EQ(info.st_uid, 65534u);
}

}  // namespace
