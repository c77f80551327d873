// The reports of `zscan trace show FILE` and `zscan trace diff A B`.
#pragma once

#include <string>

#include "tools/trace/capture_reader.h"

namespace trace {

struct ShowOptions {
  bool everyTransfer = false;  // each register access on its own line, no folding of repeats
};

// The session as a person reads it: a table of phases with their time and
// traffic, then each phase's register writes and reads by name and its bulk
// transfers by size and purpose. Repeated reads of one register (a poll)
// fold into one line with their count.
std::string ShowCapture(const Capture& capture, const std::string& name, const ShowOptions& options);

struct DiffOptions {
  bool all = false;  // list equal registers too
};

// Two captures side by side, phase by phase: time, requests and bulk bytes,
// then every register written in the phase with its writes in A and in B
// (count and last value), the ones that differ marked. Returns the report;
// `differ` tells whether any register programming or bulk traffic differs.
std::string DiffCaptures(const Capture& a, const std::string& nameA, const Capture& b, const std::string& nameB,
                         const DiffOptions& options, bool* differ);

}  // namespace trace
