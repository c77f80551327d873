/*
 * Keeps pages as files in a locked directory and their records in memory. A page enters through
 * Begin, which reserves room and hands out a Writer, then Writer::Write, then Commit, which turns
 * the reservation into an item; a Writer that is not committed gives its room back. The mutex
 * guards the records and the totals, while page data is written and read without holding it.
 * Lookups and changes name the owner, and another owner's page is answered like a missing one.
 */
#include "tools/zelto-escl/page_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace escl {

namespace {

// A server holds a lock on this file for as long as it uses the directory; the system releases it
// when the process ends, however that happens.
constexpr const char* kLockName = ".lock";

bool IsPrivateDir(const std::string& path, std::string* error) {
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link fails the directory test below instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory (a symbolic link or a file is not used)";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = path + " belongs to another user";
    return false;
  }
  // 0022 is the write bit for group and others: mode 0755 passes, 0775 is refused.
  if ((st.st_mode & 0022) != 0) {
    *error = path + " is writable by other users";
    return false;
  }
  return true;
}

// Empties and removes a store directory that no running server holds (its
// lock can be taken): what a server killed without its clean-up left.
void RemoveStale(const std::string& dir) {
  const int lock = ::open((dir + "/" + kLockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  // Without a lock file that can be opened, the directory is left alone.
  if (lock < 0) return;
  // LOCK_NB makes this fail at once when another server holds the lock, instead of waiting for it
  // to stop.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return;
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    // The lock file is removed along with the rest, but the lock stays held through the open
    // descriptor until the directory is gone.
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
  ::close(lock);
}

}  // namespace

PageStore::~PageStore() { Close(); }

void PageStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty dir_ means not opened or already closed, so the destructor may follow an explicit
  // Close.
  if (dir_.empty()) return;
  for (const auto& [id, item] : items_) ::unlink(PathOf(id).c_str());
  items_.clear();
  order_.clear();
  used_ = 0;
  ::unlink((dir_ + "/" + kLockName).c_str());
  ::rmdir(dir_.c_str());
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  // Cleared last, because the paths above are built from it.
  dir_.clear();
}

