/*
 * Stores the failures a test plans and gives them out as calls are answered. Each method takes the
 * one mutex, so the plan can change while calls are served. Setters add or overwrite entries,
 * OnCall picks one outcome per call, and the memory-read and bulk-read methods apply their fault
 * to bytes already read.
 */
#include "sim/fault_plan.h"

namespace sim {

void FaultPlan::FailCall(uint64_t callIndex, uint32_t error) {
  std::lock_guard lock(mutex_);
  failCalls_[callIndex] = error;
}

void FaultPlan::FailOp(uint8_t op, uint32_t error) {
  std::lock_guard lock(mutex_);
  failOps_[op] = error;
}

void FaultPlan::FailControlCode(uint32_t code, uint32_t error) {
  std::lock_guard lock(mutex_);
  failCodes_[code] = error;
}

void FaultPlan::DropConnectionAtCall(uint64_t callIndex) {
  std::lock_guard lock(mutex_);
  dropCalls_.insert(callIndex);
}

void FaultPlan::StickRegister(uint8_t reg, uint8_t value) {
  std::lock_guard lock(mutex_);
  stuck_[reg] = value;
}

void FaultPlan::UnstickRegister(uint8_t reg) {
  std::lock_guard lock(mutex_);
  stuck_.erase(reg);
}

void FaultPlan::SetVxdStatus(uint32_t status) {
  std::lock_guard lock(mutex_);
  vxdStatus_ = status;
}

void FaultPlan::CorruptNextMemoryRead(uint32_t byteIndex, uint8_t mask) {
  std::lock_guard lock(mutex_);
  memoryCorruption_ = std::make_pair(byteIndex, mask);
}

void FaultPlan::ShortenBulkReadWriteBack(uint64_t nth) {
  std::lock_guard lock(mutex_);
  // Arming restarts the count, so `nth` is counted from here and not from the first bulk read ever
  // made. A later call replaces the earlier number.
  shortBulkRead_ = nth;
  bulkReads_ = 0;
}

size_t FaultPlan::BulkReadWriteBack(size_t delivered) {
  std::lock_guard lock(mutex_);
  ++bulkReads_;
  // With `nth` at 2, a first read of 100 bytes gives back 100 and the second 50; an odd size
  // rounds down, so 1 byte becomes 0.
  return shortBulkRead_ && *shortBulkRead_ == bulkReads_ ? delivered / 2 : delivered;
}

void FaultPlan::Clear() {
  std::lock_guard lock(mutex_);
  shortBulkRead_.reset();
  bulkReads_ = 0;
  failCalls_.clear();
  failOps_.clear();
  failCodes_.clear();
  dropCalls_.clear();
  stuck_.clear();
  vxdStatus_ = 0;
  memoryCorruption_.reset();
}

FaultPlan::Decision FaultPlan::OnCall(uint64_t callIndex, uint8_t op, uint32_t code) const {
  std::lock_guard lock(mutex_);
  // The first match wins: a drop beats a failure, and a call number beats an op, which beats a
  // control code.
  if (dropCalls_.count(callIndex)) return {Action::Drop, 0};
  if (auto it = failCalls_.find(callIndex); it != failCalls_.end())
    return {Action::Fail, it->second};
  if (auto it = failOps_.find(op); it != failOps_.end()) return {Action::Fail, it->second};
  if (op == kOpControl) {
    if (auto it = failCodes_.find(code); it != failCodes_.end())
      return {Action::Fail, it->second};
  }
  return {};
}

std::optional<uint8_t> FaultPlan::StuckValue(uint8_t reg) const {
  std::lock_guard lock(mutex_);
  if (auto it = stuck_.find(reg); it != stuck_.end()) return it->second;
  return std::nullopt;
}

uint32_t FaultPlan::VxdStatus() const {
  std::lock_guard lock(mutex_);
  return vxdStatus_;
}

void FaultPlan::ApplyMemoryReadCorruption(uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  if (!memoryCorruption_) return;
  if (memoryCorruption_->first < length) data[memoryCorruption_->first] ^= memoryCorruption_->second;
  memoryCorruption_.reset();
}

}  // namespace sim
