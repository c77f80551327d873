// A controller that stops answering: every status poll of the library
// (register 59 in EEPROM access, register 32 before stream reads and
// captures, register 3 in the engine's ready wait) gives up after 30 s of
// the tick counter and the export fails with its code; with a transport
// failure pending the poll ends at once. The tick counter is replaced, so
// 30 s of ticks pass in milliseconds. The VxD's named mutex, by contrast,
// is waited for without a limit, and a holder that dies releases it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "sim/protocol.h"
#include "support/scan_builders.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::reliability {
namespace {

using simtest::AccessKind;

// A tick counter that advances `step` ms per reading and, at reading
// `triggerAt`, runs `trigger` once (to make the device fail mid-wait).
struct Clock {
  static inline uint32_t step = 1000;
  static inline uint32_t now = 0;
  static inline uint32_t readings = 0;
  static inline uint32_t triggerAt = 0;
  static inline std::function<void()> trigger;
  static uint32_t Tick() {
    ++readings;
    if (readings == triggerAt && trigger) trigger();
    now += step;
    return now;
  }
  explicit Clock(uint32_t stepMs) {
    step = stepMs;
    now = 0;
    readings = 0;
    triggerAt = 0;
    trigger = nullptr;
    platform::test::SetTickSource(&Tick);
  }
  ~Clock() {
    platform::test::SetTickSource(nullptr);
    trigger = nullptr;
  }
  // Milliseconds of ticks that passed.
  static uint32_t Elapsed() { return readings == 0 ? 0 : now - step; }
};

ScanParameterBlock GreyInch() {
  ScanParameterBlock b = test::ScanRequest({.mode = ZELTO_MODE_GRAY, .resolution = 150, .bytesPerLine = 150,
                                            .left = 300, .top = 300, .width = 300, .height = 300});
  return b;
}

int32_t ReadNvramWords() {
  uint8_t bytes[4];
  uint32_t count = 4;
  return ReadNVRAM(bytes, 0, &count);
}
int32_t WriteNvramWords() {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  uint32_t count = 4;
  return WriteNVRAM(bytes, 0, &count);
}
int32_t ReadLines() {
  static uint8_t buffer[150 * 8];
  return LD_ReadScan(buffer, 8);
}

struct DeadController {
  const char* name;
  uint8_t reg;
  uint8_t value;
  bool needsScan;  // stick the register only once a scan is running
  bool portWaits;  // false: the port protocol does not poll this register
  int32_t (*action)();
  uint32_t code;       // the code the export reports
  bool earlyReturns;   // reports its own code and leaves a transport failure pending
};

const DeadController kDead[] = {
    {"EepromNeverAccepts", 59, 0x00, false, true, &ReadNvramWords, 1, false},
    {"EepromWriteNeverEnds", 59, 0x01, false, true, &WriteNvramWords, 1, false},
    // The front-end calibration's captures do not wait for ready; scan
    // start does (its reference capture and its engine programming).
    {"EngineNeverReady", 3, 0x01, false, true,
     [] {
       ScanParameterBlock b = GreyInch();
       return LD_SetScanParameter(&b);
     },
     3, true},
    {"CaptureGetsNoLines", 32, 0x00, false, false, [] { return LD_DeviceInit(); }, 5, false},
    {"ScanStartGetsNoLines", 32, 0x00, false, false,
     [] {
       ScanParameterBlock b = GreyInch();
       return LD_SetScanParameter(&b);
     },
     5, true},
    {"ScanGetsNoLines", 32, 0x00, true, false, &ReadLines, 5, true},
};

class BoundedWait : public ::testing::TestWithParam<std::tuple<DeadController, AccessKind>>,
                    public simtest::SimFixture {
 protected:
  const DeadController& dead() const { return std::get<0>(GetParam()); }
  AccessKind kind() const { return std::get<1>(GetParam()); }

  // Opens, lamp on, front end calibrated (a scan running when the case
  // needs one), runs the action once on the healthy controller to count
  // the tick readings its ordinary polls take, then sticks the register.
  void SetUp() override {
    simtest::SimFixtureOptions options;
    options.scanner.noise = false;
    Start(kind(), options);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(LD_LampOn(), 1);
    ASSERT_EQ(LD_DeviceInit(), 1) << Status();
    ScanParameterBlock b = GreyInch();
    if (dead().needsScan) {
      ASSERT_EQ(LD_SetScanParameter(&b), 1) << Status();
    }
    {
      Clock clock(1000);
      ASSERT_EQ(dead().action(), 1) << "healthy run, status " << Status();
      healthyReadings_ = Clock::readings;
    }
    if (!dead().needsScan) LD_StopScan();
    faults().StickRegister(dead().reg, dead().value);
    trace().Clear();
  }

  uint32_t healthyReadings_ = 0;

  uint32_t ReadsOf(uint8_t reg) {
    uint32_t reads = 0;
    for (const auto& read : trace().RegisterReads()) reads += read.first == reg;
    return reads;
  }
};

TEST_P(BoundedWait, DeadControllerFailsWithinTheBound) {
  Clock clock(1000);  // a second of ticks per reading
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dead().action(), 0);
  const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(Status(), dead().code);
  // It waited out the bound, polling all the while, and no more than one
  // bound beyond the readings the healthy controller's polls take (each
  // poll reads the counter once even when it is answered at once).
  EXPECT_GE(Clock::readings, 30u);
  EXPECT_LE(Clock::readings, healthyReadings_ + 32u) << "a dead controller holds the caller for more than one bound";
  EXPECT_GE(ReadsOf(dead().reg), 30u);
  std::printf("[bounded wait] %s over %s: failed after %u ms of ticks (%u readings, %u when healthy), "
              "%.3f s of real time\n",
              dead().name, simtest::AccessKindName(kind()), Clock::Elapsed(), Clock::readings, healthyReadings_,
              realSeconds);
}

