// The backend through the SANE API itself, as a frontend program calls it:
// cancel from another thread, two threads opening at once, non-blocking
// reads through the select descriptor, option errors and sensors.
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_control.h"
extern "C" {
SANE_Status sane_zelto_init(SANE_Int*, SANE_Auth_Callback);
void sane_zelto_exit(void);
SANE_Status sane_zelto_get_devices(const SANE_Device***, SANE_Bool);
SANE_Status sane_zelto_open(SANE_String_Const, SANE_Handle*);
void sane_zelto_close(SANE_Handle);
const SANE_Option_Descriptor* sane_zelto_get_option_descriptor(SANE_Handle, SANE_Int);
SANE_Status sane_zelto_control_option(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*);
SANE_Status sane_zelto_get_parameters(SANE_Handle, SANE_Parameters*);
SANE_Status sane_zelto_start(SANE_Handle);
SANE_Status sane_zelto_read(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);
void sane_zelto_cancel(SANE_Handle);
SANE_Status sane_zelto_set_io_mode(SANE_Handle, SANE_Bool);
SANE_Status sane_zelto_get_select_fd(SANE_Handle, SANE_Int*);
}

namespace {

namespace fs = std::filesystem;

class SaneApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-saneapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/devices", dir_);
    fs::permissions(dir_ + "/devices", fs::perms::owner_all);
    std::ofstream(dir_ + "/zelto.conf") << "device-dir " << dir_ << "/devices\n";
    ::setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
    ::unsetenv("ZELTO_OS_VERSION");
    ASSERT_EQ(sane_zelto_init(nullptr, nullptr), SANE_STATUS_GOOD);
  }
  void TearDown() override {
    if (handle_ != nullptr) sane_zelto_close(handle_);
    sane_zelto_exit();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void StartDaemon() {
    const std::string devices = dir_ + "/devices";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(devices + "/zelto-simd.control"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(devices + "/zelto-simd.control"));
  }
  // One command on the daemon's control socket; its reply line.
  std::string Control(const std::string& command) {
    return test::DaemonControl(dir_ + "/devices/zelto-simd.control", command);
  }

  SANE_Int Find(const char* name) {
    for (SANE_Int i = 1;; ++i) {
      const SANE_Option_Descriptor* d = sane_zelto_get_option_descriptor(handle_, i);
      if (d == nullptr) return -1;
      if (d->name != nullptr && std::strcmp(d->name, name) == 0) return i;
    }
  }
  SANE_Status SetWord(const char* name, SANE_Word value, SANE_Int* info = nullptr) {
    return sane_zelto_control_option(handle_, Find(name), SANE_ACTION_SET_VALUE, &value, info);
  }
  SANE_Status SetString(const char* name, const char* value, SANE_Int* info = nullptr) {
    std::vector<char> text(value, value + std::strlen(value) + 1);
    return sane_zelto_control_option(handle_, Find(name), SANE_ACTION_SET_VALUE, text.data(), info);
  }
  SANE_Word GetWord(const char* name, SANE_Status* status = nullptr) {
    SANE_Word value = -1;
    const SANE_Status s = sane_zelto_control_option(handle_, Find(name), SANE_ACTION_GET_VALUE, &value, nullptr);
    if (status != nullptr) *status = s;
    return value;
  }
  void Area(double left, double top, double right, double bottom) {
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(left)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_Y, SANE_FIX(top)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(right)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(bottom)), SANE_STATUS_GOOD);
  }
  // Reads the page to its end; the status that ended it and the bytes read.
  SANE_Status ReadAll(size_t* bytes) {
    std::vector<SANE_Byte> buffer(65536);
    *bytes = 0;
    for (;;) {
      SANE_Int n = 0;
      const SANE_Status status = sane_zelto_read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
      if (status != SANE_STATUS_GOOD) return status;
      *bytes += static_cast<size_t>(n);
    }
  }
  // A small grey page, read in full: the backend works.
  void ExpectSmallScanWorks() {
    ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_GOOD);
    Area(10, 10, 30, 30);
    ASSERT_EQ(sane_zelto_start(handle_), SANE_STATUS_GOOD);
    SANE_Parameters p;
    ASSERT_EQ(sane_zelto_get_parameters(handle_, &p), SANE_STATUS_GOOD);
    size_t bytes = 0;
    EXPECT_EQ(ReadAll(&bytes), SANE_STATUS_EOF);
    EXPECT_EQ(bytes, size_t(p.bytes_per_line) * size_t(p.lines));
  }

  std::string dir_;
  pid_t daemon_ = -1;
  SANE_Handle handle_ = nullptr;
};

