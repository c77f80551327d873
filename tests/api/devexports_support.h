// Small helpers shared by the device export tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/trace.h"

namespace devexports_test {

// Values written to one register, in order, as the controller saw them.
inline std::vector<uint8_t> WritesTo(const sim::Trace& trace, uint8_t reg) {
  std::vector<uint8_t> values;
  for (const auto& [r, v] : trace.RegisterWrites()) {
    if (r == reg) values.push_back(v);
  }
  return values;
}

// Register reads and writes, and memory transfers, the controller served.
inline size_t ControllerAccesses(const sim::Trace& trace) { return trace.Events().size(); }

}  // namespace devexports_test
