/*
 * Replays a flow with at most one injected fault and records each step's result, status code and
 * range of driver calls. Run carries on after a failed step, so its outcomes line up by index with
 * StepNames. Prepare belongs before the runs of a flow that needs it, and CloseAll brings the
 * library back to closed after a run that left it open.
 */
#include "reliability/sweep.h"

#include "api/library.h"
#include "sim/protocol.h"
#include "zeltold.h"

namespace zelto::reliability {

namespace {
constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kOpenExisting = 3;
}  // namespace

bool IsBulk(const sim::DriverCall& call) {
  if (call.op == sim::kOpRead || call.op == sim::kOpWrite) return true;
  return call.op == sim::kOpControl &&
         (call.code == sim::kBulkReadIoctl || call.code == sim::kBulkWriteIoctl);
}

std::vector<std::string> StepNames(const Flow& flow) {
  std::vector<std::string> names{"LD_OpenScanner"};
  for (const Step& step : flow.steps) names.push_back(step.name);
  names.push_back("LD_CloseScanner");
  return names;
}

void Sweeper::LendFreshHandle() {
  // The library lets go of the old handle before it is closed, so it is not left holding a dead
  // one.
  LD_ClearIOHandle();
  if (hostHandle_ != platform::kInvalidHandle) platform::CloseDevice(hostHandle_);
  hostHandle_ = platform::kInvalidHandle;
  // The VxD is opened without a lent handle; hostHandle_ stays invalid, so the next call has
  // nothing to close.
  if (fixture_.kind() == simtest::AccessKind::Vxd) return;
  hostHandle_ = platform::OpenDevicePath(simtest::DevicePathOf(fixture_.kind()), kGenericReadWrite, 0,
                                         kOpenExisting, 0);
  const uint16_t type = fixture_.kind() == simtest::AccessKind::StillImage ? 1 : 2;
  LD_SetIOHandle(reinterpret_cast<void*>(hostHandle_), type);
}

bool Sweeper::Prepare(const Flow& flow) {
  if (!flow.prepare) return true;
  LendFreshHandle();
  if (LD_OpenScanner() != 1) return false;
  const bool prepared = flow.prepare() == 1;
  // The close comes first in the condition so that it runs even when the preparation failed.
  return LD_CloseScanner() == 1 && prepared;
}

bool Sweeper::CloseAll() {
  // The limit of 300 ends the loop if closing never brings openState to 0.
  for (int i = 0; i < 300 && g_library.driver.openState != 0; ++i) LD_CloseScanner();
  return g_library.driver.openState == 0;
}

RunOutcome Sweeper::Run(const Flow& flow, Fault fault, uint64_t n) {
  ++runs_;
  fixture_.faults().Clear();
  fixture_.trace().Clear();
  LendFreshHandle();
  RunOutcome outcome;
  outcome.firstCall = fixture_.NextCallIndex();
  // n counts from 1: with firstCall 41, n = 3 targets call 43. Without a fault the target goes
  // unused.
  const uint64_t target = outcome.firstCall + n - 1;
  if (fault == Fault::FailCall) fixture_.faults().FailCall(target);
  if (fault == Fault::DropConnection) fixture_.faults().DropConnectionAtCall(target);

  std::vector<std::function<int32_t()>> calls;
  calls.push_back([] { return LD_OpenScanner(); });
  for (const Step& step : flow.steps) calls.push_back(step.call);
  calls.push_back([] { return LD_CloseScanner(); });
  for (auto& call : calls) {
    StepOutcome step;
    step.firstCall = fixture_.NextCallIndex();
    step.result = call();
    step.endCall = fixture_.NextCallIndex();
    // Read after endCall is taken, and before the next step can change the code.
    LD_GetScannerStatus(&step.code);
    outcome.steps.push_back(step);
  }
  outcome.calls = fixture_.trace().Calls();
  outcome.violations = fixture_.trace().ViolationCount();
  // A fault the run never reached must not hit later calls.
  fixture_.faults().Clear();
  return outcome;
}

}  // namespace zelto::reliability
