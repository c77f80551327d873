#include "sim/eeprom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <utility>

namespace sim {

namespace {
constexpr uint8_t kStatusBusy = 0x00;
constexpr uint8_t kStatusAccepted = 0x01;
constexpr uint8_t kStatusDone = 0x02;
constexpr uint8_t kStatusError = 0x08;
}  // namespace

Eeprom::Eeprom() { words_.fill(kErased); }

bool Eeprom::PersistIn(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = std::move(path);
  words_.fill(kErased);
  return Load();
}

bool Eeprom::OnWrite(uint8_t reg, uint8_t value) {
  if (reg < kAddressRegister || reg > kCommandRegister) return false;
  WriteRegister(reg, value);
  return true;
}

bool Eeprom::OnRead(uint8_t reg, uint8_t* value) {
  if (reg < kAddressRegister || reg > kCommandRegister) return false;
  *value = ReadRegister(reg);
  return true;
}

bool Eeprom::Load() {
  if (path_.empty()) return true;
  std::FILE* file = std::fopen(path_.c_str(), "rb");
  if (file == nullptr) return errno == ENOENT;  // missing: a new scanner
  uint8_t bytes[kWords * 2];
  const size_t got = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  // A short file keeps its whole words; the rest stay erased.
  for (size_t i = 0; i + 1 < got; i += 2) {
    words_[i / 2] = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  return true;
}

void Eeprom::Save() const {
  if (path_.empty()) return;
  uint8_t bytes[kWords * 2];
  for (size_t i = 0; i < kWords; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(words_[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(words_[i] >> 8);
  }
  // Written beside the file under a new name of its own (mkstemp: created
  // exclusively, so nothing planted under a guessable name is followed) and
  // renamed over it, so that a daemon killed mid-write leaves the previous
  // contents. The file keeps its mode; a new one is the owner's only.
  std::string temporary = path_ + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  struct stat existing {};
  if (::stat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    (void)::fchmod(fd, existing.st_mode & 0777);
  }
  size_t done = 0;
  bool written = true;
  while (written && done < sizeof bytes) {
    const ssize_t n = ::write(fd, bytes + done, sizeof bytes - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path_.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

void Eeprom::Store(uint8_t address, uint16_t word) {
  words_[address] = word;
  Save();
}

uint8_t Eeprom::ReadRegister(uint8_t reg) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (reg) {
    case 56: return address_;
    case 57: return low_;
    case 58: return high_;
    case 59:
      break;
    default:
      return 0;
  }
  if (unresponsive_) return kStatusBusy;
  if (busyLeft_ > 0) {
    --busyLeft_;
    return kStatusBusy;
  }
  switch (phase_) {
    case Phase::Idle: return kStatusBusy;
    case Phase::Preparing:
      phase_ = Phase::Prepared;
      return kStatusAccepted;
    case Phase::Prepared: return kStatusAccepted;
    case Phase::Writing:
      // Programming is over; the next write needs a new prepare.
      phase_ = Phase::Idle;
      return kStatusAccepted | kStatusDone;
    case Phase::Reading:
      return kStatusAccepted;
    case Phase::Refused: return kStatusError;
  }
  return kStatusBusy;
}

void Eeprom::WriteRegister(uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (reg) {
    case 56: address_ = value; return;
    case 57: low_ = value; return;
    case 58: high_ = value; return;
    case 59: break;
    default: return;
  }
  busyLeft_ = busyReads_;
  switch (value) {
    case 3:
      phase_ = Phase::Preparing;
      break;
    case 2:
      if (phase_ == Phase::Prepared) {
        // The cell takes the latched word when the command arrives.
        Store(address_, static_cast<uint16_t>(low_ | (high_ << 8)));
        ++stored_;
        phase_ = Phase::Writing;
      } else {
        ++refused_;
        phase_ = Phase::Refused;
      }
      break;
    case 1:
      // The data latches take the word as soon as the read is accepted; the
      // host reads them after the status says so.
      low_ = static_cast<uint8_t>(words_[address_] & 0xFF);
      high_ = static_cast<uint8_t>(words_[address_] >> 8);
      phase_ = Phase::Reading;
      break;
    default:
      phase_ = Phase::Idle;
      break;
  }
}

uint16_t Eeprom::Word(uint8_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return words_[address];
}

void Eeprom::SetWord(uint8_t address, uint16_t word) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(address, word);
}

void Eeprom::SetBusyReads(uint32_t reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  busyReads_ = reads;
}

void Eeprom::SetUnresponsive(bool unresponsive) {
  std::lock_guard<std::mutex> lock(mutex_);
  unresponsive_ = unresponsive;
}

uint32_t Eeprom::RefusedWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

uint32_t Eeprom::StoredWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

}  // namespace sim
