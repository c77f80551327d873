/*
 * Settles which program may use a scanner, at two levels: a locked file in the device directory,
 * and a session request to the daemon over its socket. Take opens, checks and locks the file and
 * then records its own PID, which a host that comes too late reads for its busy message.
 * ClaimDaemonSession translates the daemon's reply into the same three results. CheckDeviceDir is
 * meant to run before Take, because Take creates its file in that directory.
 */
#include "tools/hostlib/scanner_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// Returns an empty string when the process is gone or its entry cannot be read; BusyMessage then
// shows the PID alone.
std::string ProcessName(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return "";
  char name[64] = {};
  const bool got = std::fgets(name, sizeof name, file) != nullptr;
  std::fclose(file);
  if (!got) return "";
  std::string text(name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A process can choose its own name, so control characters are replaced before the name reaches
  // a terminal or a log.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// The PID the holder wrote into the lock file; 0 when there is none.
pid_t ReadHolder(int fd) {
  char text[32] = {};
  // Reading one byte less than the zeroed buffer holds keeps the text terminated for strtol.
  // "4711\n" gives 4711; an empty file, as found between locking and recording, gives 0.
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || value <= 0 || value > 0x7FFFFFFF) return 0;
  return static_cast<pid_t>(value);
}

}  // namespace

std::string BusyMessage(pid_t pid) {
  if (pid <= 0) return "busy: in use by another program";
  std::string message = "busy: in use by PID " + std::to_string(pid);
  const std::string name = ProcessName(pid);
  if (!name.empty()) message += " (" + name + ")";
  return message;
}

ScannerLock::Result ScannerLock::Take(const std::string& deviceDir, std::string* error) {
  Release();
  holder_ = 0;
  const std::string path = deviceDir + "/" + kScannerLockName;
  // O_NOFOLLOW makes a symbolic link at this path fail to open. O_CLOEXEC matters because an flock
  // lives as long as some copy of the descriptor: a program started from here would otherwise
  // inherit the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = "cannot use the scanner lock " + path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  struct stat info {};
  // The checks look at the opened descriptor and not at the path, so the file that was checked is
  // the file that gets locked.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    *error = "cannot use the scanner lock " + path + ": not a regular file of this user";
    return Result::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the calls below can overwrite errno before it is reported.
    const int why = errno;
    if (why == EWOULDBLOCK) {
      // The holder writes its PID just after it took the lock: give it a
      // moment (for the message only; the answer is busy either way).
      holder_ = ReadHolder(fd);
      // At most 25 waits of 2 ms, about 50 ms in all; after that the message names no PID.
      for (int i = 0; i < 25 && holder_ == 0; ++i) {
        ::poll(nullptr, 0, 2);
        holder_ = ReadHolder(fd);
      }
      ::close(fd);
      *error = BusyMessage(holder_);
      return Result::Busy;
    }
    ::close(fd);
    *error = "cannot lock " + path + ": " + std::strerror(why);
    return Result::Failed;
  }
  // Ours now: record who holds it for the next host's message.
  const std::string text = std::to_string(::getpid()) + "\n";
  // Truncating first removes the record of a holder that ended without reaching Release.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    // The lock holds without the record; the next host just names no PID.
  }
  // The open descriptor is the lock, so it is kept until Release closes it.
  fd_ = fd;
  return Result::Taken;
}

// The file itself stays in place. Removing it would let one host hold the lock on the deleted file
// while another locks a new one of the same name.
void ScannerLock::Release() {
  if (fd_ < 0) return;
  // The record goes first, while the lock is still ours.
  if (::ftruncate(fd_, 0) != 0) {
  }
  ::close(fd_);
  fd_ = -1;
}

bool CheckDeviceDir(const std::string& dir, std::string* error) {
  const std::string fallback = "/tmp/zelto-" + std::to_string(::getuid());
  if (dir != fallback) return true;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return errno == ENOENT;
  std::string problem;
  // lstat described the link and not its target, so a symbolic link is refused here even when it
  // leads to a proper directory.
  if (!S_ISDIR(info.st_mode)) {
    problem = "is not a directory";
  } else if (info.st_uid != ::getuid()) {
    problem = "belongs to user " + std::to_string(info.st_uid) + ", not to you";
  } else if ((info.st_mode & 0022) != 0) {
    // Mode 0775 ends up here because 0775 & 0022 is 0020; mode 0755 gives 0 and passes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem = std::string("is writable by other users (mode ") + mode + ")";
  }
  if (problem.empty()) return true;
  *error = "refusing the device directory " + dir + ": it " + problem +
           " (another user may have planted it); remove it, or set ZELTO_DEVICE_DIR or "
           "XDG_RUNTIME_DIR";
  return false;
}

}  // namespace host

namespace host {

namespace {

constexpr uint8_t kOpSession = 5;
constexpr uint32_t kErrorBusy = 170;
// Limits each single wait for the socket, not the whole exchange; every partial send or receive is
// followed by a fresh wait.
constexpr int kSessionAnswerMs = 5000;

// False means timeout or poll failure. A socket that was hung up counts as ready, and the send or
// recv that follows reports the trouble. An interrupted poll starts over with the full time.
bool WaitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, kSessionAnswerMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Reads a little-endian value byte by byte, so alignment and the host's byte order play no part:
// 2C 01 00 00 is 300.
uint32_t U32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

ScannerLock::Result ClaimDaemonSession(int fd, std::string* error) {
  // u32 size 9 | op 5 | code 0 | capacity 4
  const uint8_t request[13] = {9, 0, 0, 0, kOpSession, 0, 0, 0, 0, 4, 0, 0, 0};
  size_t sent = 0;
  while (sent < sizeof request) {
    if (!WaitFor(fd, POLLOUT)) break;
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; without it
    // SIGPIPE could end the program.
    const ssize_t n = ::send(fd, request + sent, sizeof request - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The reply: u32 size | ok | u32 error | u32 backLength 0 | output (the
  // owner's PID as a u32 when the scanner is busy).
  uint8_t reply[17] = {};
  // 13 bytes are the 4-byte size field plus the smallest body of 9.
  size_t got = 0, want = 13;
  // If the request did not go out whole, nothing is read, got stays 0 and the result is Failed.
  while (sent == sizeof request && got < want) {
    if (!WaitFor(fd, POLLIN)) break;
    const ssize_t n = ::recv(fd, reply + got, want - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == 13) {
      const uint32_t size = U32(reply);
      if (size < 9 || size > 13 || U32(reply + 9) != 0 || reply[4] > 1) break;
      // A size of 9 leaves want at 13 and ends the loop; a size of 13 raises it to 17, which is
      // the whole reply buffer.
      want = 4 + size;
    }
  }
  if (got < 13 || got != want) {
    *error = "the scanner daemon did not answer the session request (is it an older zelto-simd?)";
    return ScannerLock::Result::Failed;
  }
  if (reply[4] == 1) return ScannerLock::Result::Taken;
  const uint32_t code = U32(reply + 5);
  // The owner's PID is present only in a 17-byte reply; otherwise 0 is passed and the message
  // speaks of another program.
  if (code == kErrorBusy) {
    *error = BusyMessage(got == 17 ? static_cast<pid_t>(U32(reply + 13)) : 0);
    return ScannerLock::Result::Busy;
  }
  *error = "the scanner daemon refused this program (Windows error " + std::to_string(code) +
           (code == 5 ? ": access denied, the daemon serves another user)" : ")");
  return ScannerLock::Result::Failed;
}

}  // namespace host