bool PageStore::Open(const std::string& stateDir, const Limits& limits, std::string* error) {
  limits_ = limits;
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the state directory " + stateDir + ": " + std::strerror(errno);
    return false;
  }
  if (!IsPrivateDir(stateDir, error)) return false;
  // Leftovers are swept before the new directory exists, so the sweep cannot meet this store's
  // own.
  if (DIR* d = ::opendir(stateDir.c_str())) {
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "pages.", 6) == 0) stale.push_back(stateDir + "/" + e->d_name);
    }
    ::closedir(d);
    for (const std::string& s : stale) RemoveStale(s);
  }
  std::string pattern = stateDir + "/pages.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make the page store in " + stateDir + ": " + std::strerror(errno);
    return false;
  }
  // Set before the lock is tried, so that Close also removes the directory when locking fails.
  dir_ = pattern;
  lockFd_ = ::open((dir_ + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot lock the page store " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string PageStore::PathOf(uint64_t id) const { return dir_ + "/p" + std::to_string(id) + ".pnm"; }

PageStore::Writer::~Writer() {
  // After Commit or a move store_ is null and nothing happens here; otherwise the file is deleted
  // and its reservation released.
  if (store_ != nullptr) store_->Abandon(*this);
}

PageStore::Writer::Writer(Writer&& other) noexcept
    : store_(other.store_), id_(other.id_), fd_(other.fd_), reserved_(other.reserved_),
      written_(other.written_), error_(other.error_) {
  // Without this both writers would abandon the same file and release its reservation twice.
  other.store_ = nullptr;
  other.fd_ = -1;
}

bool PageStore::Writer::Write(const void* data, size_t size) {
  if (error_ != Error::None || store_ == nullptr) return false;
  if (written_ + size > reserved_) {
    // Larger than announced: the page never grows past its reservation.
    error_ = Error::Full;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    // A call interrupted by a signal is repeated, and a short write goes on with the remaining
    // bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = errno == ENOSPC || errno == EDQUOT ? Error::Disk : Error::Io;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

PageStore::Writer PageStore::Begin(uint64_t expectedBytes, Error* error) {
  // Makes room first. It must come before the lock, as Expire takes mu_ itself and the mutex is
  // not recursive. A refusal below returns a Writer that tests false.
  Expire();
  Writer w;
  std::lock_guard<std::mutex> lock(mu_);
  // Open writers count as items: with a limit of 100, 98 pages and 2 writers leave no place.
  if (items_.size() + reserved_ >= limits_.maxItems) {
    *error = Error::TooMany;
    return w;
  }
  if (used_ + expectedBytes > limits_.maxBytes) {
    *error = Error::Full;
    return w;
  }
  // A number is used once, even if the open below fails, so an old id never comes to mean a new
  // page.
  const uint64_t id = nextId_++;
  const int fd = ::open(PathOf(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno == ENOSPC || errno == EDQUOT ? Error::Disk : Error::Io;
    return w;
  }
  w.store_ = this;
  w.id_ = id;
  w.fd_ = fd;
  w.reserved_ = expectedBytes;
  // Booked only once the file is open, so the refusals above have nothing to undo.
  used_ += expectedBytes;
  ++reserved_;
  *error = Error::None;
  return w;
}

// Takes mu_ itself, so it must be called without it, as Commit does. Clearing store_ turns a
// second call, or the Writer's destructor, into a no-op.
void PageStore::Abandon(Writer& w) {
  if (w.store_ == nullptr) return;
  if (w.fd_ >= 0) ::close(w.fd_);
  ::unlink(PathOf(w.id_).c_str());
  std::lock_guard<std::mutex> lock(mu_);
  used_ -= w.reserved_;
  --reserved_;
  w.store_ = nullptr;
  w.fd_ = -1;
}

bool PageStore::Commit(Writer& w, const std::string& owner, const Meta& meta, uint64_t* id, Error* error) {
  if (w.store_ == nullptr) return false;
  if (w.error_ != Error::None) {
    *error = w.error_;
    Abandon(w);
    return false;
  }
  // A full disk may only show at the flush.
  if (::fsync(w.fd_) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    *error = Error::Disk;
    Abandon(w);
    return false;
  }
  ::close(w.fd_);
  w.fd_ = -1;
  std::lock_guard<std::mutex> lock(mu_);
  Item item;
  item.id = w.id_;
  item.owner = owner;
  item.meta = meta;
  item.bytes = w.written_;
  item.lastUse = std::chrono::steady_clock::now();
  // The reservation gives way to the real size: 1000 bytes reserved and 800 written lower the
  // total by 200.
  used_ -= w.reserved_;
  used_ += w.written_;
  --reserved_;
  // From here the file belongs to the item, and the Writer's destructor will not delete it.
  w.store_ = nullptr;
  // Older previews go before the new item is inserted, or the loop would drop that too. Previews
  // are not entered in order_.
  if (meta.preview) {
    for (auto it = items_.begin(); it != items_.end();) {
      // Taken before Drop, which erases the element and makes its iterator invalid.
      auto next = std::next(it);
      if (it->second.owner == owner && it->second.meta.preview) Drop(it);
      it = next;
    }
  } else {
    order_[owner].push_back(item.id);
  }
  items_.emplace(item.id, item);
  *id = item.id;
  *error = Error::None;
  return true;
}

// Keeps the file, the total, order_ and items_ in step. The map entry goes last, since its id and
// owner are needed until then.
void PageStore::Drop(std::map<uint64_t, Item>::iterator it) {
  ::unlink(PathOf(it->first).c_str());
  used_ -= it->second.bytes;
  auto order = order_.find(it->second.owner);
  if (order != order_.end()) {
    auto& ids = order->second;
    ids.erase(std::remove(ids.begin(), ids.end(), it->first), ids.end());
    if (ids.empty()) order_.erase(order);
  }
  items_.erase(it);
}

std::vector<PageStore::Item> PageStore::List(const std::string& owner, bool preview) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Item> out;
  if (preview) {
    for (const auto& [id, item] : items_) {
      if (item.owner == owner && item.meta.preview) out.push_back(item);
    }
    return out;
  }
  auto order = order_.find(owner);
  if (order == order_.end()) return out;
  // Every id in order_ is also in items_, because Drop removes it from both, so at() finds it.
  for (uint64_t id : order->second) out.push_back(items_.at(id));
  return out;
}

bool PageStore::Find(const std::string& owner, uint64_t id, Item* item) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.owner != owner) return false;
  // A lookup counts as use and puts off the expiry; Load gets this too by calling Find.
  it->second.lastUse = std::chrono::steady_clock::now();
  *item = it->second;
  return true;
}

bool PageStore::Load(const std::string& owner, uint64_t id, PageImage* page, Meta* meta) {
  Item item;
  if (!Find(owner, id, &item)) return false;
  // The lock is no longer held, so the page may be dropped meanwhile. Then the open fails, or, if
  // the file is already open, its data stays readable until it is closed.
  const int fd = ::open(PathOf(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t rowBytes = host::RowBytes(item.meta.info);
  const uint64_t size = uint64_t{rowBytes} * item.meta.info.height;
  bool ok = size <= item.bytes;
  if (ok) {
    page->info = item.meta.info;
    page->rows.resize(size);
    // Rows of 3000 bytes in a file of 3015 start at offset 15, so the header need not be parsed.
    const off_t skip = static_cast<off_t>(item.bytes - size);  // the PNM header
    size_t got = 0;
    while (ok && got < size) {
      const ssize_t n = ::pread(fd, page->rows.data() + got, size - got, skip + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // End of file before the rows are complete is a failure too, and leaves the page only partly
      // filled.
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  *meta = item.meta;
  return ok;
}

bool PageStore::Remove(const std::string& owner, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.owner != owner) return false;
  Drop(it);
  return true;
}

bool PageStore::SetRotation(const std::string& owner, uint64_t id, unsigned rotation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.owner != owner || it->second.meta.preview) return false;
  // Only the number is recorded and the file stays as written; 5 is stored as 1.
  it->second.meta.rotation = rotation & 3;
  it->second.lastUse = std::chrono::steady_clock::now();
  return true;
}

bool PageStore::Reorder(const std::string& owner, const std::vector<uint64_t>& order) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = order_.find(owner);
  const std::vector<uint64_t> none;
  const std::vector<uint64_t>& current = it == order_.end() ? none : it->second;
  if (order.size() != current.size()) return false;
  // Equal sizes alone would let 1, 1, 2 pass for 1, 2, 3; comparing the sets refuses it. An owner
  // without pages can only give an empty list.
  const std::set<uint64_t> given(order.begin(), order.end()), have(current.begin(), current.end());
  if (given != have || given.size() != order.size()) return false;
  if (it != order_.end()) it->second = order;
  return true;
}

void PageStore::RemoveOwner(const std::string& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    // Takes pages and previews alike. A page still being written has no owner until Commit, so it
    // is not touched.
    if (it->second.owner == owner) Drop(it);
    it = next;
  }
}

void PageStore::Expire() {
  // The steady clock ignores changes to the system time, so setting the clock cannot expire pages
  // early.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (now - it->second.lastUse > limits_.expiry) Drop(it);
    it = next;
  }
}

uint64_t PageStore::BytesUsed() {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

}  // namespace escl
