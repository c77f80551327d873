#include "sim/motor_table_check.h"

namespace sim {

namespace {

constexpr uint16_t kMarker = 0x8000;
constexpr uint16_t kFullSpeed = 338;
constexpr size_t kBaseSteps = 48;
constexpr size_t kLongRampSteps = 56;

// The base ramp the long move starts with, as the sequencer expects it.
constexpr uint16_t kBaseRamp[kBaseSteps] = {
    8190, 7000, 768, 676, 611, 563, 525, 496, 472, 453, 437, 424, 413, 403, 395, 388,
    382,  377,  372, 368, 365, 361, 359, 356, 354, 352, 351, 349, 348, 347, 346, 345,
    344,  343,  343, 342, 342, 341, 341, 340, 340, 340, 340, 339, 339, 339, 339, 338};

bool Marked(uint16_t entry) { return (entry & kMarker) != 0; }

std::vector<uint16_t> Entries(const uint8_t* data, size_t length) {
  std::vector<uint16_t> entries(length / 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return entries;
}

MotorTableInfo Fail(MotorTableInfo info, std::string problem) {
  info.valid = false;
  info.problem = std::move(problem);
  return info;
}

// Index of the first marked entry at or after `from`, or entries.size().
size_t NextMarked(const std::vector<uint16_t>& entries, size_t from) {
  while (from < entries.size() && !Marked(entries[from])) ++from;
  return from;
}

bool IsScanSection(const std::vector<uint16_t>& e, size_t at) {
  return at + 2 < e.size() && Marked(e[at]) && e[at + 1] == kMarker && e[at + 2] == e[at];
}

}  // namespace

MotorTableInfo CheckMotorTable(const uint8_t* data, size_t length) {
  MotorTableInfo info;
  info.written = true;
  info.bytes = static_cast<uint32_t>(length);
  if (length % 2 != 0) return Fail(info, "odd length");
  const std::vector<uint16_t> e = Entries(data, length);

  // The move. A short approach at the default period in the base band begins
  // like a long move (the base ramp, then 338 with the marker), so the short
  // form is recognised first, by its scan section.
  size_t scan = 0;            // index of the scan section
  uint32_t expectedRamp = 0;  // ramp-down length the move implies, 0: any
  uint32_t moveLines = 0;
  const size_t firstMarked = NextMarked(e, 0);
  bool baseLong = e.size() > kBaseSteps + 1 && e[kBaseSteps] == (kFullSpeed | kMarker);
  for (size_t i = 0; baseLong && i < kBaseSteps; ++i) baseLong = e[i] == kBaseRamp[i];
  if (IsScanSection(e, 0)) {
    info.move = MoveKind::None;
  } else if ((firstMarked == 8 || firstMarked == kBaseSteps) && IsScanSection(e, firstMarked)) {
    info.move = MoveKind::Short;
    scan = firstMarked;
    expectedRamp = static_cast<uint32_t>(scan);
    moveLines = static_cast<uint32_t>(scan / 2);
    if (e[scan - 1] != (e[scan] & ~kMarker)) return Fail(info, "approach does not end on the scan period");
  } else if (baseLong) {
    info.move = MoveKind::Long;
    info.distanceCount = e[kBaseSteps + 1];
    if (Marked(info.distanceCount)) return Fail(info, "distance count with the marker bit");
    const size_t afterCount = kBaseSteps + 2;
    if (IsScanSection(e, afterCount)) {
      scan = afterCount;
      expectedRamp = kBaseSteps;
      moveLines = kBaseSteps / 2 + info.distanceCount;
    } else {
      scan = afterCount + kLongRampSteps;
      if (NextMarked(e, afterCount) < scan) return Fail(info, "marker bit inside the long ramp");
      if (!IsScanSection(e, scan)) return Fail(info, "no scan section after the long ramp");
      if (e[scan - 1] != (e[scan] & ~kMarker)) {
        return Fail(info, "long ramp does not end on the scan period");
      }
      expectedRamp = 8;
      moveLines = (kBaseSteps + kLongRampSteps) / 2 + info.distanceCount;
    }
  } else if (firstMarked >= e.size()) {
    return Fail(info, "no marker bit at all");
  } else {
    return Fail(info, "no scan section where a move can end");
  }

  info.scanPeriod = static_cast<uint16_t>(e[scan] & ~kMarker);
  if (info.scanPeriod == 0) return Fail(info, "scan period 0");

  // The ramp down and the end marker.
  const size_t rampStart = scan + 3;
  const size_t end = NextMarked(e, rampStart);
  if (end >= e.size()) return Fail(info, "no end marker");
  // The ramp down is the short ramp of L entries read backwards without the
  // scan-speed entry it starts from: L - 1 entries, the last one marked.
  info.rampLength = static_cast<uint32_t>(end - rampStart + 2);
  if (info.rampLength != 8 && info.rampLength != kBaseSteps) {
    return Fail(info, "ramp down of a length other than 8 or 48");
  }
  if (expectedRamp != 0 && info.rampLength != expectedRamp) {
    return Fail(info, "ramp down does not match the move's band");
  }

  // Padding.
  const size_t used = (end + 1) * 2;
  if (used < length) {
    if (used >= 32 || length != 36) return Fail(info, "bytes after the end marker");
    for (size_t i = used; i < length; ++i) {
      if (data[i] != 0) return Fail(info, "padding that is not zero");
    }
  } else if (used < 32) {
    return Fail(info, "short table not padded to 36 bytes");
  }

  info.startLine = moveLines;
  info.valid = true;
  return info;
}

MotorTableInfo CheckBaseSlopeTable(const uint8_t* data, size_t length) {
  MotorTableInfo info;
  info.written = true;
  info.bytes = static_cast<uint32_t>(length);
  if (length != kBaseSteps * 2) return Fail(info, "base slope table is not 96 bytes");
  const std::vector<uint16_t> e = Entries(data, length);
  for (size_t i = 0; i < e.size(); ++i) {
    const bool wantMarked = i == 0 || i + 1 == e.size();
    if (Marked(e[i]) != wantMarked) {
      return Fail(info, wantMarked ? "base slope table end without the marker bit"
                                   : "marker bit inside the base slope table");
    }
  }
  info.scanPeriod = static_cast<uint16_t>(e.back() & ~kMarker);
  info.rampLength = kBaseSteps;
  info.valid = true;
  return info;
}

}  // namespace sim
