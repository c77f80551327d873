// Failures the simulated scanner produces on purpose. Every entry stays in
// force until Clear() (the Nth-call entries fire once, at their call).
// Thread-safe: tests change the plan while connections are being served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "sim/protocol.h"

namespace sim {

class FaultPlan {
 public:
  static constexpr uint32_t kDefaultError = kErrorGenFailure;

  // Answer driver call number `callIndex` (1-based, counted over every
  // connection of the scanner) with ok = 0 and `error`; the call has no effect.
  void FailCall(uint64_t callIndex, uint32_t error = kDefaultError);
  // Answer every call of one op (kOpRead, kOpWrite, ...) with a failure.
  void FailOp(uint8_t op, uint32_t error = kDefaultError);
  // Answer every control call with this code with a failure.
  void FailControlCode(uint32_t code, uint32_t error = kDefaultError);
  // Close the connection instead of answering call number `callIndex`.
  void DropConnectionAtCall(uint64_t callIndex);
  // Make a register always read `value`, whatever the controller holds.
  void StickRegister(uint8_t reg, uint8_t value);
  void UnstickRegister(uint8_t reg);
  // The answer of the VxD's status query (0 unless set; 6 makes the library
  // skip its operations).
  void SetVxdStatus(uint32_t status);
  // XOR `mask` into byte `byteIndex` of the next memory read.
  void CorruptNextMemoryRead(uint32_t byteIndex, uint8_t mask = 0xFF);
  // Make private bulk read number `nth` (1-based, counted over every
  // connection, private-code and VxD endpoints) hand back only half of the
  // bytes it read into the caller's buffer, as a driver that fills less
  // than it was asked to; the call itself reports success.
  void ShortenBulkReadWriteBack(uint64_t nth);
  void Clear();

  // --- used by the simulated scanner ---
  enum class Action { Serve, Fail, Drop };
  struct Decision {
    Action action = Action::Serve;
    uint32_t error = 0;
  };
  Decision OnCall(uint64_t callIndex, uint8_t op, uint32_t code) const;
  std::optional<uint8_t> StuckValue(uint8_t reg) const;
  uint32_t VxdStatus() const;
  // Applies a pending memory-read corruption to `data` and clears it; a
  // corruption beyond the transfer is dropped with the transfer.
  void ApplyMemoryReadCorruption(uint8_t* data, size_t length);
  // Counts a private bulk read that read `delivered` bytes and returns how
  // many of them the driver hands back.
  size_t BulkReadWriteBack(size_t delivered);

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, uint32_t> failCalls_;
  std::map<uint8_t, uint32_t> failOps_;
  std::map<uint32_t, uint32_t> failCodes_;
  std::set<uint64_t> dropCalls_;
  std::map<uint8_t, uint8_t> stuck_;
  uint32_t vxdStatus_ = 0;
  std::optional<std::pair<uint32_t, uint8_t>> memoryCorruption_;
  std::optional<uint64_t> shortBulkRead_;
  uint64_t bulkReads_ = 0;
};

}  // namespace sim
