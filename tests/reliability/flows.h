// The flows a host runs, as lists of export calls, for the fault sweep and
// the bounded-wait tests. Each step is one export call; a flow runs on an
// open scanner between LD_OpenScanner and LD_CloseScanner, both of which
// are steps too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelto::reliability {

// How an export reports a failure it met.
enum class Reports {
  Fold,          // returns 0 with code 1 when a transport failure is pending
  EarlyReturns,  // may return 0 with an error code of its own, leaving the
                 // transport failure pending for the next export that folds
  CodeOnly,      // LD_StopScan: still returns 1, but with code 1
};

struct Step {
  std::string name;
  std::function<int32_t()> call;
  Reports reports = Reports::Fold;
  bool clearsCode = true;  // false for the unguarded exports
};

struct Flow {
  std::string name;
  std::vector<Step> steps;  // between open and close
  // At most this many control calls are faulted, spread over the flow; the
  // flows whose every run makes the simulated scanner draw image lines get
  // fewer, to keep the sweep to a few minutes.
  size_t maxControlTargets = 600;
  // Run once on an open scanner before the sweep (a host switches the lamp
  // on and calibrates the front end before it scans; the calibration lasts while the library is
  // loaded).
  std::function<int32_t()> prepare = nullptr;
};

// Every flow, in the order they are swept.
std::vector<Flow> AllFlows();
// Names of every flow, for test parameters.
std::vector<std::string> FlowNames();
const Flow& FlowNamed(const std::string& name);

}  // namespace zelto::reliability