// sane_cancel from another thread while sane_read runs: the read returns
// SANE_STATUS_CANCELLED soon, and the next scan works.
TEST_F(SaneApiTest, CancelFromAnotherThreadEndsTheReadAndTheNextScanWorks) {
  ASSERT_EQ(sane_zelto_open("embedded", &handle_), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 1200), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_zelto_start(handle_), SANE_STATUS_GOOD);
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelledAt = std::chrono::steady_clock::now();
    cancelled = true;
    sane_zelto_cancel(handle_);
  });
  size_t bytes = 0;
  const SANE_Status status = ReadAll(&bytes);
  const auto endedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(status, SANE_STATUS_CANCELLED) << status;
  EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(2));
  EXPECT_GT(bytes, 0u);
  // The cancel is spent: the frontend's own sane_cancel afterwards and the
  // next page are as usual.
  sane_zelto_cancel(handle_);
  ExpectSmallScanWorks();

  // A cancel while the scan starts (calibration) ends it too: sane_start
  // or the first read says so.
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 1200), SANE_STATUS_GOOD);
  std::thread early([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sane_zelto_cancel(handle_);
  });
  const SANE_Status started = sane_zelto_start(handle_);
  early.join();
  if (started == SANE_STATUS_GOOD) {
    EXPECT_EQ(ReadAll(&bytes), SANE_STATUS_CANCELLED);
  } else {
    EXPECT_EQ(started, SANE_STATUS_CANCELLED);
  }
  ExpectSmallScanWorks();
}

// Two threads opening at once: one handle, the other SANE_STATUS_DEVICE_BUSY;
// the handle scans, and after its close the scanner opens again.
TEST_F(SaneApiTest, TwoThreadsOpeningAtOnceGetOneHandle) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    SANE_Handle handles[2] = {nullptr, nullptr};
    SANE_Status statuses[2];
    std::atomic<int> ready{0};
    auto open = [&](int i) {
      ++ready;
      while (ready.load() < 2) {
      }
      statuses[i] = sane_zelto_open("embedded", &handles[i]);
    };
    std::thread a(open, 0), b(open, 1);
    a.join();
    b.join();
    const int winner = statuses[0] == SANE_STATUS_GOOD ? 0 : 1;
    ASSERT_EQ(statuses[winner], SANE_STATUS_GOOD);
    EXPECT_EQ(statuses[1 - winner], SANE_STATUS_DEVICE_BUSY);
    handle_ = handles[winner];
    if (round == 9) ExpectSmallScanWorks();
    sane_zelto_close(handle_);
    handle_ = nullptr;
  }
}

