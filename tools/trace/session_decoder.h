// What a capture's transfers mean to the scanner: register writes and reads,
// bulk transfers with their set-up blocks, the channel's wake-up and reset,
// each placed in a phase of the session (open, identity, lamp, front-end
// calibration, reference calibration, scan start, data, stop). The phase
// rules are written out at AssignPhases in session_decoder.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/trace/transfer.h"

namespace trace {

enum class OperationKind {
  RegisterWrite,  // `reg` = `value`
  RegisterRead,   // `reg` read as `value`
  Select,         // `reg` latched with no data phase
  Wake,           // one byte `value` of the channel's wake-up sequence
  Reset,          // the private-code reset
  Status,         // the VxD's status query, answered `value`
  BulkRead,       // `length` bytes asked (the set-up block's count), `moved` came
  BulkWrite,
  Other,          // a transfer the scanner's protocol does not use
};

enum class Phase {
  Open,
  Identity,
  Lamp,
  FrontEndCalibration,
  ReferenceCalibration,
  ScanStart,
  Data,
  Stop,
};
inline constexpr int kPhases = 8;
const char* PhaseName(Phase phase);

struct Operation {
  OperationKind kind = OperationKind::Other;
  uint8_t reg = 0;
  uint8_t value = 0;
  uint32_t length = 0;
  uint32_t moved = 0;
  size_t first = 0;  // the transfers it is made of
  size_t last = 0;
  bool failed = false;  // a transfer of it failed
  uint64_t startUs = 0;
  uint64_t endUs = 0;
  Phase phase = Phase::Open;
  // Bulk transfers: what the data is, from the registers before it
  // ("image data", "calibration capture", "controller memory").
  const char* purpose = "";
};

struct DecodedSession {
  std::vector<Operation> operations;
  // For every transfer, the operation it belongs to.
  std::vector<size_t> operationOf;
};

// Decodes the transfers of the capture's scanner: the device of its first
// vendor request (a capture may hold other devices and the host's own
// standard requests, which become Other operations).
DecodedSession Decode(const std::vector<Transfer>& transfers);

// "linePeriod.lo (8)", or "r62" for a register the library never uses.
std::string RegisterName(uint8_t reg);
// One line for an operation: "write linePeriod.lo (8) = 0x2c".
std::string Describe(const Operation& operation);

// Whether the transfer belongs to the scanner's own protocol (vendor
// control requests, bulk transfers) rather than the host's housekeeping.
bool IsChannelTransfer(const Transfer& transfer);

}  // namespace trace
