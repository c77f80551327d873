#include "sim/eeprom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

constexpr char kTemporaryLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kTemporarySuffix = 6;  // mkstemp's XXXXXX

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// A saving daemon holds an exclusive flock on its temporary file from its
// creation to the rename, and the kernel drops the lock when the process
// dies, however it dies. So a temporary file beside the EEPROM file whose
// lock can be taken is a killed daemon's leftover: remove it. Only names of
// the exact pattern FILE.XXXXXX, regular files owned by this user.
void RemoveDeadSaversLeftovers(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dirFd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kTemporarySuffix || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of(kTemporaryLetters, prefix.size()) != std::string::npos) {
      continue;
    }
    struct stat seen {};
    if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid()) {
      continue;
    }
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat now {};
    if (::fstat(fd, &opened) == 0 && SameFile(opened, seen) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, opened)) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

// Creates and locks a new temporary file for `path`; -1 on failure.
int CreateLockedTemporary(const std::string& path, std::string* temporary) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    *temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary->data(), O_CLOEXEC);
    if (fd < 0) return -1;
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // A cleaner may have taken the file between its creation and the lock.
    struct stat opened {};
    struct stat named {};
    if (locked == 0 && ::fstat(fd, &opened) == 0 && ::lstat(temporary->c_str(), &named) == 0 &&
        SameFile(opened, named)) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}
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
  RemoveDeadSaversLeftovers(path_);
  std::string temporary;
  const int fd = CreateLockedTemporary(path_, &temporary);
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
  // Renamed while the lock is still held, so no cleaner takes it meanwhile.
  if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) ::unlink(temporary.c_str());
  ::close(fd);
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