// A frontend in non-blocking mode polls the select descriptor and gets the
// whole page; its sensor reads in the middle of the page do not touch the
// scan.
TEST_F(SaneApiTest, NonBlockingReadsThroughTheSelectDescriptor) {
  ASSERT_EQ(sane_zelto_open("embedded", &handle_), SANE_STATUS_GOOD);
  SANE_Int fd = -1;
  EXPECT_EQ(sane_zelto_get_select_fd(handle_, &fd), SANE_STATUS_INVAL);  // no scan yet
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 150), SANE_STATUS_GOOD);
  Area(0, 10, 100, 60);
  ASSERT_EQ(sane_zelto_start(handle_), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_zelto_set_io_mode(handle_, SANE_TRUE), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_zelto_get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
  SANE_Parameters p;
  ASSERT_EQ(sane_zelto_get_parameters(handle_, &p), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buffer(4096);
  size_t bytes = 0;
  int emptyReads = 0;
  SANE_Status status;
  for (;;) {
    SANE_Int n = 0;
    status = sane_zelto_read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
    if (status != SANE_STATUS_GOOD) break;
    bytes += static_cast<size_t>(n);
    if (bytes > 0 && bytes < 8192) {
      SANE_Status sensor = SANE_STATUS_INVAL;
      EXPECT_EQ(GetWord("button-1", &sensor), SANE_FALSE);
      EXPECT_EQ(sensor, SANE_STATUS_GOOD);
    }
    if (n == 0) {
      ++emptyReads;
      pollfd pfd = {fd, POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the select descriptor never became readable";
    }
  }
  EXPECT_EQ(status, SANE_STATUS_EOF);
  EXPECT_EQ(bytes, size_t(p.bytes_per_line) * size_t(p.lines));
}

// Option errors as SANE has them: geometry off the bed clamped with
// SANE_INFO_INEXACT, an empty area refused by sane_start before the device is
// touched (the daemon is gone), depth inactive in line art.
TEST_F(SaneApiTest, OptionErrorsFollowSane) {
  StartDaemon();
  ASSERT_EQ(sane_zelto_open(("still-image:" + dir_ + "/devices").c_str(), &handle_), SANE_STATUS_GOOD);
  SANE_Int info = 0;
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(250), &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
  EXPECT_EQ(GetWord(SANE_NAME_SCAN_BR_X), SANE_FIX(2550 * 25.4 / 300));
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_Y, SANE_FIX(-5), &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  EXPECT_GT(GetWord(SANE_NAME_SCAN_TL_Y), 0);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(20), &info), SANE_STATUS_GOOD);
  EXPECT_FALSE(info & SANE_INFO_INEXACT);
  EXPECT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 5000), SANE_STATUS_INVAL);
  EXPECT_EQ(SetString(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_INVAL);

  // Depth goes inactive in line art and comes back, each time with a
  // reload of the options.
  ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_LINEART, &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
  EXPECT_TRUE(sane_zelto_get_option_descriptor(handle_, Find(SANE_NAME_BIT_DEPTH))->cap & SANE_CAP_INACTIVE);
  SANE_Status status;
  GetWord(SANE_NAME_BIT_DEPTH, &status);
  EXPECT_EQ(status, SANE_STATUS_INVAL);
  ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_GRAY, &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
  EXPECT_FALSE(sane_zelto_get_option_descriptor(handle_, Find(SANE_NAME_BIT_DEPTH))->cap & SANE_CAP_INACTIVE);

  // br-x equal to tl-x: nothing to scan, whatever the device's state.
  ::kill(daemon_, SIGKILL);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(20)), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_zelto_start(handle_), SANE_STATUS_INVAL);
}

// Each sensor option keeps its own press until it is read: one quick press
// of each button, then all five sensors read in order.
TEST_F(SaneApiTest, EachSensorHoldsItsOwnPress) {
  StartDaemon();
  ASSERT_EQ(sane_zelto_open(("still-image:" + dir_ + "/devices").c_str(), &handle_), SANE_STATUS_GOOD);
  const char* sensors[] = {"button-1", "button-2", "button-3", "button-up", "button-down"};
  const char* presses[] = {"1", "2", "3", "up", "down"};
  for (int pressed = 0; pressed < 5; ++pressed) {
    SCOPED_TRACE(presses[pressed]);
    ASSERT_EQ(Control(std::string("press ") + presses[pressed]), "ok");
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(GetWord(sensors[i]), i == pressed ? SANE_TRUE : SANE_FALSE) << sensors[i];
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(GetWord(sensors[i]), SANE_FALSE) << "read twice: " << sensors[i];
  }
  // Both up and down at once reach both sensors.
  ASSERT_EQ(Control("press both"), "ok");
  EXPECT_EQ(GetWord("button-down"), SANE_TRUE);
  EXPECT_EQ(GetWord("button-up"), SANE_TRUE);
}

}  // namespace
