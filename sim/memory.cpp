#include "sim/memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

uint8_t Memory::ReadRegister(uint8_t reg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Serves(reg) ? select_[reg - 33] : 0;
}

void Memory::WriteRegister(uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Serves(reg)) select_[reg - 33] = value;
}

uint32_t Memory::Selection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Area(select_[0], select_[1], select_[2]);
}

void Memory::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t area = Area(select_[0], select_[1], select_[2]);
  std::vector<uint8_t>& bytes = areas_[area];
  if (bytes.size() < length) bytes.resize(length, 0);
  if (length > 0) std::memcpy(bytes.data(), data, length);
  ++writes_[area];
}

void Memory::Read(uint8_t* out, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t area = Area(select_[0], select_[1], select_[2]);
  std::memset(out, 0, length);
  const auto found = areas_.find(area);
  if (found != areas_.end()) {
    std::memcpy(out, found->second.data(), std::min(length, found->second.size()));
  }
  if (faultFlip_ != 0 && faultOffset_ < length) out[faultOffset_] ^= faultFlip_;
}

std::vector<uint8_t> Memory::Contents(uint32_t area) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = areas_.find(area);
  return found == areas_.end() ? std::vector<uint8_t>{} : found->second;
}

uint32_t Memory::WriteCount(uint32_t area) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = writes_.find(area);
  return found == writes_.end() ? 0 : found->second;
}

void Memory::SetFaultyByte(size_t offset, uint8_t flip) {
  std::lock_guard<std::mutex> lock(mutex_);
  faultOffset_ = offset;
  faultFlip_ = flip;
}

}  // namespace sim
