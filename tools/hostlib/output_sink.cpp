#include "tools/hostlib/output_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace host {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Writes everything, retrying after signals and short writes.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal that arrives before any byte is transferred leaves data and size untouched, so
      // the same range is simply tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Collects small writes into large ones, so encoders may write a few bytes
// at a time and the network sees full chunks.
class BufferedSink : public OutputSink {
 public:
  bool Write(const void* data, size_t size) override {
    if (failed_) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With 65,000 bytes buffered, a write of 1,000 would exceed 65,536, so the 65,000 go out first
    // and the 1,000 start a new buffer. A write of 70,000 also flushes first, which keeps the byte
    // order, and then bypasses the buffer without a copy.
    if (buffer_.size() + size > kBufferSize) {
      if (!Flush()) return false;
      if (size >= kBufferSize) return Emit(bytes, size);
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
  }
  std::string Error() const override { return error_; }

 protected:
  // Passes bytes on; false with error_ set.
  virtual bool WriteOut(const uint8_t* data, size_t size) = 0;

  bool Flush() {
    if (failed_) return false;
    if (buffer_.empty()) return true;
    const bool ok = Emit(buffer_.data(), buffer_.size());
    // Cleared even when Emit failed: the latched failed_ means these bytes are not offered again.
    // The vector keeps its capacity for the next chunk.
    buffer_.clear();
    return ok;
  }
  bool Emit(const uint8_t* data, size_t size) {
    if (!WriteOut(data, size)) failed_ = true;
    return !failed_;
  }
  void Fail(const std::string& message) {
    failed_ = true;
    // The first message wins, so a follow-on failure can't hide the original cause.
    if (error_.empty()) error_ = message;
  }

  std::vector<uint8_t> buffer_;
  bool failed_ = false;
  std::string error_;
};

std::string ErrnoText() { return std::strerror(errno); }

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSuffixLength = 6;
constexpr char kPartialMark[] = ".partial-";

// Temporary files and their writers: a writer holds an exclusive flock on
// its temporary file from creation until it closes it, and the kernel drops
// that lock when the process ends, however it ends (SIGKILL, a crash). So a
// temporary file whose lock can be taken has no live writer: it is a dead
// writer's leftover. Only files of the exact pattern NAME.partial-XXXXXX
// beside the destination, regular and owned by this user, are looked at.
void RemoveDeadWritersLeftovers(const std::string& finalPath) {
  const size_t slash = finalPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? finalPath : finalPath.substr(slash + 1)) + kPartialMark;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dirFd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of(kLetters, prefix.size()) != std::string::npos) {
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
    // Still the same file under the name once the lock is ours: remove it.
    if (::fstat(fd, &opened) == 0 && opened.st_ino == seen.st_ino && opened.st_dev == seen.st_dev &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == opened.st_ino &&
        now.st_dev == opened.st_dev) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

// Takes the writer's lock on a new temporary file; false when a cleaner took
// the file away between its creation and the lock (the name then names
// another file or none), so the caller makes another.
bool HoldAsWriter(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
         opened.st_dev == named.st_dev;
}

std::string TempSuffix() {
  std::random_device random;
  std::string suffix;
  for (size_t i = 0; i < kSuffixLength; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
  return suffix;
}

// A file written in one of two ways: a regular destination through a
// temporary file that Finish renames over it, or an existing special file
// (FIFO, device) written straight.
class FileSink final : public BufferedSink {
 public:
  ~FileSink() override { Abandon(); }

  bool Open(const std::string& path, std::string* error) {
    name_ = path;
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    if (exists && !S_ISREG(target.st_mode)) {
      if (S_ISDIR(target.st_mode)) {
        *error = "cannot write " + path + ": it is a directory";
        return false;
      }
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) {
        *error = "cannot write " + path + ": " + ErrnoText();
        return false;
      }
      return true;
    }
    // Follow symbolic links to the file they name, so the rename replaces
    // that file and not the link.
    finalPath_ = path;
    if (exists) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) finalPath_ = resolved;
      }
    }
    RemoveDeadWritersLeftovers(finalPath_);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      tempPath_ = finalPath_ + kPartialMark + TempSuffix();
      fd_ = ::open(tempPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
      if (fd_ >= 0 && !HoldAsWriter(fd_, tempPath_)) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0) {
      *error = "cannot write " + path + ": " + ErrnoText();
      tempPath_.clear();
      return false;
    }
    if (exists) {
      // A rescan keeps the file's mode (and its owner, where allowed).
      ::fchmod(fd_, target.st_mode & 07777);
      if (target.st_uid != ::geteuid() || target.st_gid != ::getegid()) {
        if (::fchown(fd_, target.st_uid, target.st_gid) != 0) {
          // Not permitted: the file becomes ours, with its old mode.
        }
      }
    }
    return true;
  }

  bool Finish(std::string* error) override {
    if (fd_ < 0) {
      *error = "cannot write " + name_ + ": already finished";
      return false;
    }
    bool ok = Flush();
    if (ok && !tempPath_.empty() && ::fsync(fd_) != 0) Fail("cannot write " + name_ + ": " + ErrnoText());
    ok = !failed_;
    if (!ok) {
      *error = error_;
      Abandon();
      return false;
    }
    // Renamed while the writer's lock is held (it ends with the close), so
    // no other writer of this name takes the file for a leftover meanwhile.
    if (!tempPath_.empty() && ::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
      *error = "cannot rename " + tempPath_ + " to " + finalPath_ + ": " + ErrnoText();
      Abandon();
      return false;
    }
    tempPath_.clear();
    if (::close(fd_) != 0) {
      fd_ = -1;
      *error = "cannot write " + name_ + ": " + ErrnoText();
      return false;
    }
    fd_ = -1;
    return true;
  }

  void Abandon() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    RemoveTemp();
  }

  // The temporary file is opened O_RDWR, so an encoder can read back through this descriptor. It
  // stands at offset 0 only until buffered bytes are flushed.
  int SeekableFd() override { return tempPath_.empty() ? -1 : fd_; }
  std::string Name() const override { return name_; }

 protected:
  bool WriteOut(const uint8_t* data, size_t size) override {
    if (fd_ >= 0 && WriteAll(fd_, data, size)) return true;
    Fail("cannot write " + name_ + ": " + (fd_ >= 0 ? ErrnoText() : std::string("not open")));
    return false;
  }

 private:
  void RemoveTemp() {
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }

  std::string name_;
  std::string finalPath_;
  std::string tempPath_;  // empty when writing straight into a special file
  int fd_ = -1;
};

