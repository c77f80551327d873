// Runs flows against one simulated scanner, in this process, over and over:
// a clean run to count the driver calls, then runs that fail or drop one
// call, each followed by a recovery run on a freshly lent handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/flows.h"
#include "support/sim_fixture.h"

namespace zelto::reliability {

enum class Fault { None, FailCall, DropConnection };

struct StepOutcome {
  int32_t result = 0;
  uint32_t code = 0;
  uint64_t firstCall = 0;  // sim call index of the step's first call
  uint64_t endCall = 0;    // one past its last
};

struct RunOutcome {
  std::vector<StepOutcome> steps;  // open, the flow's steps, close
  std::vector<sim::DriverCall> calls;
  uint64_t firstCall = 0;
  size_t violations = 0;
};

class Sweeper {
 public:
  explicit Sweeper(simtest::SimFixture& fixture) : fixture_(fixture) {}

  // Lends a fresh handle (not on the VxD), then runs open, the steps and
  // close, with `fault` at the flow's call number `n` (1-based).
  RunOutcome Run(const Flow& flow, Fault fault = Fault::None, uint64_t n = 0);

  // Opens the scanner, runs the flow's preparation and closes again; true
  // when all of it succeeded.
  bool Prepare(const Flow& flow);

  // Closes whatever the last run left open; true when the scanner is closed.
  bool CloseAll();
  size_t runs() const { return runs_; }

 private:
  void LendFreshHandle();

  simtest::SimFixture& fixture_;
  platform::Handle hostHandle_ = platform::kInvalidHandle;
  size_t runs_ = 0;
};

// True for a driver call that moves a bulk block rather than a register.
bool IsBulk(const sim::DriverCall& call);

// Names of a flow's steps with open and close around them.
std::vector<std::string> StepNames(const Flow& flow);

}  // namespace zelto::reliability