// A transport failure that arrives while the library polls ends the poll
// at the next reading of the tick counter. The VxD raises no transport
// failure, by its rules, so this holds for the caller-handle methods.
class BoundedWaitOnHandles : public BoundedWait {};

TEST_P(BoundedWaitOnHandles, PendingTransportFailureEndsThePollAtOnce) {
  Clock clock(1000);
  Clock::triggerAt = 5;
  sim::FaultPlan* plan = &faults();
  Clock::trigger = [plan] {
    plan->FailControlCode(sim::kIoctlReadRegisters);
    plan->FailControlCode(sim::kReadRegisterIoctl);
  };
  EXPECT_EQ(dead().action(), 0);
  // The code is the fold's 1 for the exports that fold; the exports with
  // early returns report their own code and leave the failure pending.
  if (dead().earlyReturns) {
    EXPECT_NE(Status(), 0u);
    EXPECT_EQ(LD_StopScan(), 1);
    EXPECT_EQ(Status(), 1u);
  } else {
    EXPECT_EQ(Status(), 1u);
  }
  EXPECT_LE(Clock::readings, 6u) << "the poll went on after the transport failed";
  EXPECT_LE(Clock::readings, healthyReadings_ + 6u);
}

std::string Name(const ::testing::TestParamInfo<BoundedWait::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + simtest::AccessKindName(std::get<1>(info.param));
}

// Each dead register over the methods that poll it: the port protocol polls
// only some of them.
std::vector<BoundedWait::ParamType> DeadCases(std::initializer_list<AccessKind> kinds) {
  std::vector<BoundedWait::ParamType> cases;
  for (const DeadController& dead : kDead)
    for (AccessKind kind : kinds)
      if (kind != AccessKind::StillImage || dead.portWaits) cases.emplace_back(dead, kind);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StuckRegisters, BoundedWait,
                         ::testing::ValuesIn(DeadCases({AccessKind::StillImage, AccessKind::PrivateIoctl,
                                                        AccessKind::Vxd})),
                         Name);
// The VxD channel never raises a transport failure.
INSTANTIATE_TEST_SUITE_P(StuckRegisters, BoundedWaitOnHandles,
                         ::testing::ValuesIn(DeadCases({AccessKind::StillImage, AccessKind::PrivateIoctl})),
                         Name);

// The VxD's mutex has no time limit: an operation waits as long as another
// process holds it, and goes on as soon as that process dies holding it.
TEST(VxdMutexHolder, DyingHolderReleasesTheWaitingOperation) {
  simtest::SimFixture fixture;
  fixture.Start(AccessKind::Vxd);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Another library instance in the middle of an operation: it holds the
    // mutex and never lets go.
    close(held[0]);
    platform::Handle mutex = platform::CreateNamedMutex("MUTEXTEST");
    if (mutex == platform::kNullHandle || !platform::WaitForMutex(mutex)) _exit(2);
    char byte = 1;
    if (write(held[1], &byte, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(held[1]);
  char byte = 0;
  ASSERT_EQ(read(held[0], &byte, 1), 1);
  close(held[0]);

  std::promise<int32_t> done;
  std::future<int32_t> result = done.get_future();
  std::thread operation([&done] {
    uint32_t status = 0;
    done.set_value(LD_GetLampStatus(&status));
  });
  // Still waiting while the holder lives (the wait has no limit).
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  kill(holder, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(holder, &status, 0), holder);
  // The holder's death releases the mutex: the operation completes.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the operation hangs";
  operation.join();
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(LD_CloseScanner(), 1);
}

}  // namespace
}  // namespace zelto::reliability
