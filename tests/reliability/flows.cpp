/*
 * Builds the table of named flows that the fault tests replay, each a list of export calls wrapped
 * in lambdas together with the way each call reports a failure. MakeFlows fills the table once,
 * and the lookups at the end work on copies of it. Building it does not touch the scanner: an
 * export runs only when a step's call is invoked. The lambdas capture nothing and set up their own
 * arguments each time, so a flow can be run over and over.
 */
#include "reliability/flows.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/scan_builders.h"
#include "zeltold.h"

namespace zelto::reliability {

namespace {

// A step that leaves the error code cleared on success. Callers pass reports only where a failure
// is not folded into 0 with code 1.
Step S(std::string name, std::function<int32_t()> call, Reports reports = Reports::Fold) {
  return Step{std::move(name), std::move(call), reports, true};
}

// An unguarded export: works on the channel as it stands and keeps the code.
Step Unguarded(std::string name, std::function<int32_t()> call) {
  return Step{std::move(name), std::move(call), Reports::Fold, false};
}

// Position and size count in 1/300 inch while the output is 150 per inch, so 300 by 300 becomes
// 150 lines of 150 one-byte pixels.
ScanParameterBlock GreyInch() {
  return test::ScanRequest({.mode = ZELTO_MODE_GRAY, .resolution = 150, .bytesPerLine = 150,
                            .left = 300, .top = 300, .width = 300, .height = 300});
}

int32_t ReadLines(uint32_t lines) {
  static std::vector<uint8_t> buffer;
  // 150 is the bytesPerLine of GreyInch, so the two must change together: 50 lines need 7500
  // bytes. The assign also wipes what the previous read left in the static buffer.
  buffer.assign(static_cast<size_t>(lines) * 150, 0);
  return LD_ReadScan(buffer.data(), lines);
}

// The order of the push_backs is the order of the sweep. Scan alone has a prepare function: it
// calls LD_DeviceInit only once LD_LampOn has returned 1, and reduces both to the 1 or 0 that
// Sweeper::Prepare tests.
std::vector<Flow> MakeFlows() {
  std::vector<Flow> flows;
  // With no steps of its own, this flow exercises just the open and close that the sweep puts
  // around each flow.
  flows.push_back({"OpenClose", {}});
  flows.push_back({"AbilityAndSelfTest",
                   {Unguarded("LD_GetScannerAbility",
                      [] {
                        static ScannerAbility ability;
                        // The static object keeps what an earlier run wrote, so it is zeroed
                        // before each call.
                        std::memset(&ability, 0, sizeof ability);
                        return LD_GetScannerAbility(&ability);
                      }),
                    Unguarded("LD_DiagnosticTest", [] { return LD_DiagnosticTest(); })}});
  flows.push_back({"Lamp",
                   {S("LD_LampOn", [] { return LD_LampOn(); }),
                    S("LD_GetLampStatus",
                      [] {
                        uint32_t status = 0;
                        return LD_GetLampStatus(&status);
                      }),
                    S("LD_LampOff", [] { return LD_LampOff(); })}});
  flows.push_back({"Panel",
                   {S("LD_LCDPanelCtrl show",
                      [] {
                        uint8_t number = 42;
                        return LD_LCDPanelCtrl(&number, 1);
                      }),
                    S("LD_LCDPanelCtrl read",
                      [] {
                        uint8_t number = 0;
                        return LD_LCDPanelCtrl(&number, 2);
                      }),
                    S("LD_GetLCDUpDnBtnStatus",
                      [] {
                        uint32_t status = 0;
                        return LD_GetLCDUpDnBtnStatus(&status);
                      }),
                    S("LD_GetNumBtnStatus",
                      [] {
                        uint32_t status = 0;
                        return LD_GetNumBtnStatus(&status);
                      }),
                    S("GetButtonState",
                      [] {
                        uint8_t states[3] = {0, 0, 0};
                        return GetButtonState(0, states);
                      }),
                    S("LD_LEDControl", [] { return LD_LEDControl(1, 1); }),
                    S("LD_HWUpDnControl", [] { return LD_HWUpDnControl(0); }),
                    S("SetControlPanelVariable 1", [] { return SetControlPanelVariable(1, 7); }),
                    S("GetControlPanelVariable 1",
                      [] {
                        // The value read stays in the lambda; a step passes on just the return
                        // value.
                        uint32_t value = 0;
                        return GetControlPanelVariable(1, &value);
                      })}});
  flows.push_back({"Nvram",
                   {S("WriteNVRAM",
                      [] {
                        const uint8_t bytes[5] = {1, 2, 3, 4, 5};
                        // The count goes in by pointer, so each run starts from a new variable
                        // that matches the array's length.
                        uint32_t count = 5;
                        return WriteNVRAM(bytes, 3, &count);
                      }),
                    S("ReadNVRAM",
                      [] {
                        uint8_t bytes[6] = {};
                        uint32_t count = 6;
                        return ReadNVRAM(bytes, 2, &count);
                      }),
                    S("LD_EEPROMControl read",
                      [] {
                        uint16_t word = 0;
                        return LD_EEPROMControl(20, &word, 2);
                      })}});
  // A one-inch square of grey at 150 per inch: request, the page in three
  // reads, stop.
  flows.push_back({"Scan",
                   {S("LD_SetScanParameter",
                      [] {
                        // Built anew for each call, so a repeated run starts from the same request
                        // even if the export writes to the block.
                        ScanParameterBlock block = GreyInch();
                        return LD_SetScanParameter(&block);
                      },
                      Reports::EarlyReturns),
                    S("LD_ReadScan 1", [] { return ReadLines(50); }, Reports::EarlyReturns),
                    S("LD_ReadScan 2", [] { return ReadLines(50); }, Reports::EarlyReturns),
                    S("LD_ReadScan 3", [] { return ReadLines(50); }, Reports::EarlyReturns),
                    S("LD_StopScan", [] { return LD_StopScan(); }, Reports::CodeOnly)},
                   30,
                   [] { return LD_LampOn() == 1 && LD_DeviceInit() == 1 ? 1 : 0; }});
  // 30 lowers the limit on faulted control calls from its default of 600, as for Scan.
  flows.push_back({"DeviceInit", {S("LD_DeviceInit", [] { return LD_DeviceInit(); })}, 30});
  return flows;
}

}  // namespace

std::vector<Flow> AllFlows() {
  // Built on the first call and kept; returning by value means a caller can change its copy
  // without affecting later callers.
  static const std::vector<Flow> flows = MakeFlows();
  return flows;
}

std::vector<std::string> FlowNames() {
  std::vector<std::string> names;
  for (const Flow& flow : AllFlows()) names.push_back(flow.name);
  return names;
}

const Flow& FlowNamed(const std::string& name) {
  // The returned reference needs a vector that outlives the call. Searching the temporary from
  // AllFlows directly would leave it dangling.
  static const std::vector<Flow> flows = AllFlows();
  for (const Flow& flow : flows) {
    if (flow.name == name) return flow;
  }
  // A reference cannot stand for "not found", so an unknown name throws.
  throw std::out_of_range("no flow " + name);
}

}  // namespace zelto::reliability
