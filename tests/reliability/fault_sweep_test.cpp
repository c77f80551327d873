// The fault sweep: every flow a host runs, on every access method, first
// clean (to count its driver calls), then once for every control call n with
// call n failing, and for a spread of its bulk transfers; then the same with
// the connection dropped at n (on the VxD the export that met a failed or
// dropped call must report it, and the next open opens the VxD anew). After
// every faulty run the scanner is closed, a fresh handle lent and the whole
// flow must succeed again, and every allocation the library made must have
// been released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>
#include <tuple>

#include "api/library.h"
#include "platform/test_seams.h"
#include "reliability/flows.h"
#include "reliability/sweep.h"
#include "support/sim_fixture.h"

namespace zelto::reliability {
namespace {

using simtest::AccessKind;

// Bulk transfers are swept at this many places spread over the flow.
constexpr size_t kBulkSpread = 12;

class FaultSweep : public ::testing::TestWithParam<std::tuple<std::string, AccessKind, Fault>>,
                   public simtest::SimFixture {};

std::string Describe(const Flow& flow, const RunOutcome& run) {
  std::ostringstream out;
  std::vector<std::string> names = StepNames(flow);
  for (size_t i = 0; i < run.steps.size(); ++i) {
    out << "  " << names[i] << " -> " << run.steps[i].result << " code " << run.steps[i].code << " calls ["
        << run.steps[i].firstCall << ", " << run.steps[i].endCall << ")\n";
  }
  return out.str();
}

bool ClearsCode(const Flow& flow, size_t step) {
  if (step == 0) return false;
  return step > flow.steps.size() || flow.steps[step - 1].clearsCode;
}

void ExpectClean(const Flow& flow, const RunOutcome& run, const char* what) {
  std::vector<std::string> names = StepNames(flow);
  for (size_t i = 0; i < run.steps.size(); ++i) {
    EXPECT_EQ(run.steps[i].result, 1) << what << ": " << names[i] << "\n" << Describe(flow, run);
    // A successful open, and the unguarded exports, keep the code of an
    // earlier failure; the others clear it.
    if (ClearsCode(flow, i)) {
      EXPECT_EQ(run.steps[i].code, 0u) << what << ": " << names[i] << "\n" << Describe(flow, run);
    }
  }
  EXPECT_EQ(run.violations, 0u) << what;
}

// The flow's call numbers to fault: every control call, and a spread of
// the bulk transfers. A flow with more control calls than its limit (the
// front-end calibration makes thousands) gets its first and last calls and
// an even stride between them; the stride is odd and not a multiple of
// three, so over the flow it meets every position inside the four-call
// register writes and six-call register reads of the port protocol.

std::vector<uint64_t> Spread(const std::vector<uint64_t>& calls, size_t count) {
  if (calls.size() <= count) return calls;
  std::vector<uint64_t> picked;
  for (size_t i = 0; i < count; ++i) picked.push_back(calls[i * (calls.size() - 1) / (count - 1)]);
  return picked;
}

std::vector<uint64_t> Targets(const RunOutcome& clean, size_t maxControl) {
  const size_t edge = maxControl / 6;
  std::vector<uint64_t> control, bulk;
  for (const sim::DriverCall& call : clean.calls) {
    const uint64_t n = call.index - clean.firstCall + 1;
    (IsBulk(call) ? bulk : control).push_back(n);
  }
  std::vector<uint64_t> targets;
  if (control.size() <= maxControl) {
    targets = control;
  } else {
    targets.assign(control.begin(), control.begin() + edge);
    targets.insert(targets.end(), control.end() - edge, control.end());
    const size_t middle = control.size() - 2 * edge;
    const size_t slots = maxControl - 2 * edge;
    size_t stride = (middle + slots - 1) / slots;
    while (stride % 2 == 0 || stride % 3 == 0) ++stride;
    for (size_t i = edge; i < control.size() - edge; i += stride) targets.push_back(control[i]);
  }
  std::vector<uint64_t> spread = Spread(bulk, kBulkSpread);
  targets.insert(targets.end(), spread.begin(), spread.end());
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

// A faulty run on a caller's handle: the export that met the failure says
// so, and every later export that needs the device fails too (the handle
// is dead), each with code 1 unless it reports an error of its own.
void ExpectFaultReported(const Flow& flow, const RunOutcome& clean, const RunOutcome& run, uint64_t n,
                         const char* fault) {
  const uint64_t target = run.firstCall + n - 1;
  auto faulted = std::find_if(run.calls.begin(), run.calls.end(),
                              [&](const sim::DriverCall& c) { return c.index == target && c.injected; });
  if (faulted == run.calls.end()) return;  // the flow took a shorter path before call n
  // By the transport's rules a failed flush before a port-protocol write
  // only makes that write return 0: it raises no transport error and keeps
  // the handle, so the exports around it may still succeed.
  if (faulted->op == sim::kOpFlush && !faulted->dropped) return;
  std::ostringstream callText;
  callText << "faulted call: op " << int(faulted->op) << " code 0x" << std::hex << faulted->code << " port 0x"
           << faulted->port << std::dec << " request " << faulted->requestLength << " bytes, capacity "
           << faulted->capacity << ", data";
  for (size_t i = 0; i < faulted->data.size() && i < 16; ++i) callText << ' ' << int(faulted->data[i]);
  callText << "\n";
  std::vector<std::string> names = StepNames(flow);
  std::vector<Reports> reports{Reports::Fold};
  for (const Step& step : flow.steps) reports.push_back(step.reports);
  reports.push_back(Reports::Fold);
  bool failed = false;
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const StepOutcome& step = run.steps[i];
    const bool hit = step.firstCall <= target && target < step.endCall;
    failed = failed || hit;
    if (!failed) continue;
    const bool usesDevice = clean.steps[i].endCall > clean.steps[i].firstCall;
    if (!hit && !usesDevice) continue;
    if (reports[i] == Reports::CodeOnly) {
      EXPECT_EQ(step.code, 1u) << fault << " at call " << n << ": " << names[i] << "\n" << Describe(flow, run);
      continue;
    }
    EXPECT_EQ(step.result, 0) << fault << " at call " << n << ": " << names[i] << " claimed success\n"
                              << callText.str() << Describe(flow, run);
    if (reports[i] == Reports::Fold) {
      EXPECT_EQ(step.code, 1u) << fault << " at call " << n << ": " << names[i] << "\n" << Describe(flow, run);
    } else {
      EXPECT_NE(step.code, 0u) << fault << " at call " << n << ": " << names[i] << "\n" << Describe(flow, run);
    }
  }
}

// A faulty run on the VxD: its handle lives on, so only the export that met
// the failed call must say so; the exports after it may succeed. An open
// whose first call finds the connection gone opens the VxD anew and
// succeeds: a dropped connection there is recovered, not hidden.
void ExpectVxdFaultReported(const Flow& flow, const RunOutcome& run, uint64_t n, Fault fault) {
  const uint64_t target = run.firstCall + n - 1;
  auto faulted = std::find_if(run.calls.begin(), run.calls.end(),
                              [&](const sim::DriverCall& c) { return c.index == target && c.injected; });
  if (faulted == run.calls.end()) return;
  std::vector<std::string> names = StepNames(flow);
  std::vector<Reports> reports{Reports::Fold};
  for (const Step& step : flow.steps) reports.push_back(step.reports);
  reports.push_back(Reports::Fold);
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const StepOutcome& step = run.steps[i];
    if (!(step.firstCall <= target && target < step.endCall)) continue;
    if (i == 0 && fault == Fault::DropConnection) continue;
    if (reports[i] == Reports::CodeOnly) {
      EXPECT_NE(step.code, 0u) << "failure at call " << n << ": " << names[i] << "\n" << Describe(flow, run);
    } else {
      EXPECT_EQ(step.result, 0) << "failure at call " << n << ": " << names[i] << " claimed success\n"
                                << Describe(flow, run);
      EXPECT_NE(step.code, 0u) << "failure at call " << n << ": " << names[i] << "\n" << Describe(flow, run);
    }
  }
}

TEST_P(FaultSweep, EveryFailureReportedAndSurvived) {
  const Flow& flow = FlowNamed(std::get<0>(GetParam()));
  const AccessKind kind = std::get<1>(GetParam());
  const Fault fault = std::get<2>(GetParam());
  simtest::SimFixtureOptions options;
  options.lendHandle = false;
  options.openScanner = false;
  Start(kind, options);
  ASSERT_FALSE(HasFatalFailure());
  // Every wait the library bounds ends after 30 s of ticks: 300 readings.
  simtest::FastClock clock(100);
  scanner().trace().SetLimit(200000);

  Sweeper sweeper(*this);
  ASSERT_TRUE(sweeper.Prepare(flow)) << "status " << Status();
  const int64_t live = platform::test::LiveAllocations();
  const RunOutcome clean = sweeper.Run(flow);
  ExpectClean(flow, clean, "clean run");
  ASSERT_FALSE(HasFailure()) << trace().Dump();
  ASSERT_EQ(platform::test::LiveAllocations(), live);

  size_t maxControl = flow.maxControlTargets;
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers the simulated scanner draws its image lines ten
  // times slower; the heavy flows get half the spread there.
  if (maxControl < 600) maxControl /= 2;
#endif
  const std::vector<uint64_t> targets = Targets(clean, maxControl);
  std::printf("[fault sweep] %s over %s: clean run made %zu driver calls; %zu of them to fault\n",
              flow.name.c_str(), simtest::AccessKindName(kind), clean.calls.size(), targets.size());
  std::fflush(stdout);
  size_t faultRuns = 0;
  const char* faultName = fault == Fault::FailCall ? "failure" : "drop";
  {
    for (uint64_t n : targets) {
      const RunOutcome run = sweeper.Run(flow, fault, n);
      ++faultRuns;
      if (kind != AccessKind::Vxd) {
        ExpectFaultReported(flow, clean, run, n, faultName);
      } else {
        ExpectVxdFaultReported(flow, run, n, fault);
      }
      ASSERT_TRUE(sweeper.CloseAll()) << faultName << " at call " << n;
      const RunOutcome again = sweeper.Run(flow);
      std::string what = std::string("recovery after ") + faultName + " at call " + std::to_string(n);
      ExpectClean(flow, again, what.c_str());
      EXPECT_EQ(platform::test::LiveAllocations(), live) << what;
      if (HasFailure()) return;
    }
  }
  std::printf("[fault sweep] %s over %s, %s at each call faulted: %zu faulty runs, %zu runs in all\n",
              flow.name.c_str(), simtest::AccessKindName(kind), faultName, faultRuns, sweeper.runs());
  RecordProperty("fault_runs", static_cast<int>(faultRuns));
}

std::string ParamName(const ::testing::TestParamInfo<FaultSweep::ParamType>& info) {
  return std::get<0>(info.param) + "_" + simtest::AccessKindName(std::get<1>(info.param)) +
         (std::get<2>(info.param) == Fault::FailCall ? "_Fail" : "_Drop");
}

// Every flow over every method with every fault, except a dropped connection
// on the VxD: its own handle lives as long as the process, so a lost VxD
// connection is not recovered.
std::vector<FaultSweep::ParamType> SweepCases() {
  std::vector<FaultSweep::ParamType> cases;
  for (const std::string& flow : FlowNames())
    for (AccessKind kind : {AccessKind::StillImage, AccessKind::PrivateIoctl, AccessKind::Vxd})
      for (Fault fault : {Fault::FailCall, Fault::DropConnection})
        if (kind != AccessKind::Vxd || fault != Fault::DropConnection) cases.emplace_back(flow, kind, fault);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultSweep, ::testing::ValuesIn(SweepCases()), ParamName);

}  // namespace
}  // namespace zelto::reliability
