// The EEPROM of the simulated scanner daemon keeps its words across a
// restart of the daemon when it is given a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace {

constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kOpenExisting = 3;

// One run of zelto-simd, stopped with SIGTERM when it goes out of scope.
class Daemon {
 public:
  // Starts the program in a child process and waits until its socket appears. A failed start does
  // not throw; it shows as ready() being false.
  Daemon(const std::string& deviceDir, const std::string& eepromPath) {
    const std::string program = std::string(ZELTO_BINARY_DIR) + "/tools/zelto-simd/zelto-simd";
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), program.c_str(), "--device-dir", deviceDir.c_str(), "--eeprom",
            eepromPath.c_str(), static_cast<char*>(nullptr));
      // Reached only if the program could not be started. _exit skips the exit handlers and
      // buffered output the child inherited from the test process.
      _exit(127);
    }
    // Ready once its private-code endpoint exists.
    const std::string socket = deviceDir + "/ZeltoIoctl";
    // Up to 500 tries 10 ms apart, so about five seconds before giving up.
    for (int i = 0; i < 500 && !ready_; ++i) {
      struct stat info;
      ready_ = stat(socket.c_str(), &info) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Daemon() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting matters as much as the signal: the next daemon uses the same directory and file, so
    // this one must be gone first.
    waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Lends a fresh private-code handle and opens the scanner.
platform::Handle OpenThroughDaemon() {
  const platform::Handle handle =
      platform::OpenDevicePath("\\\\.\\ZeltoIoctl", kGenericReadWrite, 0, kOpenExisting, 0);
  EXPECT_NE(handle, platform::kInvalidHandle);
  EXPECT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(handle), 2), 1);
  EXPECT_EQ(LD_OpenScanner(), 1);
  return handle;
}

void CloseThroughDaemon(platform::Handle handle) {
  // The scanner is closed while the handle is still lent, then the handle is taken back, and only
  // then closed.
  EXPECT_EQ(LD_CloseScanner(), 1);
  EXPECT_EQ(LD_ClearIOHandle(), 1);
  platform::CloseDevice(handle);
}

TEST(DaemonEeprom, WordsSurviveADaemonRestart) {
  zelto::simtest::SimEnvironment environment;
  // Both daemons get this same path; the file is all that carries the words from one to the other.
  const std::string eepromPath = environment.root() + "/eeprom.bin";
  {
    Daemon daemon(environment.deviceDirectory(), eepromPath);
    ASSERT_TRUE(daemon.ready());
    const platform::Handle handle = OpenThroughDaemon();
    uint16_t word = 0;
    ASSERT_EQ(LD_EEPROMControl(46, &word, 2), 1);
    EXPECT_EQ(word, 0xFFFF);  // a new scanner
    const std::vector<uint8_t> data{0x2C, 0x01, 0xA0, 0x13};
    uint32_t count = 4;
    ASSERT_EQ(WriteNVRAM(data.data(), 56, &count), 1);
    CloseThroughDaemon(handle);
  }
  {
    Daemon daemon(environment.deviceDirectory(), eepromPath);
    ASSERT_TRUE(daemon.ready());
    const platform::Handle handle = OpenThroughDaemon();
    std::vector<uint8_t> back(4, 0);
    uint32_t count = 4;
    ASSERT_EQ(ReadNVRAM(back.data(), 56, &count), 1);
    EXPECT_EQ(back, (std::vector<uint8_t>{0x2C, 0x01, 0xA0, 0x13}));
    uint16_t word = 0;
    ASSERT_EQ(LD_EEPROMControl(46, &word, 2), 1);
    // The word reads back the first two bytes written at NVRAM offset 56, low byte first: 0x2C and
    // 0x01 make 0x012C.
    EXPECT_EQ(word, 0x012C);
    ASSERT_EQ(LD_EEPROMControl(18, &word, 2), 1);
    // A word the test never wrote still has its initial value, so the restart did not disturb its
    // neighbours.
    EXPECT_EQ(word, 0xFFFF);
    CloseThroughDaemon(handle);
  }
}

}  // namespace