class StandardOutputSink final : public BufferedSink {
 public:
  bool Finish(std::string* error) override {
    if (!Flush()) {
      *error = error_;
      return false;
    }
    struct stat st {};
    // As with files, only a regular file is synced; a pipe or terminal would make fsync fail.
    if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(1) != 0) {
      *error = "cannot write standard output: " + ErrnoText();
      return false;
    }
    return true;
  }
  // Bytes already passed to descriptor 1 can't be recalled; only the unsent remainder is dropped.
  void Abandon() override { buffer_.clear(); }
  int SeekableFd() override {
    struct stat st {};
    // A nonzero offset means something precedes the image, and an encoder seeking to absolute
    // offsets would overwrite it.
    if (::fstat(1, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(1, 0, SEEK_CUR) != 0) return -1;
    // libtiff reads back what it wrote when it links pages: a shell's
    // "> file" is write-only, and then the document is built in memory.
    const int flags = ::fcntl(1, F_GETFL);
    // The access mode is a field of values, not separate bits, so it is masked and compared whole.
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR ? 1 : -1;
  }
  std::string Name() const override { return "standard output"; }

 protected:
  bool WriteOut(const uint8_t* data, size_t size) override {
    if (WriteAll(1, data, size)) return true;
    Fail("cannot write standard output: " + ErrnoText());
    return false;
  }
};

class FunctionSink final : public BufferedSink {
 public:
  FunctionSink(std::function<bool(const uint8_t*, size_t)> write, std::function<bool()> finish,
               std::string name)
      : write_(std::move(write)), finish_(std::move(finish)), name_(std::move(name)) {}

  bool Finish(std::string* error) override {
    bool ok = Flush();
    // The completion callback runs only after every buffered byte was accepted, so it never
    // confirms a truncated stream.
    if (ok && finish_ && !finish_()) {
      Fail("cannot finish " + name_);
      ok = false;
    }
    // Dropping the callback makes a repeated Finish unable to run it twice.
    finish_ = nullptr;
    if (!ok) *error = error_;
    return ok;
  }
  // Calls neither callback, so the receiver gets no notice from here that the output was given up.
  void Abandon() override { buffer_.clear(); }
  std::string Name() const override { return name_; }

 protected:
  bool WriteOut(const uint8_t* data, size_t size) override {
    // The pointer may refer to buffer_, which is cleared right after, so the callback must use or
    // copy the bytes before it returns.
    if (write_(data, size)) return true;
    Fail("cannot write " + name_);
    return false;
  }

 private:
  std::function<bool(const uint8_t*, size_t)> write_;
  std::function<bool()> finish_;
  std::string name_;
};

}  // namespace

std::unique_ptr<OutputSink> OpenFileSink(const std::string& path, std::string* error) {
  // Nothing is opened for standard output, so error stays untouched on this path.
  if (path == "-" || path == "/dev/stdout") return StdoutSink();
  auto sink = std::make_unique<FileSink>();
  if (!sink->Open(path, error)) return nullptr;
  return sink;
}

std::unique_ptr<OutputSink> StdoutSink() { return std::make_unique<StandardOutputSink>(); }

std::unique_ptr<OutputSink> CallbackSink(std::function<bool(const uint8_t*, size_t)> write,
                                         std::function<bool()> finish, std::string name) {
  return std::make_unique<FunctionSink>(std::move(write), std::move(finish), std::move(name));
}

}  // namespace host
