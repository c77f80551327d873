// The SANE backend records with ZELTO_TRACE and replays zelto:replay:FILE,
// driven by the real scanimage: the replayed page equals the recorded one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/run_command.h"
#include "tools/trace/capture_reader.h"

#ifndef SCANIMAGE_PREFIX
// A wrapper or variable assignment put here must bring its own trailing space, because the
// literals in Scan are joined with nothing between them.
#define SCANIMAGE_PREFIX ""
#endif

namespace {

namespace fs = std::filesystem;

class SaneReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zelto-trace-sane-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/dll.conf") << "zelto\n";
    ::setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", SANE_BACKEND_DIR, 1);
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The environment text is pasted unquoted in front of the command, so it holds shell assignments
  // that last for this one run. Standard output becomes the page, while messages overwrite
  // stderr.txt, so Errors() tells of the latest run.
  int Scan(const std::string& environment, const std::string& device, std::string* page) {
    return test::RunCommand(environment + " " SCANIMAGE_PREFIX SCANIMAGE_PATH " -d '" + device +
                                "' --mode Gray --resolution 100 -l 30 -t 40 -x 8 -y 4 --format=pnm 2>" + dir_ +
                                "/stderr.txt",
                            page);
  }
  std::string Errors() {
    std::ifstream in(dir_ + "/stderr.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

TEST_F(SaneReplayTest, ScanimageReplaysWhatItRecorded) {
  const std::string trace = dir_ + "/session.pcapng";
  std::string recorded, replayed;
  ASSERT_EQ(Scan("ZELTO_TRACE='" + trace + "'", "zelto:embedded", &recorded), 0) << Errors();
  trace::Capture capture;
  std::string error;
  ASSERT_TRUE(trace::ReadCapture(trace, &capture, &error)) << error;
  EXPECT_GT(capture.transfers.size(), 1000u);

  // Off unless zelto.conf allows it: a saned client names the device.
  EXPECT_NE(Scan("", "zelto:replay:" + trace, &replayed), 0);
  std::ofstream(dir_ + "/zelto.conf") << "replay on\n";
  ASSERT_EQ(Scan("", "zelto:replay:" + trace, &replayed), 0) << Errors();
  // Without this, two empty outputs would pass as equal pages.
  EXPECT_GT(recorded.size(), 100u);
  // Comparing inside EXPECT_TRUE keeps the binary pages out of the failure message, where
  // EXPECT_EQ would print both.
  EXPECT_TRUE(replayed == recorded) << "the replayed page differs from the recorded one";
}

}  // namespace
